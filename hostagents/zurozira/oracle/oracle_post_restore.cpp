// After the live volumes came back: an in-band restore in place restarts the diskgroups the preparation stopped
// and finds, for every database, the archive-log mount that the log step of the job left.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/session/request_masking.h"

namespace {

constexpr const char* kPostRestoreStep = "OracleRestoreService::processApplicationsPostRestore_Impl";
constexpr int kPostRestoreMissingOsUser = 5037;
constexpr int kNoArchiveLogMount = 1134;

} // namespace

// Only an in-place, in-band restore does real work here; an out-of-band one, or another operation,
// logs and returns 0. The in-band path returns 5037 without an OS user and 1134 when a database
// has no archive-log mount to use.
int OracleRestoreService::processApplicationsPostRestore_Impl(ExecutionResult&)
{
    if (!hasOracleApplications_)
        return 0;
    LOG_INFO("RestoreService.Oracle: process application post restore \n");
    const bool inPlace = getOperationType() == kOperationRestoreInPlace;
    if (inPlace && getDataMovementMode() == kOutOfBand) {
        LOG_INFO("RestoreService.Oracle: initialize restore targets %s \n",
                 "Oracle Restore operation OUTOFBAND, post restore");
    } else if (inPlace && getDataMovementMode() == kInBand) {
        LOG_INFO("RestoreService.Oracle: initialize restore targets %s \n",
                 "Oracle Restore operation INBAND, post restore");
        // The restart comes before the user name check, so a job without an OS user still has its
        // diskgroups started.
        for (const std::string& diskgroup : diskgroups_)
            ASMInstance::instance()->startDiskgroup(diskgroup, "");
        const std::string restoreOptions = getRestoreOptions();
        LOG_INFO("RestoreService.Oracle: RESTOREOPTIONS,=%s\n", maskOptionList(restoreOptions));
        std::string osUser;
        // An option that is present but empty counts as missing.
        if (!getOptionValue(restoreOptions, "username", osUser) || osUser.empty()) {
            LOG_INFO("RestoreService.Oracle: Oracle OS user is not provided\n");
            return kPostRestoreMissingOsUser;
        }
        gatherRestoredMountpoints();
        LOG_INFO("%s restore %d INBAND databases\n", kPostRestoreStep, static_cast<int>(restoreTargets().size()));
        // One log mount serves the databases after it: the log step records it for the first database only.
        std::string archiveMount;
        for (const std::shared_ptr<Application>& application : restoreTargets()) {
            LOG_INFO("%s restore INBAND database %s\n", kPostRestoreStep, application->getName());
            // A target that is not an OracleInstance skips this setup but still needs a log mount
            // below.
            if (auto instance = std::dynamic_pointer_cast<OracleInstance>(application)) {
                instance->processEnv();
                instance->setDbTimeZone(dbTimeZone_);
            }
            std::string pending;
            // take removes the entry, so a second run of this step would not find it again. With
            // entries for A only and targets A, B, database B goes on with A's mount; an entry of
            // B's own would replace it for B and those after it.
            if (pendingMountPoints.take(application->getName(), pending)) {
                archiveMount = pending;
                LOG_INFO("%s, Inband archivelog mount: %s\n", kPostRestoreStep, archiveMount);
            }
            // Order matters: if the first target has no entry, the step ends with 1134 even when a
            // later one has.
            if (archiveMount.empty()) {
                LOG_WARN("%s failed to get archivelog mountpoint for %s, can not recover INBAND database\n",
                         kPostRestoreStep, application->getName());
                return kNoArchiveLogMount;
            }
        }
        return 0;
    }
    LOG_INFO("RestoreService.Oracle: process application post restore completed \n");
    return 0;
}
