/*
 * Works out where the log and configuration live and turns the configuration's text into log
 * levels and two timeouts. The log path comes from the registry or, failing that, from the
 * program's own path; the configuration path is derived from the log path, so SetConfigPaths has
 * to run before ReadServiceConfig finds anything to read. ReadServiceConfig parses the whole file
 * into local values first and publishes them at the end. The paths are shared under a mutex and
 * the timeouts through atomics, so getters on other threads need no further locking.
 */
#include "hostagents/filterdriver/src/service/service_config.h"

#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/wide_text.h"

#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <strings.h>
#include <vector>

namespace ebr {

namespace {

constexpr size_t kInstallDirectoryCapacity = 260; // characters, with the NUL
constexpr int kInstallDirectoryRetries = 3;
constexpr int64_t kInstallDirectoryRetryMs = 5000;
constexpr size_t kProgramPathCapacity = 260;

std::atomic<int64_t> gBitmapIdleTimeout{kDefaultBitmapIdleTimeout};
std::atomic<int64_t> gSyncTimeout{kDefaultSyncTimeout};

// Set once by OpenServiceLog before the watch thread starts; read by that thread.
std::mutex gConfigPathsMutex;
std::wstring gConfigFolder;
std::wstring gConfigFile;

std::wstring readInstallDirectoryOnce()
{
    uint8_t buffer[kInstallDirectoryCapacity * 2];
    // Goes in as the buffer's capacity in bytes and comes back as the value's length, which bounds
    // the copy below. A value too long for the buffer fails the call and reads as an empty folder,
    // like a missing one.
    uint32_t size = sizeof buffer;
    if (platform::regGetValueW(platform::RegistryRoot::LocalMachine, kAgentRegistryKey, kInstallDirectoryValue,
                               platform::RRF_RT_REG_SZ, nullptr, buffer, &size) != 0)
        return std::wstring();
    std::wstring text = platform::registryStringValue(std::vector<uint8_t>(buffer, buffer + size));
    // Text after an embedded NUL is not part of a C string.
    return text.substr(0, text.find(L'\0'));
}

std::wstring folderOf(const std::wstring& path)
{
    size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The level keys by channel number.
constexpr const char* kLevelKeys[kLogChannels] = {"ebrservicelog", "ebrservicelog:bitmap", "ebrservicelog:drivercomm"};
constexpr const char* kIdleTimeoutKey = "ebrservice:BitmapIdleTimeout";
constexpr const char* kSyncTimeoutKey = "ebrservice:SyncTimeout";

} // namespace

std::wstring ReadInstallDirectory()
{
    // Up to four reads with three 5-second pauses between them, so a caller can be blocked for
    // about 15 seconds before it gets an empty string.
    for (int retry = 0;; ++retry) {
        std::wstring folder = readInstallDirectoryOnce();
        if (!folder.empty() || retry == kInstallDirectoryRetries)
            return folder;
        platform::sleepMs(kInstallDirectoryRetryMs);
    }
}

std::wstring GetLogFilePath(const std::wstring& programPath)
{
    const std::wstring installDirectory = ReadInstallDirectory();
    if (!installDirectory.empty())
        return installDirectory + L"\\log\\ebrservice.log";
    std::wstring path = programPath.substr(0, kProgramPathCapacity - 1);
    // The extension is the last name's: a dot in a folder's name is no extension.
    size_t nameStart = path.find_last_of(L"\\/");
    nameStart = nameStart == std::wstring::npos ? 0 : nameStart + 1;
    // The first dot of the name counts, so C:\x\svc.v2.exe gives C:\x\svc.log. A dot at index 255
    // is the last accepted: 256 characters plus "log" make 259, which leaves room for the NUL
    // within 260.
    size_t dot = path.find(L'.', nameStart);
    if (dot != std::wstring::npos && dot < 256)
        return path.substr(0, dot + 1) + L"log";
    // A name without a dot gets the suffix up to a path length of 254; from 255 on, the bare file
    // name is used, relative to the current directory.
    if (path.size() + 5 >= kProgramPathCapacity)
        return L"ebrservice.log";
    return path + L".log";
}

std::wstring ConfigFolderOf(const std::wstring& logPath)
{
    // Drops the file name, then the log folder: C:\agent\log\ebrservice.log gives C:\agent\config.
    // A path with fewer than two folders above the name leaves nothing, hence the relative
    // "config".
    const std::wstring top = folderOf(folderOf(logPath));
    return top.empty() ? L"config" : top + L"\\config";
}

void SetConfigPaths(const std::wstring& logPath)
{
    std::lock_guard<std::mutex> lock(gConfigPathsMutex);
    gConfigFolder = ConfigFolderOf(logPath);
    gConfigFile = gConfigFolder + L"\\connector.conf";
}

std::wstring ConfigFolder()
{
    std::lock_guard<std::mutex> lock(gConfigPathsMutex);
    return gConfigFolder;
}

std::wstring ConfigFile()
{
    std::lock_guard<std::mutex> lock(gConfigPathsMutex);
    return gConfigFile;
}

std::string TrimBlanks(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

int LevelFromName(const std::string& value)
{
    // The position in this array is the level number, rising with severity; ChannelBits relies on
    // that order.
    static const char* const kNames[kLevelsPerChannel] = {"trace", "debug", "info", "warn", "error"};
    for (int level = 0; level < kLevelsPerChannel; ++level)
        if (::strcasecmp(value.c_str(), kNames[level]) == 0)
            return level;
    // Differs from an absent key: -1 gives the channel no bits at all, so a misspelt level
    // silences it, while an absent key leaves it at info.
    return -1;
}

uint32_t ChannelBits(int channel, int level)
{
    uint32_t bits = 0;
    if (level < 0)
        return bits;
    // A level includes the more severe ones: "warn" sets the bits of warn and error.
    for (int l = level; l < kLevelsPerChannel; ++l)
        bits |= 1u << MessageIndex(channel, l);
    return bits;
}

// Reads an optional sign and the digits after it, stopping at the first other character: "30s"
// gives 30, and text without leading digits gives 0. Leading blanks are not skipped; the caller
// has trimmed them.
int64_t LeadingInt64(const std::string& value)
{
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        negative = value[i++] == '-';
    // Beyond the range the value stays at its limit, as the C runtime's conversion does.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t number = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        const uint64_t digit = static_cast<uint64_t>(value[i] - '0');
        // Tests before multiplying, so the product cannot wrap. Once at the limit, further digits
        // keep it there.
        number = number > (limit - digit) / 10 ? limit : number * 10 + digit;
    }
    // Negating while unsigned lets the magnitude 2^63 become the lowest int64_t without signed
    // overflow.
    return negative ? static_cast<int64_t>(0 - number) : static_cast<int64_t>(number);
}

void ReadServiceConfig()
{
    const std::wstring file = ConfigFile();
    std::string content;
    // An unreadable file leaves the levels and timeouts in force as they were, whereas a readable
    // file that lacks a key puts that setting back to its default.
    if (file.empty() || !platform::files().readFile(platform::toUtf8(file), content))
        return;

    int levels[kLogChannels] = {kInfoLevel, kInfoLevel, kInfoLevel};
    int64_t idle = 0;
    int64_t sync = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? content.size() : end + 1;
        // The file is a Windows text file: its lines end in CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line = TrimBlanks(line);
        // A # starts a comment only at the beginning of a line; later in the line it belongs to
        // the value.
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = TrimBlanks(line.substr(0, equals));
        const std::string value = TrimBlanks(line.substr(equals + 1));
        // Keys match in any case, and when one is repeated the last line wins.
        for (int channel = 0; channel < kLogChannels; ++channel)
            if (::strcasecmp(key.c_str(), kLevelKeys[channel]) == 0)
                levels[channel] = LevelFromName(value);
        if (::strcasecmp(key.c_str(), kIdleTimeoutKey) == 0)
            idle = LeadingInt64(value);
        if (::strcasecmp(key.c_str(), kSyncTimeoutKey) == 0)
            sync = LeadingInt64(value);
    }

    uint32_t mask = 0;
    for (int channel = 0; channel < kLogChannels; ++channel)
        mask |= ChannelBits(channel, levels[channel]);
    // Set before the timeouts are compared, so the change messages below are logged under the new
    // mask.
    SetLevelMask(mask);

    // 0 stands for an absent key, a value without digits or a literal 0; these and -1 select the
    // default.
    if (idle == 0 || idle == -1)
        idle = kDefaultBitmapIdleTimeout;
    if (idle != gBitmapIdleTimeout.load()) {
        LogMessage(kGeneralInfo, "Changing bitmap idle timeout from %I64d to %I64d seconds\n", gBitmapIdleTimeout.load(),
                   idle);
        gBitmapIdleTimeout = idle;
    }
    if (sync == 0 || sync == -1)
        sync = kDefaultSyncTimeout;
    if (sync != gSyncTimeout.load()) {
        LogMessage(kGeneralInfo, "Changing sync timeout from %I64d to %I64d seconds\n", gSyncTimeout.load(), sync);
        gSyncTimeout = sync;
    }
}

int64_t BitmapIdleTimeout() { return gBitmapIdleTimeout.load(); }
int64_t SyncTimeout() { return gSyncTimeout.load(); }

void ResetServiceSettings()
{
    // Turns on every message index, which is wider than the info level an empty configuration
    // gives. The configuration paths stay as they are.
    SetLevelMask((1u << kMessageIndexes) - 1);
    gBitmapIdleTimeout = kDefaultBitmapIdleTimeout;
    gSyncTimeout = kDefaultSyncTimeout;
}

} // namespace ebr
