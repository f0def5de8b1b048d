/*
 * Truncates application logs in two ways: Exchange writers do it themselves on a successful full
 * VSS backup, and SQL Server databases get a log backup aimed at NUL. truncateAppLogs_Impl()
 * discovers the applications, drops databases that a PowerShell report gives as unmounted, runs
 * the snapshot steps, tells the writers the outcome, and goes on to SQL Server only after a
 * completed backup. One application list passes through these steps, so what the report removes is
 * left out of the backup too. Results reach the caller through the return code, the truncated flag
 * and the error message.
 */
#include "hostagents/zurozira/services/vss_truncate_app_logs_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/powershell_command.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/database_option_names.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kTruncationFailed = 5000;

// The system's own software shadow-copy provider.
constexpr GUID kSystemSoftwareProvider = {0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};
constexpr int kBackupContext = 0;

constexpr const char* kLogBackupTarget = "NUL";

// One Database element of the report, as text; a missing status is not "True" and so counts as not
// mounted.
struct DatabaseState {
    std::string name;
    std::string status;
};

bool hasExchangeWriter(const VssTruncateAppLogsService::ApplicationList& applications)
{
    return std::any_of(applications.begin(), applications.end(), [](const std::shared_ptr<ManagedEntity>& app) {
        // An exact comparison, unlike that of the database names further down, which ignores case.
        return app->getType() == VssWriterNames::kExchangeWriter ||
               app->getType() == VssWriterNames::kExchangeReplicaWriter;
    });
}

} // namespace

VssTruncateAppLogsService::VssTruncateAppLogsService(ServiceProvider* provider, SessionContext* session)
    : VssTruncateAppLogsService(provider, session, createVssRequestor(), nullptr)
{}

VssTruncateAppLogsService::VssTruncateAppLogsService(ServiceProvider* provider, SessionContext* session,
                                                     std::unique_ptr<VssRequestor> requestor,
                                                     std::unique_ptr<SQLAppService> sqlService)
    : TruncateAppLogsService(provider, session), requestor_(std::move(requestor)), sqlService_(std::move(sqlService))
{
    // Takes the requestor from the member, since the parameter is empty after the move.
    if (!sqlService_)
        sqlService_ = createSQLAppService(requestor_.get(), this);
}

VssTruncateAppLogsService::~VssTruncateAppLogsService() = default;

int VssTruncateAppLogsService::truncateAppLogs_Impl(ExecutionResult&)
{
    LOG_INFO("Gathering application details for logtruncate");
    ApplicationList applications;
    // Each step runs only when the ones before it succeeded; the writers hear of the outcome in every case.
    bool succeeded = requestor_->discoverApplications(applications, 0, true, false) >= 0;
    if (succeeded) {
        // No backup has been started, so there is none to complete.
        if (applications.empty())
            return 0;
        if (hasExchangeWriter(applications)) {
            if (skipUnmountedDatabases(applications) != 0) {
                LOG_DEBUG("Failed to skip unmounted databases");
                return -1;
            }
            setLogTruncated(1);
        }
        GUID snapshotSetId{};
        // The && chain stops at the first negative answer: if CreateVssSnapshotSet() fails,
        // neither prepareSnapshotSet() nor activateSnapshotSet() is called.
        succeeded = requestor_->initializeComponentsForBackup(applications, kSystemSoftwareProvider, true,
                                                              kBackupContext) >= 0 &&
                    requestor_->CreateVssSnapshotSet(snapshotSetId, false) >= 0 &&
                    requestor_->prepareSnapshotSet() >= 0 && requestor_->activateSnapshotSet() >= 0;
    }
    // Also reached after a failed discovery. The flag passed on must be false after any failed
    // step, since writers may truncate their logs on a backup they are told has succeeded.
    const bool completed = requestor_->completeBackup(succeeded) >= 0;
    if (!succeeded || !completed)
        return kTruncationFailed;
    // SQL Server comes last, so that none of its logs is discarded before the backup has
    // completed.
    return truncateSqlServerLogs(applications) ? 0 : kTruncationFailed;
}

// Removes the databases reported as not mounted from the list. 0 lets the truncation go on, even
// when nothing could be checked: no recorded folder, an old report that could not be removed, or a
// failed script. -1 stops it: the script succeeded but left no usable report.
int VssTruncateAppLogsService::skipUnmountedDatabases(ApplicationList& applications)
{
    std::wstring installDir;
    if (!RegistryExplorer().readRegistryString(InstallationPaths::kRegistryKey, InstallationPaths::kRegistryValue,
                                               installDir) ||
        installDir.empty()) {
        LOG_WARN("VssTruncateAppLogsService::skipUnmountedDatabases - the installation folder is not recorded; no "
                 "database is skipped\n");
        return 0;
    }
    const std::wstring xmlPath = installDir + L"\\tmpdata\\DbInfo.xml";
    const std::wstring logPath = installDir + L"\\tmpdata\\DbInfo.log";
    const std::wstring scriptPath = installDir + L"\\tal_scripts\\Get-DbInfo.ps1";

    // A report left by an earlier job must never pass for this host's state.
    if (!removePath(xmlPath, kRemoveAsFile | kRemoveMissingIsSuccess)) {
        LOG_WARN("VssTruncateAppLogsService::skipUnmountedDatabases - cannot remove the earlier %s; no database is "
                 "skipped\n",
                 wideToUtf8(xmlPath));
        return 0;
    }
    // The quotes keep each path one argument when the installation folder has spaces, as under
    // C:\Program Files.
    const std::wstring command = L"powershell.exe -ExecutionPolicy Bypass -File \"" + scriptPath +
                                 L"\" -XmlFileName \"" + xmlPath + L"\" -LogFileName \"" + logPath + L"\"";
    std::string output;
    if (runPowershellCommand(command, output) != 0) {
        LOG_WARN("VssTruncateAppLogsService::skipUnmountedDatabases - Get-DbInfo.ps1 failed: %s\n", output);
        return 0;
    }

    std::string report;
    // The answer is not looked at: a missing file leaves the text empty, which the next test turns
    // into -1.
    readFileIntoString(xmlPath, report);
    if (report.empty())
        return -1;
    std::unique_ptr<XmlCommand> root(XmlCommand::create(report));
    if (!root || root->name != "Databases")
        return -1;
    std::vector<DatabaseState> databases;
    for (XmlCommand* child = root->firstChild; child; child = child->nextSibling) {
        if (child->name == "Database")
            databases.push_back({child->getAttribute("name"), child->getAttribute("status")});
    }

    for (const DatabaseState& database : databases) {
        // Only "True" counts as mounted.
        if (database.status == "True")
            continue;
        // The whole name must match, so a report on DB10 leaves DB1 in the list. Every application
        // with a matching name goes, whichever writer it belongs to.
        auto skipped =
            std::remove_if(applications.begin(), applications.end(), [&](const std::shared_ptr<ManagedEntity>& app) {
                if (!equalsNoCase(app->getName(), database.name))
                    return false;
                LOG_DEBUG("Skipping the Database Name: %s  Mounted: %s\n", database.name, database.status);
                return true;
            });
        applications.erase(skipped, applications.end());
    }
    return 0;
}

bool VssTruncateAppLogsService::truncateSqlServerLogs(ApplicationList applications)
{
    std::string userName;
    std::string password;
    const std::string options = getOptions();
    getOptionValue(options, DatabaseOptionNames::kUsername, userName);
    getDecryptedOptionValue(options, DatabaseOptionNames::kPassword, password);

    for (const std::shared_ptr<ManagedEntity>& application : applications) {
        if (application->getType() != VssWriterNames::kSqlServerWriter)
            continue;
        // After the password the arguments ask for truncation, the target, and a retry after a
        // full backup, then for no compression and 0 as buffer count and transfer size.
        const int answer =
            sqlService_->backupLog(application, userName, password, true, kLogBackupTarget, true, false, 0, 0);
        if (answer == SQLAppService::kLogBackedUp) {
            sqlService_->addLogBackupTarget(kLogBackupTarget);
            setLogTruncated(1);
        } else if (answer == SQLAppService::kLogBackupFailed) {
            // The first failure ends the loop: later databases are not tried, while a flag set by
            // an earlier success stays set.
            setErrorMsg(sqlService_->getErrorMsg());
            return false;
        }
        // Any other answer: this database was not backed up; the next one may be.
    }
    return true;
}
