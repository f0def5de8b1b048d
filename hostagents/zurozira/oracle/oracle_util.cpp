/*
 * Serves Oracle jobs on a host: takes credentials, role, listener and service name out of a
 * request's options text, keeps small files on disk for credentials, the TNS admin folder and the
 * grid user, and turns millisecond stamps into readable times. Settings are looked up in the
 * option list first and then in the same text read as an XML element. The path builders check
 * nothing, so the credential and TNS functions test request names with isPlainName before touching
 * the disk. Apart from the disk, the only state that changes between calls is the counter behind
 * uniqueSqlFileName. Failures come back as codes, false or empty text.
 */
#include "hostagents/zurozira/oracle/oracle_util.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/environment.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/oracle_script_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/host.h"
#include "rux/common/utils/string_utils.h"

#include <atomic>
#include <cctype>
#include <ctime>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

namespace OracleUtil {

namespace {

constexpr const char* kCredentialFolder = "/var/tal/log";
constexpr uint32_t kPrivateFolderMode = 0700;
constexpr int64_t kMillisecondsPerMinute = 60000;

// The path without its last element ("" when it has one element only).
std::string oracleParentFolder(const std::string& path)
{
    // Both separators count, since paths here use either style: "C:\tal\touch/x" gives
    // "C:\tal\touch". A trailing separator is cut alone, so "a/b/" gives "a/b".
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

bool oraclePathStatus(const std::string& path, platform::FileStatus& status)
{
    // An empty path counts as absent without asking the file system.
    return !path.empty() && platform::files().getStatus(path, status, false);
}

// The value of the key from the option list, else from the attribute of the options text read as an element.
std::string optionOrAttribute(const std::string& options, const std::string& key)
{
    std::string value;
    // The leading :: matters: OracleUtil has its own getOptionValue that returns 0 for success,
    // which would turn this test round.
    if (::getOptionValue(options, key, value))
        return value;
    std::unique_ptr<XmlCommand> element(XmlCommand::create(options));
    if (element)
        element->lookupAttribute(key, value);
    return value;
}

// A name from a request becomes part of a file name only when it names one entry of the folder it goes in.
bool plainFileNamePart(const char* operation, const std::string& name)
{
    if (isPlainName(name))
        return true;
    LOG_WARN("%s: refusing the name '%s', which is not a plain name", operation, name);
    return false;
}

// Removes a file or link when there; false (logged) when one is there and stays.
bool removeFileIfThere(const char* operation, const std::string& path)
{
    platform::FileStatus status;
    // A missing entry is success, so removing twice is harmless; unlink is tried only when the
    // status call finds something.
    if (!oraclePathStatus(path, status) || platform::files().unlink(path))
        return true;
    SystemError failure;
    LOG_WARN("%s: failed to remove %s (%s)", operation, path, failure);
    return false;
}

// The decimal text as Boost's lexical cast reads it here: its leading digits; false on overflow.
bool leadingMilliseconds(const std::string& text, uint64_t& value)
{
    // Text without leading digits leaves 0 and still returns true, so the caller has to tell "abc"
    // from "0" itself. "12ab" gives 12.
    value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 just fits the 64-bit maximum and a 6 is
        // refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// Needs at + 2 to lie within the text; formatTimeString ensures that by its length test. A
// character that is no digit counts as 0, so "5x" gives 50.
int twoDigits(const std::string& text, size_t at)
{
    int value = 0;
    for (size_t i = at; i < at + 2; ++i)
        value = std::isdigit(static_cast<unsigned char>(text[i])) ? value * 10 + (text[i] - '0') : value * 10;
    return value;
}

} // namespace

// --- Options ---

int32_t getOptionValue(const std::string& options, const std::string& key, std::string& value)
{
    // Turns the global function's true into 0 and false into -1. Without the :: this would call
    // itself without end.
    return ::getOptionValue(options, key, value) ? 0 : -1;
}

// Returns 0 only when both user and password end up non-empty. The XML form is tried only when the
// option list has no username, so a username option without a password gives -1 even if the caller
// finds user filled in.
int32_t getCredentials(const std::string& options, std::string& user, std::string& password)
{
    // Cleared first, so that values left in the caller's strings can't pass the final test.
    user.clear();
    password.clear();
    if (::getOptionValue(options, "username", user)) {
        std::string protectedPassword;
        // The option list carries the password in protected form, hence the separate variable and
        // the decryption.
        if (::getOptionValue(options, "password", protectedPassword))
            password = decryptString(protectedPassword);
    } else if (std::unique_ptr<XmlCommand> element{XmlCommand::create(options)}) {
        element->lookupAttribute("username", user);
        element->lookupAttribute("password", password);
    }
    return user.empty() || password.empty() ? -1 : 0;
}

std::string getUserRole(const std::string& options) { return optionOrAttribute(options, "userrole"); }

std::string getNamedListener(const std::string& options) { return optionOrAttribute(options, "namedlistener"); }

// Picks the service of the cluster node this host is, and falls back to the plain servicename
// setting when no entry matches or the matching one yields nothing. The first matching entry wins.
std::string getNodeServiceName(const std::string& options)
{
    std::string clusterNodes;
    std::string serviceName;
    // This call also fills clusterNodes, so it has to come before the stream is built. Without the
    // option the host address isn't looked up, and the empty address skips the loop.
    const std::string address = ::getOptionValue(options, "clusternodes", clusterNodes) ? getPrimaryIpAddress() : "";
    std::istringstream entries(clusterNodes);
    for (std::string entry; !address.empty() && std::getline(entries, entry, ',');) {
        // The address must be a whole field: 10.0.0.1 is not the node of 10.0.0.12.
        bool ours = false;
        std::istringstream fields(entry);
        for (std::string field; std::getline(fields, field, ':');)
            ours = ours || trimSpace(field) == address;
        if (!ours)
            continue;
        const std::string front = entry.substr(0, entry.rfind(':'));
        const size_t colon = front.rfind(':');
        serviceName = colon == std::string::npos ? front : front.substr(colon + 1);
        break;
    }
    if (serviceName.empty()) {
        ::getOptionValue(options, "servicename", serviceName);
        if (serviceName.empty())
            serviceName = optionOrAttribute(options, "servicename");
    }
    return trimSpace(serviceName);
}

std::string getPrimaryIpAddress()
{
    Host host;
    host.initialize();
    return host.getIpAddress();
}

std::string getJobName() { return getCurrentJobName(); }

// --- Values and names ---

std::string encodeValue(const std::string& text) { return encryptString(text); }

// Text that decrypts to nothing comes back unchanged, so callers can pass values that were never
// encoded.
std::string decodeValue(const std::string& text)
{
    std::string plain = decryptString(text);
    return plain.empty() ? text : plain;
}

std::string toString(int64_t value) { return std::to_string(value); }

// Accepts digits only: "-5", "1.5" and the empty text are refused. Length isn't limited, so a true
// result doesn't promise that the number fits an integer type.
bool isNumber(const std::string& text)
{
    if (text.empty())
        return false;
    // The cast is needed because isdigit is undefined for negative values, which a plain char
    // above 127 can be.
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Takes 1 to 30 characters, a letter first, then letters, digits, '_', '$' or '#'. "SYS$1" passes;
// "_A" and "1A" don't.
bool isOracleName(const std::string& name)
{
    if (name.empty() || name.size() > 30 || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#')
            return false;
    return true;
}

const std::string& pathSeparator()
{
    static const std::string separator = "\\";
    return separator;
}

std::string filePrefix(const std::string& text) { return text + "_"; }

// --- Files ---

std::string uniqueSqlFileName(const std::string& name)
{
    // The atomic counter gives concurrent callers different numbers within the process.
    static std::atomic<uint64_t> next{0};
    // Two random draws fill the high and low 32 bits once per process, which keeps apart the names
    // of processes whose counters both start at 0.
    static const uint64_t session = std::random_device{}() * 0x100000000ULL + std::random_device{}();
    std::ostringstream text;
    // The hex setting stays on for the counter too, so the eleventh call ends in "_a.sql".
    text << name << "_" << std::hex << session << "_" << next++ << ".sql";
    return text.str();
}

// True only when the folder exists, is a real directory owned by this process and has mode 0700.
// The checks come after creation because the folder may have been there already, with another
// owner or mode.
bool preparePrivateFolder(const std::string& folder)
{
    platform::Files& files = platform::files();
    platform::FileStatus status;
    if (!files.makeDirectories(folder, kPrivateFolderMode) || !files.getStatus(folder, status, false))
        return false;
    // A folder another user owns may be emptied, swapped or read by them whatever its mode says.
    if (!status.isDirectory || status.isLink || !status.ownedByProcess)
        return false;
    // An existing folder with a wider mode such as 0755 is narrowed here; one that already has
    // 0700 is left alone.
    return (status.mode & 0777) == kPrivateFolderMode || files.setMode(folder, kPrivateFolderMode);
}

bool fileExists(const std::string& path)
{
    platform::FileStatus status;
    return oraclePathStatus(path, status);
}

// Creates an empty file only when none is there, so existing content is kept. The parent folder
// must exist already; touchLogFile is the variant that makes it.
bool touchFile(const std::string& path)
{
    platform::Files& files = platform::files();
    if (!fileExists(path)) {
        const std::string parent = oracleParentFolder(path);
        platform::FileStatus status;
        if ((!parent.empty() && !oraclePathStatus(parent, status)) || !files.writeFileAtomically(path, "", 0755))
            return false;
    }
    // Set for new and existing files alike, so the final mode doesn't depend on which way was
    // taken.
    return files.setMode(path, 0755);
}

bool touchLogFile(const std::string& path)
{
    const std::string parent = oracleParentFolder(path);
    // The result can be ignored: touchFile looks for the parent again and returns false if it is
    // still missing.
    if (!parent.empty() && !fileExists(parent))
        platform::files().makeDirectories(parent, 0700);
    return touchFile(path);
}

bool ensureDirectory(const std::string& path)
{
    if (fileExists(path))
        return true;
    // The parent must already be a directory, so a mistyped path doesn't grow a whole new tree.
    const std::string parent = oracleParentFolder(path);
    platform::FileStatus status;
    if (!parent.empty() && (!platform::files().getStatus(parent, status) || !status.isDirectory))
        return false;
    return platform::files().makeDirectories(path, 0755);
}

// Returns 0 even when the read fails; the caller sees a failure only as empty content, which
// readGridKeeper relies on.
int32_t readFile(const std::string& path, std::string& content)
{
    if (!platform::files().readFile(path, content))
        content.clear();
    return 0;
}

// An absent path is no error and isn't logged. Directories and files need different calls, so the
// status decides which one runs.
void deletefile(const std::string& path)
{
    platform::FileStatus status;
    if (!oraclePathStatus(path, status))
        return;
    const bool removed = status.isDirectory ? platform::removeDirectoryW(platform::fromUtf8(path))
                                            : platform::files().unlink(path);
    if (!removed) {
        SystemError failure;
        LOG_WARN("%s exception while delete file %s, %s", "OracleUtil::deletefile", path, failure);
    }
}

void logfileContents(const std::string& path)
{
    const std::string rule = std::string(101, '-') + "\n";
    LOG_INFO("%s", rule);
    LOG_INFO("%s gather log %s\n", "OracleUtil::logfileContents", path);
    std::string content;
    if (fileExists(path) && platform::files().readFile(path, content)) {
        LOG_INFO("%s print log %s", "OracleUtil::logfileContents", path);
        // Each line becomes its own log entry, passed as an argument so that percent signs in it
        // aren't taken as format directives.
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);)
            LOG_INFO("%s", line);
        LOG_INFO("%s print log %s complete.", "OracleUtil::logfileContents", path);
    } else {
        LOG_WARN("%s log not found %s", "OracleUtil::logfileContents", path);
    }
    LOG_INFO("%s", rule);
}

// --- Credential, TNS admin and grid-keeper files ---

std::string credentialFilePath(const std::string& application, const std::string& kind)
{
    // Kind "db" and application "orders" give "/var/tal/log/.db_orders". Nothing is checked here;
    // callers must test both parts first.
    return std::string(kCredentialFolder) + "/." + kind + "_" + application;
}

// Stores the password encrypted, in a file only its owner can read. The order counts: names are
// checked before a path is built from them, and the folder is made private before the file goes
// in.
bool storeCredentialFile(const std::string& password, const std::string& application, const std::string& kind)
{
    // The application's name comes from the request and names the file: it may not lead anywhere else.
    if (!isPlainName(application) || !isPlainName(kind)) {
        LOG_WARN("OracleUtil::storeCredentialFile: refusing the application name '%s' of kind '%s'", application, kind);
        return false;
    }
    const std::string path = credentialFilePath(application, kind);
    if (!preparePrivateFolder(kCredentialFolder)) {
        SystemError failure;
        LOG_WARN("OracleUtil::storeCredentialFile: the folder %s is not the agent's alone (%s)", kCredentialFolder,
                 failure);
        return false;
    }
    // The result is ignored because usually nothing is there. Once the old file is gone, a failed
    // write can't leave an outdated password behind.
    platform::files().unlink(path);
    if (!platform::files().writeFileAtomically(path, encryptString(password), 0600)) {
        SystemError failure;
        LOG_WARN("OracleUtil::storeCredentialFile: failed to write %s (%s)", path, failure);
        return false;
    }
    return true;
}

bool removeCredentialFile(const std::string& application, const std::string& kind)
{
    // The && chain stops at the first refused name, so no path is made from it. True also means
    // that there was no file to remove.
    return plainFileNamePart("OracleUtil::removeCredentialFile", application) &&
           plainFileNamePart("OracleUtil::removeCredentialFile", kind) &&
           removeFileIfThere("OracleUtil::removeCredentialFile", credentialFilePath(application, kind));
}

std::string tnsAdminFilePath(const std::string& sid)
{
    return InstallationPaths::instance()->installDir + "\\tal_scripts\\TNSADMIN_" + sid + ".tns";
}

// Records the TNS admin folder as the whole content of a file named after the sid. An existing
// file is never updated, so a changed folder takes effect only after removeTnsAdminFile. Failure
// to write is logged but not reported to the caller.
void writeTnsAdminFile(const std::string& options, const std::string& sid)
{
    const std::string folder = optionOrAttribute(options, "tnsadmindir");
    if (folder.empty() || !plainFileNamePart("OracleUtil::writeTnsAdminFile", sid))
        return;
    const std::string path = tnsAdminFilePath(sid);
    // A file (or a link) already there is the installation's; the folder must exist for the wrappers to use it.
    if (fileExists(path) || !fileExists(folder))
        return;
    if (!platform::files().writeFileAtomically(path, folder, 0644)) {
        SystemError failure;
        LOG_WARN("OracleUtil::writeTnsAdminFile: failed to write %s (%s)", path, failure);
    }
}

void removeTnsAdminFile(const std::string& sid)
{
    if (plainFileNamePart("OracleUtil::removeTnsAdminFile", sid))
        removeFileIfThere("OracleUtil::removeTnsAdminFile", tnsAdminFilePath(sid));
}

// The first user recorded stays: once the file exists, later calls return 0 without comparing
// names. An empty user is also 0 and writes nothing.
int32_t keepGridUser(const std::string& user)
{
    const std::string file = OracleScriptNames::kGridKeeperFile;
    if (user.empty() || fileExists(file))
        return 0;
    const std::string folder = oracleParentFolder(file);
    if (!platform::files().makeDirectories(folder, 0755)) {
        LOG_WARN("%s: Failed to create /tal/touch directory for creating grid keeper file", "OracleUtil::keepGridUser");
        return kErrorKeepGridUser;
    }
    // Written whole or not at all, and never through a link left in its place.
    if (!platform::files().writeFileAtomically(file, user, 0644)) {
        SystemError failure;
        LOG_WARN("OracleUtil::keepGridUser: failed to write %s (%s)", file, failure);
        return kErrorKeepGridUser;
    }
    LOG_INFO("OracleUtil::keepGridUser: grid user %s recorded in %s", user, file);
    return 0;
}

std::string readGridKeeper()
{
    std::string content;
    readFile(OracleScriptNames::kGridKeeperFile, content);
    // Only the first line counts, so "grid\r\n" gives "grid". A missing file gives the empty text.
    const size_t end = content.find_first_of("\r\n");
    return end == std::string::npos ? content : content.substr(0, end);
}

// --- Composed paths ---

std::string getRmanLogPath(const std::string& name)
{
    // With SystemDrive "C:" and name "n1" this is "C:\tal_tmp\log\n1_rman.log"; without the
    // variable the path starts at the backslash.
    return platform::environmentVariable("SystemDrive").value_or("") + "\\tal_tmp\\log\\" + name + "_rman.log";
}

std::string touchFolderPath(const std::string& base) { return base + "\\tal\\touch"; }

// Only composes the path of the incar.current file; nothing is read here.
std::string readCurrentIncarnation(const std::string& base, const std::string& name)
{
    return touchFolderPath(base) + "\\" + name + "\\incar.current";
}

// --- Time texts ---

std::string formatTimeString(const std::string& timestamp, const std::string& format, const std::string& timeZone,
                             const std::string& dbTimeZone, bool isDst)
{
    const char* const self = "OracleUtil::formatTimeString";
    LOG_INFO("%s timestr=%s, format=%s, timezone=%s, dbtimezone=%s, isDST=%s", self, timestamp, format, timeZone,
             dbTimeZone, isDst ? "YES" : "NO");
    if (timestamp.empty())
        return std::string();
    uint64_t parsed = 0;
    const bool fits = leadingMilliseconds(timestamp, parsed);
    // Half the signed range leaves ample room for the zone offset and the extra hour added below.
    // A zero from longer text, such as "abc", means no usable number, while a lone "0" is the
    // epoch.
    if (!fits || parsed > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2) ||
        (parsed == 0 && timestamp.size() > 1)) {
        LOG_INFO("formatTimeString: encountered bad_lexical_cast exception where cast string to ACE_UINT64");
        return std::string();
    }
    // Signed, so that a zone west of UTC takes a stamp near the epoch before it rather than round to year 584 million.
    int64_t milliseconds = static_cast<int64_t>(parsed);
    if (timeZone.size() == 8) {
        LOG_INFO("%s timezone size = 8, %s", self, timeZone);
        // "GMT+0530" has its hours at index 4 and its minutes at 6: (5 * 60 + 30) * 60000 =
        // 19800000 ms. A character other than '+' or '-' at index 3 leaves the stamp unshifted.
        const int64_t offset = (twoDigits(timeZone, 4) * 60 + twoDigits(timeZone, 6)) * kMillisecondsPerMinute;
        if (timeZone[3] == '-')
            milliseconds -= offset;
        else if (timeZone[3] == '+')
            milliseconds += offset;
    }
    if (isDst)
        milliseconds += 60 * kMillisecondsPerMinute;
    // Division truncates toward zero, so stamps before the epoch need one second less: -1500 gives
    // -1 with remainder -500, hence -2.
    const int64_t floorSeconds = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
    const std::time_t seconds = static_cast<std::time_t>(floorSeconds);

    std::tm broken{};
    // A GMT zone's offset is already in the stamp, so it is broken down as UTC; local time would
    // shift it again. Zones with another prefix, or none, use the host's local time.
    const bool utc = timeZone.size() >= 3 && equalsNoCase(timeZone.substr(0, 3), "GMT");
    if (!utc)
        ::tzset();
    std::string formatted;
    char buffer[32];
    if ((utc ? ::gmtime_r(&seconds, &broken) : ::localtime_r(&seconds, &broken)) != nullptr) {
        const size_t length = std::strftime(buffer, sizeof buffer, format.c_str(), &broken);
        // strftime returns 0 when the text and its terminator don't fit the 32 bytes, and the
        // buffer is then unspecified. Such a format gives an empty result.
        if (length > 0)
            formatted.assign(buffer, length);
    }
    LOG_INFO("%s formatted=%s", self, formatted);
    return formatted;
}

std::string formatTime(const std::string& timestamp)
{
    // The empty zone selects the host's local time with no offset. isDst stays false because
    // localtime_r applies daylight saving itself.
    return formatTimeString(timestamp, "%Y-%m-%d %H:%M:%S", "", "", false);
}

// Whole seconds, whereas formatTime and formatTimeString take milliseconds.
int64_t currentUtcSeconds() { return platform::unixSeconds(); }

} // namespace OracleUtil
