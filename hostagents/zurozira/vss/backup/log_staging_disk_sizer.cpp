/*
 * Turns data file sizes, policy options and the state of the previous disk into a byte count for
 * the log staging disk. A first request estimates the size from the databases, or keeps or shrinks
 * the disk that exists. After a full disk, the log window is compared with 95 percent of the
 * retention to choose how to grow. computed_ carries the estimate from the first path to the
 * second, and a failed sizing leaves its text in error_ through fail while the callers pass the
 * false on.
 */
#include "hostagents/zurozira/vss/backup/log_staging_disk_sizer.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/oracle/quorlin_processor.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr uint64_t kLogStagingDiskSizerSecondsPerDay = 86400;
constexpr uint64_t kMsPerHour = 3600000;
constexpr uint64_t kDefaultResizePercent = 120;
constexpr uint64_t kResizePercentWithoutLogs = 200;
// Days added to the retention when the option logsizebuffer is absent.
constexpr uint64_t kDefaultLogSizeBuffer = 2;
constexpr uint64_t kUsedSpacePercent = 33;
constexpr uint64_t kRetentionPercent = 95;

bool endsWithNoCase(const std::string& text, const std::string& end)
{
    // The length test must come first: for a shorter text the subtraction would wrap and substr
    // would throw.
    return text.size() >= end.size() && equalsNoCase(std::string_view(text).substr(text.size() - end.size()), end);
}

bool multiply(uint64_t a, uint64_t b, uint64_t& product) { return !__builtin_mul_overflow(a, b, &product); }

// Up to a whole number of quanta; false when that does not fit.
bool roundUp(uint64_t bytes, uint64_t& rounded)
{
    // Divides first, since adding to bytes could wrap near the top of the range. 25 GiB makes 2
    // quanta and a remainder, so 3 quanta or 30 GiB; 0 stays 0.
    const uint64_t quanta = bytes / LogStagingDiskSizer::kSizeQuantum +
                            (bytes % LogStagingDiskSizer::kSizeQuantum != 0 ? 1 : 0);
    return multiply(quanta, LogStagingDiskSizer::kSizeQuantum, rounded);
}

std::string joined(const std::string& folder, const std::string& name)
{
    return !folder.empty() && folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

} // namespace

LogStagingDiskSizer::LogStagingDiskSizer(std::shared_ptr<SQLAppService> sqlService, std::vector<Database> databases,
                                         std::string policyOptions, PreviousDisk previous, std::string mountPoint)
    : sqlService_(std::move(sqlService)), databases_(std::move(databases)), policyOptions_(std::move(policyOptions)),
      previous_(previous), mountPoint_(std::move(mountPoint))
{
}

bool LogStagingDiskSizer::fail(const std::string& message)
{
    error_ = message;
    LOG_WARN("LogStagingDiskSizer - %s\n", message);
    return false;
}

bool LogStagingDiskSizer::number(const std::string& options, const std::string& name, bool& present, uint64_t& value)
{
    std::string text;
    present = false;
    if (!getOptionValue(options, name, text) || text.empty())
        return true;
    int64_t parsed = 0;
    if (!parseDecimal(text, parsed) || parsed < 0)
        return fail("Option " + name + " is not a whole number: " + text);
    present = true;
    value = static_cast<uint64_t>(parsed);
    return true;
}

// Multiplies the retention plus buffer, in days, by the daily change rate and the data size. A 100
// GiB database with 7 days of retention, the default buffer of 2 and a rate of 10 percent needs 9
// * 10 * 100 / 100 = 90 GiB. A database of another writer, or one without log backup support,
// succeeds with 0 bytes and so adds nothing to the sum.
bool LogStagingDiskSizer::computeLogSizeForApplication(const Database& database, uint64_t& bytes)
{
    bytes = 0;
    const std::shared_ptr<Application>& application = database.application;
    if (!application || application->getType() != VssWriterNames::kSqlServerWriter)
        return true;
    bool present = false;
    uint64_t retention = 0;
    if (!number(policyOptions_, "logbackupretention", present, retention))
        return false;
    if (!present)
        return true;
    if (!sqlService_) {
        LOG_INFO("computeLogSizeForApplication - Application service for SQL Server not found\n");
        return true;
    }
    std::string userName;
    std::string password;
    getOptionValue(database.appOptions, "username", userName);
    getDecryptedOptionValue(database.appOptions, "password", password);
    if (!sqlService_->isLogBackupSupported(application, userName, password))
        return true;

    uint64_t dataSize = 0;
    std::vector<std::string> files;
    if (sqlService_->getFileListForApplication(application, std::string(), files, false)) {
        for (const std::string& file : files) {
            uint64_t size = 0;
            // Data files alone count, not the transaction log; a file whose size cannot be read
            // adds nothing.
            if ((endsWithNoCase(file, ".mdf") || endsWithNoCase(file, ".ndf")) && fileSpecSize(file, size))
                dataSize += size;
        }
    }

    uint64_t changeRate = 0;
    if (!number(database.appOptions, "changerate", present, changeRate))
        return false;
    // The database's own rate wins; the policy's is read when that one is absent.
    if (!present && !number(policyOptions_, "changerate", present, changeRate))
        return false;
    // With no rate given, a larger database is taken to change by a smaller share each day: 10
    // percent below 400 GiB, 7 below 2048 GiB, 4 from there on.
    if (!present)
        changeRate = dataSize < (400ull << 30) ? 10 : dataSize < (2048ull << 30) ? 7 : 4;
    // Set beforehand, because number leaves it alone when the option is absent; an explicit 0 does
    // replace it.
    uint64_t buffer = kDefaultLogSizeBuffer;
    if (!number(policyOptions_, "logsizebuffer", present, buffer))
        return false;
    uint64_t days = 0;
    uint64_t product = 0;
    if (__builtin_add_overflow(retention, buffer, &days) || !multiply(days, changeRate, product) ||
        !multiply(product, dataSize, product))
        return fail("The log size of " + application->getName() + " does not fit in 64 bits");
    bytes = product / 100;
    return true;
}

bool LogStagingDiskSizer::sumOfDatabases(uint64_t& total)
{
    total = 0;
    for (const Database& database : databases_) {
        uint64_t bytes = 0;
        if (!computeLogSizeForApplication(database, bytes))
            return false;
        if (__builtin_add_overflow(total, bytes, &total))
            return fail("The log staging disk size does not fit in 64 bits");
    }
    return true;
}

// In seconds, like the log window it is compared with: 7 days are 604800 seconds, of which 95
// percent are 574560. A missing option is an error here, unlike in the estimate, since the window
// would have nothing to be measured against.
bool LogStagingDiskSizer::retentionThreshold(uint64_t& threshold)
{
    bool present = false;
    uint64_t retention = 0;
    if (!number(policyOptions_, "logbackupretention", present, retention))
        return false;
    if (!present)
        return fail("Option logbackupretention is missing");
    if (!multiply(retention, kLogStagingDiskSizerSecondsPerDay * kRetentionPercent, threshold))
        return fail("Option logbackupretention is too large");
    threshold /= 100;
    return true;
}

bool LogStagingDiskSizer::computeInitialLogStagingDiskSize(uint64_t& bytes)
{
    const uint64_t disk = previous_.diskSize;
    if (disk == 0) {
        std::string retention;
        if (getOptionValue(policyOptions_, "logbackupretention", retention)) {
            uint64_t total = 0;
            // The chain mixes sumOfDatabases, which has already set error_ when it fails, with
            // arithmetic that has not; the generic message is meant for the latter.
            if (!sumOfDatabases(total) || __builtin_add_overflow(computed_, total, &computed_) ||
                !roundUp(computed_, computed_))
                return error_.empty() ? fail("The log staging disk size does not fit in 64 bits") : false;
        }
        bytes = computed_;
        return true;
    }
    bytes = disk;
    // One quantum is the floor for shrinking, so such a disk is kept without needing the retention
    // option.
    if (disk <= kSizeQuantum)
        return true;
    uint64_t threshold = 0;
    if (!retentionThreshold(threshold))
        return false;
    // An end at or before the begin counts as an empty window; the subtraction would otherwise
    // wrap.
    const uint64_t window =
        previous_.logEndPit > previous_.logBeginPit ? previous_.logEndPit - previous_.logBeginPit : 0;
    // A free space above the disk size would wrap the used space into a huge number.
    const uint64_t used = previous_.freeSpace < disk ? disk - previous_.freeSpace : 0;
    // Shrinks a disk that held nearly the whole retention with under 33 percent in use. Splitting
    // the size into hundreds and a remainder gives the percentage without a product that could
    // wrap. For 100 GiB with 12 used, 12 is below 33, so twice the use, 24, is rounded up to 30
    // GiB.
    if (window >= threshold && used < disk / 100 * kUsedSpacePercent + disk % 100 * kUsedSpacePercent / 100) {
        uint64_t shrunk = 0;
        // Doubling cannot wrap, as used is below a third of a 64-bit size.
        if (!roundUp(2 * used, shrunk))
            return fail("The log staging disk size does not fit in 64 bits");
        // Never below one quantum: an empty disk would otherwise be asked for with no size at all.
        bytes = std::max(shrunk, kSizeQuantum);
    }
    return true;
}

bool LogStagingDiskSizer::recomputeLogStagingDiskSize(uint64_t& bytes)
{
    QuorlinProcessor processor(policyOptions_);
    processor.init();
    // A size from the processor is taken as it is, without rounding to quanta and before the
    // retention option is needed.
    if (processor.getLogStagingDiskSize() != 0) {
        bytes = processor.getLogStagingDiskSize();
        return true;
    }
    const uint64_t disk = previous_.diskSize;
    uint64_t threshold = 0;
    if (!retentionThreshold(threshold))
        return false;
    const uint64_t window =
        previous_.logEndPit > previous_.logBeginPit ? previous_.logEndPit - previous_.logBeginPit : 0;
    uint64_t grown = 0;
    // The disk filled too early, so the age of its logs sets the growth: 50 GiB at 450 percent is
    // 225, rounded up to 230 GiB. The estimate serves as the base when no disk size is known.
    if (window < threshold) {
        uint64_t percent = 0;
        if (!computeLogResizePercent(percent))
            return false;
        if (!multiply(disk != 0 ? disk : computed_, percent, grown))
            return fail("The log staging disk size does not fit in 64 bits");
        grown /= 100;
        LOG_WARN("recomputeLogStagingDiskSize - Below 95 percent retention. prevLogStagingDiskSize=%Q "
                 "ResizePercent=%Q newLogDiskSize=%Q\n",
                 disk, percent, grown);
    } else {
        // An estimate left by computeInitialLogStagingDiskSize is reused; the data files are
        // measured here when there is none.
        if (computed_ == 0 && !sumOfDatabases(computed_))
            return false;
        bool present = false;
        uint64_t resize = 0;
        if (!number(policyOptions_, "logresizepercent", present, resize))
            return false;
        // The option is an increase, the default a total: 50 means 150 percent, while an absent
        // option means 120.
        const uint64_t percent = present ? 100 + resize : kDefaultResizePercent;
        if (percent < resize || !multiply(disk, percent, grown))
            return fail("The log staging disk size does not fit in 64 bits");
        // The estimate is a lower bound: 100 GiB grown to 120 still becomes 150 when the databases
        // call for 150.
        grown = std::max(grown / 100, computed_);
        LOG_WARN("recomputeLogStagingDiskSize - Above 95 percent retention. computedLogStagingDiskSize=%Q "
                 "logResizePercent=%Q prevLogStagingDiskSize=%Q newLogDiskSize=%Q\n",
                 computed_, percent, disk, grown);
    }
    if (!roundUp(grown, bytes))
        return fail("The log staging disk size does not fit in 64 bits");
    return true;
}

bool LogStagingDiskSizer::computeLogResizePercent(uint64_t& percent)
{
    std::vector<std::string> files;
    findFiles(mountPoint_, files, ".trn");
    if (files.empty()) {
        percent = kResizePercentWithoutLogs;
        return true;
    }
    const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   platform::clock().now().time_since_epoch())
                                                   .count());
    uint64_t oldest = now;
    for (const std::string& file : files) {
        // The time stands between the last underscore and the four characters of the extension, in
        // milliseconds like now: db_1700000000000.trn gives 1700000000000. The length test keeps
        // the count passed to substr from wrapping. If the last underscore is in a folder name,
        // the text contains a backslash and the digit test skips the file.
        const size_t separator = file.rfind('_');
        const std::string stamp =
            separator == std::string::npos || file.size() < separator + 5
                ? std::string()
                : file.substr(separator + 1, file.size() - 4 - separator - 1);
        int64_t parsed = 0;
        if (stamp.empty() || stamp.find_first_not_of("0123456789") != std::string::npos ||
            !parseDecimal(stamp, parsed)) {
            LOG_WARN("computeLogResizePercent - skipping %s: its name holds no time\n", file);
            continue;
        }
        // A time in the future counts as now: the age would wrap around.
        oldest = std::min(oldest, std::min(static_cast<uint64_t>(parsed), now));
    }
    // Rounded up, so 90 minutes count as 2 hours.
    const uint64_t hours = (now - oldest + kMsPerHour - 1) / kMsPerHour;
    bool present = false;
    uint64_t retention = 0;
    // Zero means that no name gave a time before now; returning here also keeps 0 out of the
    // division below.
    if (hours == 0) {
        percent = 100;
        return true;
    }
    if (!number(policyOptions_, "logbackupretention", present, retention))
        return false;
    if (!present) {
        percent = 100;
        return true;
    }
    uint64_t buffer = kDefaultLogSizeBuffer;
    if (!number(policyOptions_, "logsizebuffer", present, buffer))
        return false;
    uint64_t days = 0;
    if (__builtin_add_overflow(buffer, retention, &days) || !multiply(days, 2400, percent))
        return fail("Option logbackupretention is too large");
    percent /= hours;
    // Logs older than the wanted span give less than 100, which would shrink a disk that has just
    // filled: 9 days over 240 hours give 90, replaced by 120.
    if (percent < 100)
        percent = kDefaultResizePercent;
    return true;
}

// Walks the tree with its own list of pending folders instead of recursion, so deep nesting does
// not use up the thread's stack. A folder that cannot be listed is passed over without an error,
// so an empty result can also mean an unreadable mount point.
void LogStagingDiskSizer::findFiles(const std::string& folder, std::vector<std::string>& files,
                                    const std::string& extension)
{
    files.clear();
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
        const std::string current = pending.back();
        pending.pop_back();
        platform::FindData data;
        platform::HANDLE search = platform::findFirstFileExW(platform::fromUtf8(joined(current, "*")), data, false);
        if (search == platform::INVALID_HANDLE_VALUE)
            continue;
        do {
            const std::string name = platform::toUtf8(data.name);
            // Following either entry would keep the walk from ending.
            if (name == "." || name == "..")
                continue;
            const std::string path = joined(current, name);
            // Links and mount points are not followed: they lead off the log staging volume.
            if (data.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT)
                continue;
            // Tested after the link check, because a junction carries the directory attribute as
            // well.
            if (data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
                pending.push_back(path);
                continue;
            }
            const size_t dot = name.rfind('.');
            if (dot != std::string::npos && equalsNoCase(std::string_view(name).substr(dot), extension))
                files.push_back(path);
        } while (platform::findNextFileW(search, data));
        platform::findClose(search);
    }
}

bool LogStagingDiskSizer::fileSpecSize(const std::string& path, uint64_t& bytes)
{
    uint32_t high = 0;
    // All ones in the low half can also be part of a valid size, so the last error has to tell it
    // from a failure. Clearing it first keeps an older error from being taken for one of this
    // call.
    platform::setLastError(0);
    const uint32_t low = platform::getCompressedFileSizeW(platform::fromUtf8(path), &high);
    if (low == platform::INVALID_FILE_SIZE && platform::getLastError() != 0)
        return false;
    bytes = static_cast<uint64_t>(high) << 32 | low;
    return true;
}
