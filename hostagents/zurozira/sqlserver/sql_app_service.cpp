#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include "hostagents/zurozira/sqlserver/unavailable_sql_app_service.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex targetsLock;

std::vector<std::string>& logBackupTargets()
{
    static std::vector<std::string> targets;
    return targets;
}

} // namespace

SQLAppService::~SQLAppService() = default;

bool SQLAppService::supportsWriter(const std::string& writerName)
{
    return writerName == VssWriterNames::kSqlServerWriter || writerName == kSqlInstance;
}

std::vector<std::string> SQLAppService::getFileListForApplications(const ApplicationList& applications,
                                                                   const std::string& volume, bool resolve)
{
    return fileListOf(applications, volume, resolve,
                      [](const std::string& type) { return equalsNoCase(type, VssWriterNames::kSqlServerWriter); });
}

// Every truncation records its target again; kept once each, so the list stays as long as the set of targets
// however many jobs the agent runs.
void SQLAppService::addLogBackupTarget(const std::string& target)
{
    std::lock_guard<std::mutex> hold(targetsLock);
    auto& targets = logBackupTargets();
    if (std::find(targets.begin(), targets.end(), target) == targets.end())
        targets.push_back(target);
}

std::vector<std::string> SQLAppService::getLogBackupTargets()
{
    std::lock_guard<std::mutex> hold(targetsLock);
    return logBackupTargets();
}

std::unique_ptr<SQLAppService> createSQLAppService(VssRequestor* requestor, BaseService*)
{
    return std::make_unique<UnavailableSqlAppService>(requestor);
}
