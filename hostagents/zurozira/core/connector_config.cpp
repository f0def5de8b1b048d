/*
 * Serves settings from a text file of "key = value" lines and rewrites that file when a setting
 * changes. A read runs from a typed getter through lookup to readLines, which loads the file anew
 * and creates it with a header if it is missing; findSetting then picks the line, and the key
 * table supplies the default when there is none. Changes meet in writeValue, which reads, edits
 * and replaces the file under one process-wide lock. The path has a lock of its own. Until
 * setConfigDirectory has been given a folder, reads yield defaults and writes fail.
 */
#include "hostagents/zurozira/core/connector_config.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"
#include "zurozira/version.h"

#include <cerrno>
#include <limits>
#include <type_traits>

// Each entry must start with "#", since parseSetting would take a line such as "key=value" for a
// real setting. The array size is fixed by kHeaderLineCount: with fewer entries than that, the
// rest would be null pointers that headerText appends. Entries wrapped over two source lines are
// joined by the compiler and count as one.
const char* const ConnectorConfig::kHeaderLines[ConnectorConfig::kHeaderLineCount] = {
    "# Connector configuration file",
    "# Lines starting with # are comments",
    "# This file consists of key/value pairs, such as:",
    "#key=value",
    "# The key names are case-insensitive and whitespace around the = is optional",
    "# Note that these options can potentially do real harm if improperly configured",
    "# User-modifiable keys are the following:",
    "# - port: the TCP port to listen on, if not specified then port 5106 is used",
    "# - ip: the IP address for the connector to listen on",
    "# - LVMSnapPercentLVSize: the LVM snapshot size as the percentage of LVM volume size",
    "# - LVMSnapChunkSize: When taking an LVM Snapshot, the chunk size to specify in Kilobytes (default 4K)",
    "# - SqlLogBackupTimeout: the timeout value (in seconds) for SQL transaction log backup, default is 3600",
    "# - DriverChangeTrackingThreshold: the file size threshold in MB for change tracking, default 1024 MB",
    "# - BlockSizesForCBT: the ranges for block size selection for change tracking.",
    "#       Format FileSizeHighInGB:BlockSizeKB|FileSizeHighInGB:BlockSizeKB|:BlockSizeKB",
    "#       The default is \"64:8|128:16|256:32|512:64|1024:128|:256\"",
    "# - rmanLogSize: RMAN log size in MB",
    "# - rmanLogNumber: Number of RMAN log rotation to be kept",
    "# - VelmorThreadCount: the number of Velmor thread to use, default is 4",
    "# - VelmorDirectIOThreshold: Threshold, in MB, above which files use Direct I/O",
    "# - preferLVMOnSingleDisk: if set to false will disable LVM on the single staging disk during backup",
    "#\tThis applies to the newly protected applications/reconfigured applications.",
    "#\tBy default preferLVMOnSingleDisk is true for AIX and false for all other unix connectors.",
    "# - ZvolBlockSize: for zvol block size in bytes (Only BDD)",
    "# - VssRetry: time in seconds to retry VSS operations when VSS is busy",
    "# - CheckDiskTimeout: how many minutes to allow chkdsk/fsck to run before killing it",
    "# - ForceVDS: Force VDS to be used even if no dynamic disks are detected (default: false)",
    "# - LinkMode: \"plain-text\" to disable SSL, \"ssl\" to enable SSL (the default)",
    "# - SSLCipherList: the list of ciphers to allow SSL to accept",
    "# - SqlLogBackupThreadCount: the maximum number of SQL transaction log backup threads to use, default is 4",
    "# - VelmorVerify: boolean that enables Velmor verification (default: false)",
    "# - VelmorTrace: boolean that enables Velmor trace (default: false)",
    "# - VelmorDebug: boolean that enables Velmor debug (default: false)",
    "# - OracleArchivelogCheck: boolean that enables verification of log file backup when set to true",
    "# - IgnoreProcess: comma separate list of process executables to skip when searching for open files",
    "# - IgnoreOpenFilesFail: boolean that allows ignoring open file detection failure (default: false)",
    "# - EnableCore: boolean to enable core file generation on crash",
    "# - VMMInfoTimeout: timeout in minutes for executing power powershell commands in Hyper-V",
    "# - DAGInfoTimeout: timeout in minutes for running Exchange commands",
    "# - ChkDsk: run chkdsk on staging disks, \"off\" = never (default), \"on\" = always, \"auto\" = if dirty bit set",
    "# - RetainLVName: boolean to retain Logical Volume name when importing (default: true)",
    "# - RetainVGName: boolean to retain Volume Group name when importing (default: false) ",
    "# - SqlServerNamespaces: list of SQL Server WMI namespaces delimited by \";\"",
    "# - multiStagingDisk: boolean that enables multiple staging disks (default: true)",
    "# - LinkIoTimeout: SSL timeout in seconds (default: 600)",
    "# - SSLBlockSize: SSL block size in bytes (default: 4096)",
    "# - CertificateFile: path for SSL certificate file",
    "# - CurrentVersion: used for internal purposes while upgrading ",
    "# - UpgradeVersion: used for internal purposes while upgrading",
    "# - UpgradeCode: used for internal purposes while upgrading",
    "# - UpgradeDate: used for internal purposes while upgrading",
    "# - HostId: override this Connectors HostId value",
    "# - LogCount: maximum number of Connector log files (default: 20)",
    "# - LogSize: size in megabytes for each log file (default: 25)",
    "# - LogPermissions: Unix permissions for log files (default: 644)",
    "# - StaleCheckInterval: How often, in hours to check for stale devices on Windows",
    "# - StaleCheckType: cleanIfJov, clean, cleanAll, detail, or summary - detail and summary merely report, "
    "defaults to cleanIfJov",
    "# - DeleteOracleObsolete: Delete Obsolete and Duplicate Oracle datafiles on staging disk (default: true)",
    "# - OracleGroupName : Oracle group owner name",
    "# - SelectiveLunRescan : boolean that enables selective lun rescan on Linux (default: false)",
    "# - DiskScanTimeout: number of seconds to search for mapped disks and partitions (default: 120)",
    "# - ConcurrentHyperVJobs: maximum number of concurrent Hyper-V jobs on this host, 0 is unlimited (default: 0)",
    "# - CsvIncrementalSlots: number of incremental slots per CSV for Hyper-V VM snapshots (default: 4)",
    "# - CsvFullSlots: number of full backup slots per CSV for Hyper-V VM snapshots (default: 1)",
    "# - CifsShares: CIFS shares to return during discovery, use pipes to separate shares, such as "
    "\\\\SERVER1\\SHARE2|\\\\SERVER2\\SHARE3\\DIR1",
    "# - HeartbeatInterval: heartbeat interval, in seconds (default: 300)",
    "# - MaxVelmorProcessCount: maximum number of simultaneous velmor processes for SQL Kestrine (default: 0 "
    "[unlimited])",
    "# - HyperVRCT: auto, always, never - When to use RCT for compatible VMs (default: auto)",
    "# - OratabHintFile: hint file location to keep db entries in dbname:instance:oraclehome "
    "format(default:/tal/config/taloratabhint)",
    "# - asmDismountTerminateProcesses: Terminate processes with this substring during unmount job if they are "
    "holding on to Talvoro diskgroups even after dismounting the diskgroup",
    "# - DisableTalVssProv: true, false - To use Microsoft VSS provider for InBand application backup (default: "
    "false)",
    "# - OracleSqlTimeout: seconds a SQL*Plus query or an Oracle command may run before it is ended (default: 3600)",
};

namespace {

// Every write of connector.conf in this process goes through this lock, so two read-modify-write cycles never
// interleave and lose each other's change. Creating a missing file takes it too.
std::mutex& writeMutex()
{
    // One lock for the process rather than one per object, because two ConnectorConfig objects can
    // point at the same file. It is not recursive: code holding it must not call readLines, or
    // anything that reads a setting, since readLines takes it when the file is missing.
    static std::mutex mutex;
    return mutex;
}

bool hasLineBreakOrNul(const std::string& text)
{
    // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string headerText()
{
    std::string text;
    for (const char* line : ConnectorConfig::kHeaderLines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// A read that failed because the file (or its folder) is not there, rather than because it cannot be read.
bool isMissing(uint32_t code)
{
    return code == platform::ERROR_FILE_NOT_FOUND || code == platform::ERROR_PATH_NOT_FOUND;
}

// The whole value as a decimal number of type T; an unsigned T takes a leading "-" and wraps.
template <typename T>
bool parseNumber(const std::string& text, T& out)
{
    // White space is not skipped here, unlike in parseDecimal; values from the file arrive already
    // trimmed by parseSetting.
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size())
        return false;
    using U = std::make_unsigned_t<T>;
    // The largest magnitude allowed, held in the unsigned type. A negative signed number may go
    // one further than a positive one: for int32_t that is 2147483648 against 2147483647.
    const U limit = std::is_signed_v<T>
                        ? (negative ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max()))
                        : std::numeric_limits<U>::max();
    U magnitude = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9')
            return false;
        U digit = static_cast<U>(c - '0');
        // Tests before multiplying, so magnitude never wraps. For int32_t and "2147483648",
        // magnitude is 214748364 when the final 8 arrives, and (2147483647 - 8) / 10 is 214748363,
        // so the text is refused.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = static_cast<U>(magnitude * 10 + digit);
    }
    // Negating in the unsigned type avoids signed overflow for the lowest value. For uint16_t,
    // "-1" becomes 65535, while "-70000" never gets here because its magnitude is over the limit.
    out = static_cast<T>(negative ? static_cast<U>(U(0) - magnitude) : magnitude);
    return true;
}

} // namespace

std::vector<std::string> ConnectorConfig::splitLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(pos, end - pos);
        // A CR is dropped only when an LF follows it, so a last line without LF keeps its CR in
        // the text. parseSetting's trimming still removes it from a value.
        if (end < content.size() && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        // Steps over the LF. Content ending in LF yields no extra empty line, and empty content
        // yields no lines at all; writeValue relies on this to avoid adding a blank line on each
        // rewrite.
        pos = end + 1;
    }
    return lines;
}

bool ConnectorConfig::parseSetting(const std::string& line, std::string& name, std::string& value)
{
    std::string trimmed = trimSpace(line);
    if (!trimmed.empty() && trimmed[0] == '#')
        return false;
    // Splitting at the first "=" lets a value hold further ones: "a = b=c" gives the name "a" and
    // the value "b=c". An empty value is accepted too, so "a =" is a setting.
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos)
        return false;
    name = trimSpace(trimmed.substr(0, eq));
    value = trimSpace(trimmed.substr(eq + 1));
    return true;
}

bool ConnectorConfig::findSetting(const std::vector<std::string>& lines, const std::string& key, std::string& value)
{
    std::string name;
    std::string found;
    for (const auto& line : lines) {
        // parseSetting overwrites name and found on each setting line, which is why the result
        // goes through a local: value changes only on a match. The first matching line wins, the
        // same choice that parse makes for duplicates.
        if (parseSetting(line, name, found) && equalsNoCase(name, key)) {
            value = found;
            return true;
        }
    }
    return false;
}

ConnectorConfig* ConnectorConfig::instance()
{
    // Initialisation of a local static runs once even when several threads make the first call
    // together.
    static ConnectorConfig* config = new ConnectorConfig(); // lives to process exit; threads may still read it
    return config;
}

void ConnectorConfig::setConfigDirectory(const std::string& directory)
{
    // No directory is no file, as before the first call: never a connector.conf in whatever folder the process
    // runs in.
    std::string path = directory;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    if (!path.empty())
        path += "connector.conf";
    // The path is assembled before the lock is taken, so a concurrent filePath sees either the old
    // path or the complete new one.
    std::lock_guard<std::mutex> lock(pathMutex_);
    filePath_ = path;
}

std::string ConnectorConfig::filePath() const
{
    // Hands out a copy, so callers do their file work without holding the path lock, and a later
    // setConfigDirectory does not affect an operation already under way.
    std::lock_guard<std::mutex> lock(pathMutex_);
    return filePath_;
}

bool ConnectorConfig::readLines(std::vector<std::string>& lines)
{
    // Cleared before anything can fail, so that lookup and parse can ignore the result and simply
    // find no settings.
    lines.clear();
    std::string path = filePath();
    if (path.empty())
        return false;
    platform::Files& files = platform::files();
    std::string content;
    if (!files.readFile(path, content)) {
        if (!isMissing(platform::getLastError())) {
            SystemError cause;
            LOG_WARN("ConnectorConfig::readLines - cannot read %s: %s", path, cause);
            return false;
        }
        // Created under the write lock and atomically: a write that created the file a moment ago must not be
        // replaced by a bare header.
        std::lock_guard<std::mutex> lock(writeMutex());
        if (!files.readFile(path, content)) {
            // The failure is judged again under the lock, because the state may have changed since
            // the first attempt; only a file that is still missing may be created.
            if (!isMissing(platform::getLastError()))
                return false;
            if (!files.writeFileAtomically(path, headerText(), 0644)) {
                SystemError cause;
                LOG_WARN("ConnectorConfig::readLines - cannot create %s: %s", path, cause);
                return false;
            }
            // Read back from disk rather than taken from headerText, so the lines returned are
            // what the file really holds.
            if (!files.readFile(path, content))
                return false;
        }
    }
    lines = splitLines(content);
    return true;
}

bool ConnectorConfig::lookup(int id, std::string& value)
{
    const ConfigKey* key = findConfigKey(id);
    // An identifier outside the table gives an empty text and false, which callers cannot tell
    // from a key whose default is empty.
    if (!key) {
        value.clear();
        return false;
    }
    std::vector<std::string> lines;
    readLines(lines);
    // A line with an empty value counts as set: "port =" returns true with "", not the default.
    // The numeric getters then fall back to the default by themselves, because "" is no number.
    if (findSetting(lines, key->name, value))
        return true;
    value = key->defaultValue;
    return false;
}

std::string ConnectorConfig::getValue(int id)
{
    std::string value;
    lookup(id, value);
    return value;
}

bool ConnectorConfig::isSet(int id)
{
    std::string value;
    return lookup(id, value);
}

bool ConnectorConfig::isTrueWord(const std::string& value)
{
    for (const char* word : {"true", "yes", "on", "1"}) {
        if (equalsNoCase(value, word))
            return true;
    }
    return false;
}

// Text that is none of the true words reads as false, even for a key whose default is true; the
// default applies only when the file has no line for the key.
bool ConnectorConfig::getBool(int id) { return isTrueWord(getValue(id)); }

template <typename T>
T ConnectorConfig::readNumber(int id, const char* what)
{
    std::string value = getValue(id);
    T number{};
    // parseNumber writes its output only on success, so a failed attempt leaves number as it was.
    if (parseNumber(value, number))
        return number;
    const ConfigKey* key = findConfigKey(id);
    std::string fallback = key ? key->defaultValue : "";
    // An unknown key has "" as its fallback, which fails to parse and ends here with 0.
    if (!parseNumber(fallback, number))
        number = T{};
    // A hand-edited value that is no number must not stop every reader; the default keeps the agent running.
    LOG_WARN("ConnectorConfig::%s - value \"%s\" of key %s is not a valid number; using %s", what, value,
             key ? key->name : "?", std::to_string(number));
    return number;
}

int32_t ConnectorConfig::getInt(int id) { return readNumber<int32_t>(id, "getInt"); }
uint32_t ConnectorConfig::getUInt(int id) { return readNumber<uint32_t>(id, "getUInt"); }
int32_t ConnectorConfig::getLong(int id) { return readNumber<int32_t>(id, "getLong"); }
uint64_t ConnectorConfig::getLongValue(int id) { return readNumber<uint64_t>(id, "getLongValue"); }
// The 16-bit type does the range check: "70000" is over 65535 and gives the default port setting
// instead.
uint16_t ConnectorConfig::getPort() { return readNumber<uint16_t>(kConfigPort, "getPort"); }

bool ConnectorConfig::writeValue(const std::string& name, const std::string& value, bool remove)
{
    // A line break in a value would end the setting and start further ones of the writer's choosing.
    if (hasLineBreakOrNul(value) || hasLineBreakOrNul(name)) {
        // The name is cut at its first line break or NUL, so that the log message stays on one
        // line. When only the value is at fault, nothing is found and the whole name is logged.
        LOG_WARN("ConnectorConfig::writeValue - refused a value or name for key %s holding a line break or NUL",
                 trimSpace(name.substr(0, name.find_first_of(std::string("\r\n\0", 3)))));
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string key = trimSpace(name);
    // Refuses names that would not be read back as written: "a=b" would come back as key "a", a
    // leading "#" would turn the line into a comment, and outer white space would be trimmed away.
    if (key.empty() || key != name || key.find('=') != std::string::npos || key[0] == '#') {
        LOG_WARN("ConnectorConfig::writeValue - refused the key name \"%s\"", name);
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }

    // Held from before the read until the file is replaced, so the text being edited cannot be
    // outdated by another writer in this process. filePath takes the path lock inside this one;
    // nothing here takes them in the opposite order, which must stay so to rule out a deadlock.
    std::lock_guard<std::mutex> lock(writeMutex());
    std::string path = filePath();
    if (path.empty()) {
        platform::setLastError(platform::ERROR_PATH_NOT_FOUND);
        return false; // no configuration folder yet: nowhere to write
    }
    platform::Files& files = platform::files();
    std::string content;
    if (!files.readFile(path, content)) {
        if (!isMissing(platform::getLastError())) {
            // Rewriting a file that could not be read would lose every setting in it.
            SystemError cause;
            LOG_WARN("ConnectorConfig::writeValue - cannot read %s: %s; %s not written", path, cause, name);
            return false;
        }
        // A missing file starts out as the header alone, and the new setting is then added below
        // it.
        content = headerText();
    }
    std::vector<std::string> lines = splitLines(content);

    std::vector<std::string> out;
    out.reserve(lines.size() + 1);
    bool replaced = false;
    std::string lineName;
    std::string lineValue;
    for (auto& line : lines) {
        // The new value takes the place of the first matching line, and later matches are dropped.
        // Writing port = 7 over "Port = 5", "ip = x", "port = 6" leaves "port = 7", "ip = x", with
        // the caller's spelling of the name. With remove set, all matching lines go.
        if (parseSetting(line, lineName, lineValue) && equalsNoCase(lineName, name)) {
            if (remove || replaced)
                continue;
            out.push_back(name + " = " + value);
            replaced = true;
            continue;
        }
        // Comments, blank lines and other settings pass through with their text and order
        // unchanged. Moving is fine, as lines is not read again.
        out.push_back(std::move(line));
    }
    if (!remove && !replaced)
        out.push_back(name + " = " + value);

    std::string text;
    for (const auto& line : out) {
        text += line;
        // Line ends are written as CR LF throughout, so a file edited with bare LF line ends is
        // converted by the first write.
        text += "\r\n";
    }
    if (!files.writeFileAtomically(path, text, 0644)) {
        SystemError cause;
        LOG_WARN("ConnectorConfig::writeValue - cannot write %s: %s; %s not written", path, cause, name);
        return false;
    }
    return true;
}

bool ConnectorConfig::setValue(int id, const std::string& value)
{
    const ConfigKey* key = findConfigKey(id);
    // An unknown identifier stops here with false, before the file is touched.
    return key && writeValue(key->name, value, false);
}

bool ConnectorConfig::setInt(int id, int32_t value) { return setValue(id, std::to_string(value)); }

bool ConnectorConfig::setUpgradeDate(int64_t seconds) { return setValue(kConfigUpgradeDate, std::to_string(seconds)); }

bool ConnectorConfig::setCurrentVersion() { return setCurrentVersion(ZUROZIRA_VERSION); }

bool ConnectorConfig::setCurrentVersion(const std::string& version) { return setValue(kConfigCurrentVersion, version); }

bool ConnectorConfig::removeValue(int id)
{
    const ConfigKey* key = findConfigKey(id);
    if (!key)
        return false;
    // This check runs before writeValue takes the write lock, as isSet may need that lock to
    // create a missing file.
    if (!isSet(id))
        return true;
    // The empty value is never stored; with remove set, writeValue only drops lines.
    return writeValue(key->name, "", true);
}

void ConnectorConfig::parse(ConfigListing& listing)
{
    std::vector<std::string> lines;
    readLines(lines);
    std::string name;
    std::string value;
    for (const auto& line : lines) {
        if (!parseSetting(line, name, value))
            continue;
        bool known = false;
        // The map orders names by their bytes and would hold "Port" and "port" side by side, so a
        // scan without regard to case is needed before adding. Entries the caller already had also
        // win over the file, which is why parse has to run before addDefaults: the defaults would
        // otherwise hide the file's settings.
        for (const auto& entry : listing) {
            if (equalsNoCase(entry.first, name)) {
                known = true;
                break;
            }
        }
        if (!known)
            listing.emplace(name, ConfigEntry{value, false});
    }
}

void ConnectorConfig::addDefaults(ConfigListing& listing)
{
    const ConfigKey* keys = configKeys();
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
        // Compared without regard to case, so a file line "PORT = 1" keeps its own spelling and
        // suppresses the table's entry for that key.
        bool present = false;
        for (const auto& entry : listing) {
            if (equalsNoCase(entry.first, keys[i].name)) {
                present = true;
                break;
            }
        }
        if (!present)
            listing.emplace(keys[i].name, ConfigEntry{keys[i].defaultValue, true});
    }
}

bool ConnectorConfig::keyIdFromName(const std::string& name, int& id)
{
    // The table lookup takes a C string, which ends at the first NUL; without this check a name
    // made of "port", a NUL and more text would pass for "port". On failure id is left unchanged.
    if (name.find('\0') != std::string::npos)
        return false;
    const ConfigKey* key = findConfigKeyByName(name.c_str());
    if (!key)
        return false;
    id = key->id;
    return true;
}
