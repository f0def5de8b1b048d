#pragma once
// Where the activity monitor finds the agent's installation folder, its log file and connector.conf, and the few
// settings it takes from connector.conf (it only ever reads that file; the agent owns it).
#include <cstdint>
#include <string>

namespace ebr {

// Where the agent's installer records its installation folder (below HKEY_LOCAL_MACHINE).
constexpr const wchar_t* kAgentRegistryKey = L"Software\\Talvoro Inc\\ZurOzira";
constexpr const wchar_t* kInstallDirectoryValue = L"InstallDirectory";

// The installation folder (REG_SZ, up to 259 characters). While the value is empty or missing it is read again
// after 5 seconds, at most 3 more times; it may still be empty then.
std::wstring ReadInstallDirectory();

// The log file: <installation folder>\log\ebrservice.log; without an installation folder the program's path with
// its extension replaced by "log" (or ".log" added).
std::wstring GetLogFilePath(const std::wstring& programPath);

// The configuration folder of a log path (two folders up from the file, then "config") and its connector.conf;
// OpenServiceLog sets them, ReadServiceConfig reads the file.
std::wstring ConfigFolderOf(const std::wstring& logPath);
void SetConfigPaths(const std::wstring& logPath);
std::wstring ConfigFolder();
std::wstring ConfigFile();

// Reads connector.conf and applies its level keys and time-outs; a file that cannot be read changes nothing.
void ReadServiceConfig();

// Seconds: how long a loaded bitmap may stay unused before it is unloaded, and how long synchronisation and
// tracking verification wait.
int64_t BitmapIdleTimeout();
int64_t SyncTimeout();
constexpr int64_t kDefaultBitmapIdleTimeout = 600;
constexpr int64_t kDefaultSyncTimeout = 60;

// The settings as the program starts: every message index on, both time-outs at their defaults.
void ResetServiceSettings();

// Helpers of the file's reading, exposed for their tests.
std::string TrimBlanks(const std::string& text); // spaces and tabs at both ends
int LevelFromName(const std::string& value);      // "trace" 0 ... "error" 4 without case; -1 for anything else
uint32_t ChannelBits(int channel, int level);     // the bits of that level and above; none for level -1
int64_t LeadingInt64(const std::string& value);   // a signed decimal from the leading digits; 0 without any

} // namespace ebr
