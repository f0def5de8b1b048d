#pragma once
// A SQL Server service for tests: answers each database's log backup as the test says, records every call with
// its values, and gathers the files the test lists.
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sqlserver_testing {

class FakeSqlAppService : public SQLAppService {
public:
    struct LogBackup {
        std::string database;
        std::string userName;
        std::string password;
        bool truncate;
        std::string target;
        bool retryAfterFullBackup;
        bool compress;
        int bufferCount;
        int maxTransferSize;
    };
    struct VolumeLogBackup {
        std::string database;
        std::string userName;
        std::string password;
        bool truncate;
        std::string logRoot;
        bool compress;
        int64_t bufferCount;
        int64_t maxTransferSize;
    };
    struct Cleanup {
        std::string database;
        std::string logRoot;
        int64_t cutOff;
        int32_t logModel;
    };
    struct Record {
        std::vector<LogBackup> logBackups;
        std::vector<VolumeLogBackup> volumeLogBackups;
        std::vector<Cleanup> cleanups;
        int gatherCalls = 0;
    };

    // The record outlives the service, which the service under test owns.
    explicit FakeSqlAppService(Record& record) : SQLAppService(nullptr, nullptr), record_(record) {}

    // A database named here answers its value; every other one kLogBackedUp. A failure sets failureMessage.
    std::map<std::string, int> answers;
    std::string failureMessage = "Log backup of the database failed";
    std::vector<std::string> gatheredFiles;
    // Log backups onto the log volume: the answers above (kNothingToBackUp too); a backed-up log is written as a
    // real "<db>_<ms>.trn" file of logSize bytes, ms the clock's time.
    uint64_t logSize = 8192;
    bool truncatesLog = false;
    // cleanupLog fails with cleanupFailure when set; onCleanup runs first (a test stops the task there).
    std::string cleanupFailure;
    std::function<void()> onCleanup;
    // Databases in the SIMPLE recovery model, and the files of each database (none when not named).
    std::vector<std::string> simpleDatabases;
    std::map<std::string, std::vector<std::string>> databaseFiles;

    bool isLogBackupSupported(const std::shared_ptr<Application>& application, const std::string&,
                              const std::string&) override
    {
        return std::find(simpleDatabases.begin(), simpleDatabases.end(), application->getName()) ==
               simpleDatabases.end();
    }
    bool getFileListForApplication(const std::shared_ptr<Application>& application, const std::string&,
                                   std::vector<std::string>& files, bool) override
    {
        auto found = databaseFiles.find(application->getName());
        if (found == databaseFiles.end())
            return false;
        files.insert(files.end(), found->second.begin(), found->second.end());
        return true;
    }

    int backupLog(const std::shared_ptr<ManagedEntity>& application, const std::string& userName,
                  const std::string& password, bool truncate, const std::string& target, bool retryAfterFullBackup,
                  bool compress, int bufferCount, int maxTransferSize) override
    {
        record_.logBackups.push_back({application->getName(), userName, password, truncate, target,
                                      retryAfterFullBackup, compress, bufferCount, maxTransferSize});
        auto found = answers.find(application->getName());
        const int answer = found == answers.end() ? kLogBackedUp : found->second;
        if (answer == kLogBackupFailed)
            setErrorMsg(failureMessage);
        return answer;
    }
    int gatherAppLogs(std::vector<std::string>& files) override
    {
        ++record_.gatherCalls;
        files.insert(files.end(), gatheredFiles.begin(), gatheredFiles.end());
        return gatheredFiles.empty() ? -1 : 0;
    }

    int backupLogToLogVolume(const std::shared_ptr<Application>& application, const std::string& userName,
                             const std::string& password, bool truncate, const std::string& target,
                             const std::string& logRoot, bool compress, uint64_t& logBytes, int64_t bufferCount,
                             int64_t maxTransferSize) override
    {
        record_.volumeLogBackups.push_back({application->getName(), userName, password, truncate,
                                            target.empty() ? logRoot : target, compress, bufferCount,
                                            maxTransferSize});
        auto found = answers.find(application->getName());
        const int answer = found == answers.end() ? kLogBackedUp : found->second;
        if (answer == kLogBackupFailed)
            setErrorMsg(failureMessage);
        if (answer != kLogBackedUp)
            return answer;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            platform::clock().now().time_since_epoch())
                            .count();
        const std::wstring path = within(logRoot, application->getName() + "_" + std::to_string(ms) + ".trn");
        platform::HANDLE file = platform::createFileW(path, platform::GENERIC_WRITE, 0, platform::CREATE_NEW, 0);
        if (file == platform::INVALID_HANDLE_VALUE) {
            setErrorMsg("Cannot create " + platform::toUtf8(path));
            return kLogBackupFailed;
        }
        const std::string block(logSize, 'L');
        uint32_t written = 0;
        const bool ok = platform::writeFile(file, block.data(), static_cast<uint32_t>(block.size()), &written);
        platform::closeHandle(file);
        if (!ok || written != block.size()) {
            setErrorMsg("Cannot write " + platform::toUtf8(path));
            return kLogBackupFailed;
        }
        logBytes = logSize;
        if (truncate && truncatesLog)
            setLogTruncated(true);
        return kLogBackedUp;
    }

    // As the real one promises: only "<db>_<ms>.trn" files directly below logRoot, by their time.
    bool cleanupLog(const std::shared_ptr<Application>& application, const std::string& logRoot, int64_t cutOff,
                    int32_t logModel, uint64_t& beginPit) override
    {
        record_.cleanups.push_back({application->getName(), logRoot, cutOff, logModel});
        if (onCleanup)
            onCleanup();
        if (!cleanupFailure.empty()) {
            setErrorMsg(cleanupFailure);
            return false;
        }
        const std::string prefix = application->getName() + "_";
        std::map<uint64_t, std::wstring> expired; // ms -> path
        platform::FindData data;
        platform::HANDLE search = platform::findFirstFileExW(within(logRoot, "*.trn"), data, false);
        if (search != platform::INVALID_HANDLE_VALUE) {
            do {
                const std::string name = platform::toUtf8(data.name);
                if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) || name.size() <= prefix.size() + 4 ||
                    name.compare(0, prefix.size(), prefix) != 0)
                    continue;
                const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
                if (digits.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                const uint64_t ms = std::stoull(digits);
                if (static_cast<int64_t>(ms / 1000) < cutOff)
                    expired[ms] = within(logRoot, name);
            } while (platform::findNextFileW(search, data));
            platform::findClose(search);
        }
        if (logModel >= 2 && !expired.empty()) {
            beginPit = expired.rbegin()->first / 1000;
            expired.erase(std::prev(expired.end()));
        }
        for (const auto& entry : expired) {
            if (!platform::deleteFileW(entry.second)) {
                setErrorMsg("Cannot delete " + platform::toUtf8(entry.second));
                return false;
            }
        }
        return true;
    }

private:
    static std::wstring within(const std::string& folder, const std::string& name)
    {
        std::string path = folder;
        if (!path.empty() && path.back() != '\\')
            path += '\\';
        return platform::fromUtf8(path + name);
    }

    Record& record_;
};

} // namespace sqlserver_testing
