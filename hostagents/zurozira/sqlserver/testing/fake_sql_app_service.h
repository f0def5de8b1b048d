#pragma once
// A SQL Server service for tests: answers each database's log backup as the test says, records every call with
// its values, and gathers the files the test lists.
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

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
    struct Record {
        std::vector<LogBackup> logBackups;
        int gatherCalls = 0;
    };

    // The record outlives the service, which the service under test owns.
    explicit FakeSqlAppService(Record& record) : SQLAppService(nullptr, nullptr), record_(record) {}

    // A database named here answers its value; every other one kLogBackedUp. A failure sets failureMessage.
    std::map<std::string, int> answers;
    std::string failureMessage = "Log backup of the database failed";
    std::vector<std::string> gatheredFiles;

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

private:
    Record& record_;
};

} // namespace sqlserver_testing
