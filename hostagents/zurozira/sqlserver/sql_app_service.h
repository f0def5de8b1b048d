#pragma once
// The SQL Server application service: the application service of SQL Server's writer and of its instances, and
// what the log jobs use of it: a log backup of one database (which truncates its log) and the collection of the
// instances' error logs. Made with the VSS requestor and the job service that owns it; its error message tells why
// a call failed.
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <memory>
#include <string>
#include <vector>

class BaseService;
class ManagedEntity;
class VssRequestor;

class SQLAppService : public AppService {
public:
    // Answers of backupLog.
    static constexpr int kLogBackedUp = 0;
    static constexpr int kLogBackupFailed = 1;

    SQLAppService(VssRequestor* requestor, AppServiceOwner* owner) : AppService(requestor, owner) {}
    ~SQLAppService() override;

    // "SqlServerWriter" or "SqlInstance", exactly.
    bool supportsWriter(const std::string& writerName) override;
    // The files of the applications of SQL Server's writer (its name in any case).
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications, const std::string& volume,
                                                        bool resolve) override;

    // kLogBackedUp, kLogBackupFailed (getErrorMsg says why), or any other value when the database was not backed
    // up and the caller may go on with the next one. A buffer count or transfer size of 0 passes no such option.
    virtual int backupLog(const std::shared_ptr<ManagedEntity>& application, const std::string& userName,
                          const std::string& password, bool truncate, const std::string& target,
                          bool retryAfterFullBackup, bool compress, int bufferCount, int maxTransferSize) = 0;
    // Copies the error log of each instance into the log-gathering folder and appends their paths; 0 or an error
    // code.
    virtual int gatherAppLogs(std::vector<std::string>& files) = 0;

    // The backup components document with the SQL Server components of the applications moved to the server
    // (sql_restore_metadata.cpp).
    virtual std::string modifyBackupMetadata(const std::string& document, const ApplicationList& applications,
                                             const std::string& serverName);

    // The process-wide targets that log backups have gone to, each once, in the order first recorded.
    static void addLogBackupTarget(const std::string& target);
    static std::vector<std::string> getLogBackupTargets();
};

// The server part of the application's full path, as the failover cluster names that instance when this host is a
// node hosting it (sql_restore_metadata.cpp).
std::string getClusterNameForApplication(const std::shared_ptr<Application>& application);

// The agent's SQL Server service. Until this host offers SQL Server, every log backup fails and nothing is gathered.
std::unique_ptr<SQLAppService> createSQLAppService(VssRequestor* requestor, BaseService* owner);
