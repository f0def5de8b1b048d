/*
 * Moves the Oracle network files of this host to its current address and then starts the databases
 * and listeners that use them. handleOracle drives the run: it takes the address from the session,
 * lets getOracleHomes fill two maps from the registry, edits the files home by home, and starts
 * services only after the last edit. Both maps use the home path as their key, which ties a home
 * to its SIDs. Apart from the session pointer no state is kept, so the other methods are static.
 * Failed registry reads, file rewrites and tool runs are logged and passed over, while a missing
 * network\admin folder ends the run.
 */
#include "hostagents/zurozira/storage/oracle_reconfiguration.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/rux_logger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <cctype>
#include <cstdint>
#include <strings.h>

namespace {

constexpr const char* kOracleKey = "SOFTWARE\\ORACLE";
constexpr const char* kServicesKey = "System\\CurrentControlSet\\services";
constexpr const char* kServicePrefix = "OracleService";
// Must equal the length of kServicePrefix: getOracleHomes cuts this many characters off a service
// name, so "OracleServiceORCL" leaves "ORCL".
constexpr size_t kServicePrefixLength = 13;
// The registry buffers of the names and texts read, in characters with the terminator.
constexpr uint32_t kOracleNameChars = 260;
constexpr int kJobStatusLevel = 10;
// A rewritten .ora file that cannot be read for its mode gets the usual one.
constexpr uint32_t kDefaultOraMode = 0644;

// Case is ignored because Windows ignores it in registry key names and file paths. A text shorter
// than the prefix is no match.
bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

std::string trimmedOraText(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    // For " a b " first is 1 and the last kept position is 3, so 3 - 1 + 1 = 3 characters are
    // taken, "a b". The return above ensures that the second search finds a character.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A registry key of HKLM opened for reading, closed when this goes.
class OracleRegistryKey {
public:
    // Returns the registry's error code, 0 for success. Use one object per key: a second open
    // would overwrite the handle, and the first key would no longer be closed.
    uint32_t open(const std::string& path)
    {
        return platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, platform::fromUtf8(path), 0,
                                       platform::KEY_READ, &key_);
    }
    ~OracleRegistryKey()
    {
        if (key_)
            platform::regCloseKey(key_);
    }
    platform::HKEY get() const { return key_; }

private:
    platform::HKEY key_ = nullptr;
};

// Opens the key and counts its sub-keys; false (logged) when either fails or there are none.
bool openWithSubKeys(OracleRegistryKey& key, const std::string& path, uint32_t& count)
{
    if (uint32_t code = key.open(path)) {
        LOG_INFO("getOracleHomes - RegOpenKeyEx failed for HKLM\\%s, error %s\n", path,
                 SystemError(static_cast<int32_t>(code)));
        return false;
    }
    count = 0;
    const uint32_t code = platform::regQueryInfoKeyW(key.get(), &count, nullptr);
    if (code != 0 || count == 0) {
        LOG_INFO("getOracleHomes - RegQueryInfoKey failed for HKLM\\%s, error %s\n", path,
                 SystemError(static_cast<int32_t>(code)));
        return false;
    }
    return true;
}

// Gives the name of the sub-key at the index as UTF-8. On false the name is untouched, and
// getOracleHomes goes on with the next index.
bool subKeyName(OracleRegistryKey& key, const std::string& path, uint32_t index, std::string& name)
{
    wchar_t buffer[kOracleNameChars] = {};
    // Goes in as the room in the buffer, terminator included, and comes back as the length of the
    // name without it, so the string below is built from both.
    uint32_t length = kOracleNameChars;
    if (uint32_t code = platform::regEnumKeyExW(key.get(), index, buffer, &length)) {
        LOG_INFO("getOracleHomes - RegEnumKeyEx failed for HKLM\\%s at %d, error %s\n", path, static_cast<int>(index),
                 SystemError(static_cast<int32_t>(code)));
        return false;
    }
    name = platform::toUtf8(std::wstring(buffer, length));
    return true;
}

// The value's bytes; false (logged) when the key cannot be opened or the value read.
bool readOracleValue(const std::string& path, const std::string& value, std::vector<uint8_t>& bytes)
{
    OracleRegistryKey key;
    if (uint32_t code = key.open(path)) {
        LOG_INFO("getOracleHomes - RegOpenKeyEx failed for HKLM\\%s, error %s\n", path,
                 SystemError(static_cast<int32_t>(code)));
        return false;
    }
    // The caller must size the vector beforehand: its size is the room offered to the registry.
    // The call puts the number of bytes stored into size, and the vector is then cut to that.
    uint32_t size = static_cast<uint32_t>(bytes.size());
    if (uint32_t code =
            platform::regQueryValueExW(key.get(), platform::fromUtf8(value), nullptr, bytes.data(), &size)) {
        LOG_INFO("getOracleHomes - RegQueryValueEx key HKLM\\%s valueName=%s failed error 0x%x\n", path, value, code);
        return false;
    }
    bytes.resize(size);
    return true;
}

// Reads a value of at most 520 bytes, which is 260 characters of two bytes; a longer one fails
// like an unreadable one.
bool readOracleString(const std::string& path, const std::string& value, std::string& text)
{
    std::vector<uint8_t> bytes(kOracleNameChars * 2);
    if (!readOracleValue(path, value, bytes))
        return false;
    std::wstring wide;
    // Two bytes make one character, low byte first: 43 00 becomes 0x0043, "C". The bound i + 1
    // drops an odd last byte.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        wide.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    // Registry text may be stored with or without its terminator. One left in would end up in the
    // middle of the paths built from a home.
    while (!wide.empty() && wide.back() == L'\0')
        wide.pop_back();
    text = platform::toUtf8(wide);
    return true;
}

bool readOracleDword(const std::string& path, const std::string& value, uint32_t& number)
{
    std::vector<uint8_t> bytes(4);
    if (!readOracleValue(path, value, bytes) || bytes.size() != 4)
        return false;
    // The low byte comes first, so 02 00 00 00 gives 2. The top byte is made unsigned before the
    // shift because a value such as 0x80 moved by 24 bits does not fit a signed int.
    number = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

// An absolute folder path on a drive, without quotes, control characters or ".." steps: the only form of home
// that the folder edits and the listener's program path may be built on.
bool isUsableHome(const std::string& home)
{
    if (home.size() < 3 || !std::isalpha(static_cast<unsigned char>(home[0])) || home[1] != ':' || home[2] != '\\')
        return false;
    for (unsigned char c : home)
        if (c < 0x20 || c == '"' || c == '/' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|')
            return false;
    // The added backslash lets one search catch a last step as well: "C:\ora\.." becomes
    // "C:\ora\..\". The colon search starts at 2, just past the drive's own colon.
    const std::string wrapped = home + "\\";
    return wrapped.find("\\..\\") == std::string::npos && wrapped.find("\\.\\") == std::string::npos &&
           home.find(':', 2) == std::string::npos;
}

// Runs a tool to its end; the exit code, or -1 when it did not exit by itself.
int runOracleTool(const std::vector<std::string>& command)
{
    DefaultChildProcessIOReceiver output;
    ChildProcessRunner runner(command, nullptr, &output);
    const int status = runner.run(OracleReconfiguration::kToolTimeLimitSeconds);
    return status == ChildProcessRunner::kExited ? runner.exitCode : -1;
}

} // namespace

OracleReconfiguration::OracleReconfiguration(SessionContext* session) : session_(session) {}

int OracleReconfiguration::handleOracle()
{
    std::string hostName;
    // The name is only logged, but a host that yields neither its socket name nor its NetBIOS name
    // stops here with nothing changed.
    if (!platform::socketHostName(hostName) && !platform::computerNameNetBios(hostName))
        return 1;
    LOG_INFO("hostname %s", hostName);
    // Without a session the address stays empty and is refused below, before the registry or a
    // file is touched.
    const std::string address = session_ ? session_->getLocalHost() : std::string();
    LOG_INFO("ipaddress %s", address);
    if (!isUsableAddress(address)) {
        LOG_WARN("handleOracle - refusing the address %s for the Oracle configuration", address);
        return 1;
    }

    Homes homes;
    SidsOfHomes sids;
    getOracleHomes(homes, sids);
    // Every edit has to precede the starts, since a listener reads listener.ora when it comes up.
    for (const auto& [home, active] : homes) {
        LOG_INFO("Processing oracle home %s for active = %s", home, std::string(active ? "true" : "false"));
        if (int result = updateOraConfiguration(home, address))
            return result;
    }
    for (const auto& [home, active] : homes) {
        // The lookup adds an empty list for a home that no service matched: no database is started
        // there, but its listener still is.
        startOracleDatabases(home, sids[home]);
        startOracleListener(home);
    }
    LOG_INFO("Changed oracle configuration");
    return 0;
}

// Works in two passes whose order matters: the first collects homes from the "KEY_" sub-keys, the
// second assigns database services to those homes by their program path. The maps are added to and
// not cleared, so pass them in empty.
int OracleReconfiguration::getOracleHomes(Homes& homes, SidsOfHomes& sids)
{
    OracleRegistryKey oracle;
    uint32_t count = 0;
    if (openWithSubKeys(oracle, kOracleKey, count)) {
        for (uint32_t i = 0; i < count; ++i) {
            std::string name;
            if (!subKeyName(oracle, kOracleKey, i, name) || !startsWithNoCase(name, "KEY_"))
                continue;
            std::string home;
            if (!readOracleString(std::string(kOracleKey) + "\\" + name, "ORACLE_HOME", home))
                continue;
            if (!isUsableHome(home)) {
                LOG_WARN("getOracleHomes - ignoring ORACLE_HOME %s of HKLM\\%s\\%s: not an absolute folder path", home,
                         std::string(kOracleKey), name);
                continue;
            }
            // Keys that name the same path share one entry, so that home is edited and started
            // once.
            homes[home] = true;
        }
    }

    OracleRegistryKey services;
    if (!openWithSubKeys(services, kServicesKey, count))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        if (!subKeyName(services, kServicesKey, i, name) || !startsWithNoCase(name, kServicePrefix))
            continue;
        std::string sid = name.substr(kServicePrefixLength);
        for (char& c : sid)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string path = std::string(kServicesKey) + "\\" + name;
        std::string imagePath;
        uint32_t start = 0;
        if (!readOracleString(path, "ImagePath", imagePath) || !readOracleDword(path, "Start", start))
            continue;
        // A service belongs to the first home, in map order, that begins its image path:
        // "C:\ora\bin\oracle.exe ORCL" goes to the home "C:\ora".
        for (const auto& [home, active] : homes) {
            if (!startsWithNoCase(imagePath, home.c_str()))
                continue;
            // Windows start types 0 to 2 come up by themselves, 2 being automatic; 3 (manual) and
            // 4 (disabled) are left out, so a database that was kept off stays off.
            if (start <= 2)
                sids[home].push_back(sid);
            break;
        }
    }
    return 0;
}

int OracleReconfiguration::updateOraConfiguration(const std::string& home, const std::string& address)
{
    const std::string folder = home + "\\network\\admin";
    platform::FileStatus status;
    if (!platform::files().getStatus(folder, status)) {
        LOG_INFO("tnsDir %s, does not exist", folder);
        return 1;
    }
    // The results of both rewrites are dropped on purpose of the contract: only the missing folder
    // counts as a failure, so a home with just one of the files still succeeds.
    updateOraFile(folder + "\\tnsnames.ora", address);
    updateOraFile(folder + "\\listener.ora", address);
    return 0;
}

int OracleReconfiguration::updateOraFile(const std::string& path, const std::string& address)
{
    std::string text;
    if (!platform::files().readFile(path, text)) {
        const SystemError error;
        RuxLogger::instance()->logf(kJobStatusLevel, "%s: Failed to open %s - %s", "updateOraFile", path, error);
        return 1;
    }
    platform::FileStatus status;
    // Read before the replacement, so that the new file takes over the mode of the old one.
    const uint32_t mode = platform::files().getStatus(path, status) ? status.mode : kDefaultOraMode;
    if (!platform::files().writeFileAtomically(path, pointAddressesAt(text, address), mode)) {
        const SystemError error;
        RuxLogger::instance()->logf(kJobStatusLevel, "%s: Failed to open %s - %s", "updateOraFile", path, error);
        return 1;
    }
    LOG_INFO("Updated ora file");
    return 0;
}

// Goes through the text line by line and changes only the HOST parts of ADDRESS lines. Trimming is
// done on copies, so indentation and a "\r" before the line end survive. An empty text stays
// empty.
std::string OracleReconfiguration::pointAddressesAt(const std::string& text, const std::string& address)
{
    const std::string replacement = "HOST = " + address;
    std::string edited;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        // Steps over the line end. After a last line without one, begin is past the size and the
        // loop ends; a text that ends in "\n" gets no extra empty line.
        begin = end + 1;

        const std::string working = trimmedOraText(line);
        // Splits at each parenthesis: "(ADDRESS = (PROTOCOL = TCP)(HOST = old))" gives "",
        // "ADDRESS = ", "PROTOCOL = TCP", "", "HOST = old", "", "". The record's name is thus
        // piece 1 and its parameters start at piece 2.
        std::vector<std::string> pieces(1);
        for (char c : working) {
            if (c == '(' || c == ')')
                pieces.emplace_back();
            else
                pieces.back().push_back(c);
        }
        // A line starting with "#" is a comment and stays as it is. So does "(ADDRESS_LIST ="
        // alone on a line, which has only two pieces. The comparison is case-sensitive.
        if (!working.empty() && working[0] != '#' && pieces.size() >= 3 &&
            trimmedOraText(pieces[1]).compare(0, 7, "ADDRESS") == 0) {
            LOG_INFO("Found ADDRESS record %s", line);
            for (size_t i = 2; i < pieces.size(); ++i) {
                const std::string piece = trimmedOraText(pieces[i]);
                if (piece.compare(0, 4, "HOST") != 0)
                    continue;
                LOG_INFO("Replacing %s with %s", piece, replacement);
                for (size_t at = line.find(piece); at != std::string::npos;
                     at = line.find(piece, at + replacement.size())) {
                    line.replace(at, piece.size(), replacement);
                }
            }
        }
        edited += line + "\n";
    }
    return edited;
}

void OracleReconfiguration::startOracleDatabases(const std::string& home, const std::vector<std::string>& sids)
{
    LOG_INFO("Starting databases for %s", home);
    for (const std::string& sid : sids) {
        LOG_INFO("Starting database %s in oracle %s", sid, home);
        startOracleService(sid);
    }
}

// The SID arrives in upper case, which still finds the service because Windows ignores case in
// service names. A nonzero code, or -1 for a tool that did not exit by itself, is only logged, so
// the next database is still tried.
void OracleReconfiguration::startOracleService(const std::string& sid)
{
    const std::string service = kServicePrefix + sid;
    const int exitCode = runOracleTool({"net", "start", service});
    if (exitCode != 0)
        LOG_WARN("Failed to start service %s - error %d\n", service, exitCode);
    else
        LOG_INFO("Started service %s", service);
}

void OracleReconfiguration::startOracleListener(const std::string& home)
{
    // The home has passed isUsableHome in getOracleHomes, which this program path relies on. With
    // no listener named, lsnrctl starts the default one.
    const int exitCode = runOracleTool({home + "\\bin\\lsnrctl.exe", "start"});
    if (exitCode != 0)
        LOG_WARN("Failed to start service for %s - error %d\n", home, exitCode);
    else
        LOG_INFO("Started listener service for %s", home);
}

bool OracleReconfiguration::isUsableAddress(const std::string& address)
{
    // A "-" is allowed inside the address but not as its first character.
    if (address.empty() || address.size() > 255 || address[0] == '-')
        return false;
    for (unsigned char c : address)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '_')
            return false;
    return true;
}
