/*
 * Names transaction-log backup files, finds them again and picks them by the stamp in their names.
 * The stamp in the name, not the file's own times, decides which files a selection takes. A
 * listing goes through logFileTimeStamp into groups ordered by stamp, and the selections walk
 * these groups upwards and stop at the first one past their limit. Nothing is kept between calls:
 * callers pass lists in and get lists back, and the listing functions append to what is already
 * there.
 */
#include "hostagents/zurozira/sqlserver/sql_log_files.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

namespace {

// Ask for this text right after the failing call, since a later system call can replace the last
// error.
std::string lastErrorText() { return SystemError(static_cast<int32_t>(platform::getLastError())).message(); }

int64_t nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now().time_since_epoch()).count();
}

// The folder of the database's first file set that names one.
std::string firstFileSetFolder(const std::shared_ptr<Application>& application)
{
    for (const auto& logical : application->getLogicalComponents()) {
        if (!logical || logical->getPhysicalComponents().empty())
            continue;
        // Only the first physical component of a logical one is looked at; if it has no file set
        // or an empty path, the search moves on to the next logical component.
        const auto& physical = logical->getPhysicalComponents().front();
        const auto fileSet = physical ? physical->getFilesetDesc() : nullptr;
        if (fileSet && !fileSet->getFullPath().empty())
            return fileSet->getFullPath();
    }
    return std::string();
}

// The files grouped by stamp, in listing order within a stamp; a file without a stamp is left out.
std::map<int64_t, std::vector<std::string>> groupByStamp(const std::vector<std::string>& files)
{
    // The ordered map puts the stamps in ascending order, which lets the selections stop at the
    // first group past their limit.
    std::map<int64_t, std::vector<std::string>> groups;
    for (const std::string& file : files) {
        int64_t stamp = 0;
        if (logFileTimeStamp(file, stamp))
            groups[stamp].push_back(file);
    }
    return groups;
}

} // namespace

std::string sanitizeLogName(const std::string& name)
{
    std::string out = name;
    for (char& c : out) {
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
            c = '_';
    }
    return out;
}

std::string logBackupOptionText(bool truncate, bool compress, uint64_t bufferCount, uint64_t maxTransferSize)
{
    // The text stays empty only for a truncating, uncompressed backup, and the first option
    // appended then has to bring its own WITH. Without truncation, with compression, 10 buffers
    // and a transfer size of 4, the result is " WITH COMPRESSION, NO_TRUNCATE , BUFFERCOUNT = 10 ,
    // MAXTRANSFERSIZE = 262144".
    std::string text = truncate ? (compress ? " WITH COMPRESSION" : "")
                                : (compress ? " WITH COMPRESSION, NO_TRUNCATE" : " WITH NO_TRUNCATE");
    auto append = [&text](const std::string& option) { text += (text.empty() ? " WITH " : " , ") + option; };
    if (bufferCount > 0)
        append("BUFFERCOUNT = " + std::to_string(bufferCount));
    if (maxTransferSize > 0)
        append("MAXTRANSFERSIZE = " + std::to_string(maxTransferSize * 65536));
    return text;
}

std::string getDefaultLogBackupPath(const std::shared_ptr<Application>& application)
{
    if (!application || !equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter))
        return std::string();
    std::string folder = firstFileSetFolder(application);
    if (folder.empty())
        return std::string();
    if (folder.back() == '\\' || folder.back() == '/')
        folder.pop_back();
    // The clock is read on every call, so the name differs from one call to a later one; code that
    // looks for existing files can use only the part before the stamp.
    return folder + "\\talvoro_" + sanitizeLogName(getDatabaseName(application->getName())) + "_" +
           std::to_string(nowMilliseconds()) + ".trn";
}

void createParentDirectories(const std::string& filePath)
{
    const size_t slash = filePath.find_last_of("\\/");
    if (slash == std::string::npos || slash == 0)
        return;
    const std::wstring folder = platform::fromUtf8(filePath.substr(0, slash));
    if (platform::getFileAttributesW(folder) != platform::INVALID_FILE_ATTRIBUTES)
        return;
    if (!createDirectories(folder, 0755)) {
        const uint32_t error = platform::getLastError();
        // Another process may create the folder between the check above and this call, so finding
        // it there is no failure.
        if (error != platform::ERROR_ALREADY_EXISTS && error != platform::ERROR_FILE_EXISTS)
            LOG_WARN("Failed to create directories for filename %s\n", filePath);
    }
}

void getLogBackupFiles(const std::shared_ptr<Application>& application, std::vector<std::string>& files,
                       const std::string& volume)
{
    const std::string path = getDefaultLogBackupPath(application);
    if (path.empty())
        return;
    if (!volume.empty()) {
        std::string found;
        // A folder whose volume cannot be determined adds no files, just like one on another
        // volume.
        if (OsdepVdsManager::instance()->findVolumeUuid(path, found, false) != 0 || !equalsNoCase(found, volume))
            return;
    }
    const size_t underscore = path.rfind('_');
    if (underscore == std::string::npos)
        return;
    // The fresh stamp gives way to a wildcard: "talvoro_Sales_1700000000000.trn" is searched as
    // "talvoro_Sales_*.trn".
    listMatchingFiles(path.substr(0, underscore + 1) + "*.trn", files);
}

void listMatchingFiles(const std::string& pattern, std::vector<std::string>& files)
{
    const size_t slash = pattern.find_last_of("\\/");
    // The search yields bare names, so the folder part, with its separator, is kept to rebuild
    // full paths.
    const std::string folder = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
    platform::FindData entry;
    platform::HANDLE search = platform::findFirstFileExW(platform::fromUtf8(pattern), entry, false);
    if (search == platform::INVALID_HANDLE_VALUE) {
        // No match or no such folder is an ordinary outcome and stays silent; other errors are
        // logged, and the list keeps what it held.
        const uint32_t error = platform::getLastError();
        if (error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_PATH_NOT_FOUND)
            LOG_WARN("Failed to start file search for path %s: %s\n", pattern, lastErrorText());
        return;
    }
    // Opening the search already filled in the first entry, so it is handled before the next one
    // is asked for.
    do {
        if (entry.name == L"." || entry.name == L".." || (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
            continue;
        files.push_back(folder + platform::toUtf8(entry.name));
    } while (platform::findNextFileW(search, entry));
    platform::findClose(search);
}

bool logFileTimeStamp(const std::string& path, int64_t& milliseconds)
{
    const size_t underscore = path.rfind('_');
    const size_t slash = path.find_last_of("\\/");
    // The underscore must belong to the file name, not to a folder such as "my_logs". The length
    // test comes before the subtraction, which would wrap around for a path shorter than four
    // characters.
    const bool named = underscore != std::string::npos && (slash == std::string::npos || underscore > slash) &&
                       path.size() >= 4 && underscore + 1 < path.size() - 4;
    const std::string digits = named ? path.substr(underscore + 1, path.size() - 4 - underscore - 1) : std::string();
    // Eighteen digits fit in 64 bits, so the conversion below cannot overflow.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
        LOG_WARN("Skipping the transaction log file %s: its name carries no time stamp\n", path);
        return false;
    }
    milliseconds = std::stoll(digits);
    return true;
}

std::vector<std::string> selectLogFilesBetween(const std::vector<std::string>& files, const SqlLogTime& start,
                                               const SqlLogTime& end, bool takeNext)
{
    std::vector<std::string> chosen;
    // With stamps 1000, 2000, 3000 and 4000, a start of 1500 ms and an end of 2500 ms, 2000 is
    // taken; takeNext adds 3000, whose backup can still hold records from before the end, and 4000
    // is never reached.
    for (const auto& [stamp, group] : groupByStamp(files)) {
        if (stamp < start.milliseconds())
            continue;
        if (stamp < end.milliseconds()) {
            chosen.insert(chosen.end(), group.begin(), group.end());
            continue;
        }
        if (takeNext)
            chosen.insert(chosen.end(), group.begin(), group.end());
        break;
    }
    return chosen;
}

std::vector<std::string> selectLogFilesForRestore(const std::vector<std::string>& files, const SqlLogTime& start,
                                                  const SqlLogTime& stop)
{
    return selectLogFilesBetween(files, start, stop, true);
}

std::vector<std::string> selectLogFilesBefore(const std::vector<std::string>& files, int64_t cutOff)
{
    // The zero start sets no lower limit, because a stamp has digits only and cannot be negative.
    // A cut-off of 1700000000 becomes 1700000000000 ms, and a file with exactly that stamp is not
    // taken.
    return selectLogFilesBetween(files, SqlLogTime(), SqlLogTime{cutOff, 0}, false);
}

std::vector<std::string> selectLogFilesBeforeKeepingNewest(const std::vector<std::string>& files, int64_t cutOff,
                                                           uint64_t& newestKept)
{
    newestKept = 0;
    std::vector<std::string> chosen;
    for (const auto& [stamp, group] : groupByStamp(files)) {
        if (stamp >= SqlLogTime{cutOff, 0}.milliseconds())
            break;
        chosen.insert(chosen.end(), group.begin(), group.end());
        // With stamps 1000, 2500 and 4000 and a cut-off of 4 seconds, the loop takes the first two
        // and leaves newestKept at 2, the stamp cut to whole seconds.
        newestKept = static_cast<uint64_t>(stamp / 1000);
    }
    // The last element has the highest stamp; among files of equal stamp only the one listed last
    // is held back.
    if (!chosen.empty())
        chosen.pop_back();
    return chosen;
}

std::string formatStopAtTime(const SqlLogTime& stop, const std::string& timeZone, bool daylightSaving)
{
    int64_t ms = stop.milliseconds();
    const bool offsetGiven = timeZone.size() == 8;
    if (offsetGiven) {
        auto number = [&](size_t at) {
            const char a = timeZone[at], b = timeZone[at + 1];
            return std::isdigit(static_cast<unsigned char>(a)) && std::isdigit(static_cast<unsigned char>(b))
                       ? (a - '0') * 10 + (b - '0')
                       : 0;
        };
        // "GMT-0530" gives 5 hours and 30 minutes, 19800000 ms, which the sign then takes away. A
        // pair that is not two digits counts as 0.
        const int64_t offset = number(4) * 3600000LL + number(6) * 60000LL;
        if (timeZone[3] == '-')
            ms -= offset;
        else if (timeZone[3] == '+')
            ms += offset;
    }
    if (daylightSaving)
        ms += 3600000;
    // The calendar takes whole seconds and the rest is printed as milliseconds: 1700000000123 with
    // "GMT+0100" gives "2023-11-14 23:13:20.123".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm calendar{};
    if (offsetGiven || timeZone == "GMT")
        ::gmtime_r(&seconds, &calendar);
    else
        ::localtime_r(&seconds, &calendar);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", calendar.tm_year + 1900,
                  calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}
