// The thread that reads the log settings from connector.conf and reads them again whenever the file changes.
#include "hostagents/platform/change_notification.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/log_internals.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cctype>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using ConfigReading = std::map<std::string, std::string, NoCaseLess>;

// What tells one version of the file from the next: its last-write time and size, and (so that a replacement by
// rename of a file of the same size within the file system's time granularity is not missed) its identity.
struct ChangeStamp {
    int64_t lastWrite = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    int64_t statusChange = 0;
    bool operator==(const ChangeStamp&) const = default;
};

bool readStamp(const std::string& path, ChangeStamp& stamp)
{
    platform::FileStatus status;
    if (!platform::files().getStatus(path, status)) {
        stamp = ChangeStamp{};
        return false;
    }
    stamp.lastWrite = status.lastWrite;
    stamp.size = static_cast<int64_t>(status.size);
    stamp.inode = status.identity;
    stamp.statusChange = status.statusChange;
    return true;
}

// A number as the C library's conversions read it: leading white space, a sign, digits of the base; the first
// other character ends it. Nothing when there are no digits or it exceeds `limit`; a minus sign is allowed only
// where `allowNegative` (a negative size or mode means nothing sensible).
std::optional<int64_t> parseNumber(const std::string& text, int base, bool allowNegative, uint64_t limit)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        int d = text[i] - '0';
        if (d < 0 || d >= base)
            break;
        if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (digits == 0 || (negative && !allowNegative))
        return std::nullopt;
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::string parentFolder(const std::string& path)
{
    size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

} // namespace

bool fileChangeStamp(const std::string& path, int64_t& lastWrite, int64_t& size)
{
    ChangeStamp stamp;
    bool ok = readStamp(path, stamp);
    lastWrite = stamp.lastWrite;
    size = stamp.size;
    return ok;
}

void TalvoroLogger::watchConfigFile(const std::wstring& configDirectory, const std::string& countKey,
                                    const std::string& sizeKey, const std::string& permissionsKey)
{
    std::lock_guard<std::mutex> lock(watchMutex_);
    if (watch_)
        return;
    std::string path = platform::joinWindowsPath(platform::toUtf8(configDirectory), "connector.conf");
    countKey_ = countKey;
    sizeKey_ = sizeKey;
    permissionsKey_ = permissionsKey;
    watch_ = std::make_unique<LogConfigWatch>();
    // Messages name the file as the agent knows it, by its Windows path.
    std::string shownPath = logWindowsPath(configDirectory, "connector.conf");
    watch_->thread = std::thread([this, path, shownPath] { configWatchLoop(path, shownPath); });
}

void TalvoroLogger::stopConfigWatch()
{
    std::unique_ptr<LogConfigWatch> watch;
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watch = std::move(watch_);
    }
    if (!watch)
        return;
    watch->stop = true;
    watch->stopEvent.set();
    if (watch->thread.joinable())
        watch->thread.join();
}

void TalvoroLogger::configWatchLoop(std::string configFilePath, std::string shownPath)
{
    LogConfigWatch* watch;
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watch = watch_.get();
    }
    if (!watch)
        return;
    const std::string folder = parentFolder(configFilePath);
    const std::string countKey = countKey_, sizeKey = sizeKey_, permissionsKey = permissionsKey_;

    ChangeStamp remembered;
    readStamp(configFilePath, remembered);
    ConfigReading previous;
    bool existedBefore = true;
    platform::DirectoryChangeNotification notification;

    while (!watch->stop.load()) {
        ConfigReading current;
        platform::FileStatus status;
        bool exists = platform::files().getStatus(configFilePath, status);
        if (exists) {
            std::string content;
            if (!platform::files().readFile(configFilePath, content)) {
                watch->stopEvent.wait(500);
                continue;
            }
            // The store's reading of the file: when a key is set twice, the first line counts.
            std::string name;
            std::string value;
            for (const std::string& line : ConnectorConfig::splitLines(content)) {
                if (ConnectorConfig::parseSetting(line, name, value))
                    current.emplace(name, value);
            }
        }
        if (!exists && existedBefore && thresholds_[LogChannel::LOGGER].load() <= LogLevel::INFO)
            log(LogChannel::LOGGER, LogLevel::INFO, "Config file %s does not exist but will be read when available",
                shownPath);
        existedBefore = exists;

        if (exists) {
            for (int channel = 0; channel < LogChannel::COUNT; ++channel) {
                const LogChannelInfo& info = logChannelInfo(channel);
                int level = info.defaultThreshold;
                auto it = current.find(info.configKey);
                if (it != current.end()) {
                    if (int named = logLevelFromName(it->second)) {
                        level = named;
                    } else {
                        // Once per distinct invalid value, not on every save of the file.
                        auto before = previous.find(info.configKey);
                        if ((before == previous.end() || before->second != it->second) &&
                            thresholds_[LogChannel::LOGGER].load() <= LogLevel::WARN)
                            log(LogChannel::LOGGER, LogLevel::WARN,
                                "Config file has an invalid value of '%s' for log setting %s\n", it->second,
                                info.configKey);
                    }
                }
                setLevel(channel, level, false);
            }
            bool passesInfo = thresholds_[LogChannel::LOGGER].load() <= LogLevel::INFO;
            auto count = current.find(countKey);
            if (count != current.end()) {
                if (auto value = parseNumber(count->second, 10, true, static_cast<uint64_t>(INT32_MAX) + 1)) {
                    if (*value <= INT32_MAX && *value != logCount_.load()) {
                        int32_t newCount = static_cast<int32_t>(*value);
                        if (passesInfo)
                            log(LogChannel::LOGGER, LogLevel::INFO, "Configuration changed to keep %d logs", newCount);
                        logCount_ = newCount;
                        // A smaller count prunes now rather than at the next rotation.
                        signalRotation();
                    }
                }
            }
            auto size = current.find(sizeKey);
            if (size != current.end()) {
                if (auto megabytes = parseNumber(size->second, 10, false, static_cast<uint64_t>(INT64_MAX) / 1048576)) {
                    int64_t bytes = *megabytes * 1048576;
                    if (bytes != rotateSize_.load()) {
                        if (passesInfo)
                            log(LogChannel::LOGGER, LogLevel::INFO, "Configuration changed to rotate logs at %d MB",
                                *megabytes);
                        rotateSize_ = bytes;
                    }
                }
            }
            auto permissions = current.find(permissionsKey);
            if (permissions != current.end()) {
                if (auto mode = parseNumber(permissions->second, 8, false, UINT32_MAX)) {
                    int32_t newMode = static_cast<int32_t>(static_cast<uint32_t>(*mode));
                    int32_t oldMode = filePermissions_.load();
                    if (newMode != oldMode) {
                        if (passesInfo)
                            log(LogChannel::LOGGER, LogLevel::INFO,
                                "Configuration changed to set log file permissions from %04o to %04o", oldMode,
                                newMode);
                        filePermissions_ = newMode;
                        signalRotation();
                    }
                }
            }
            previous = std::move(current);
        }

        // Sleep until the file changes (other files of the folder are ignored) or the watch is stopped.
        for (;;) {
            if (watch->stop.load())
                break;
            if (notification.isOpen()) {
                if (!notification.rearm())
                    notification.close();
            } else {
                notification.openWindowsFolder(folder);
            }
            if (!notification.isOpen()) {
                watch->stopEvent.wait(5000);
                break;
            }
            // A change made between the last reading and the re-arming would bring no notification.
            ChangeStamp now;
            readStamp(configFilePath, now);
            if (!(now == remembered)) {
                remembered = now;
                break;
            }
            if (notification.wait(&watch->stopEvent, -1) != platform::DirectoryChangeNotification::WaitResult::Notified)
                break;
            if (readStamp(configFilePath, now) && !(now == remembered)) {
                remembered = now;
                break;
            }
        }
    }
    notification.close();
}
