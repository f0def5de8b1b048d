#pragma once
// The SQL Server service of a host without SQL Server: a log backup fails with a message and nothing is gathered,
// so that no job reports a truncation that never happened.
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

class UnavailableSqlAppService : public SQLAppService {
public:
    explicit UnavailableSqlAppService(VssRequestor* requestor) : SQLAppService(requestor, nullptr) {}

    int backupLog(const std::shared_ptr<ManagedEntity>& application, const std::string& userName,
                  const std::string& password, bool truncate, const std::string& target, bool retryAfterFullBackup,
                  bool compress, int bufferCount, int maxTransferSize) override;
    // -1 with the list unchanged.
    int gatherAppLogs(std::vector<std::string>& files) override;
};
