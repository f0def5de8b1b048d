// The preparation for restore: an in-band restore in place stops the databases and their diskgroups before the
// appliance writes the image back under them; every other job reads its multi-step and ASM flags and checks that
// each image has a target database that is not running here already.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kPrepareStep = "OracleRestoreService::prepareApplicationsForRestore_Impl";
constexpr int kDatabaseRunning = 5711;
constexpr int kMetadataNotLoaded = 5995;
constexpr int kMissingTargetName = 5309;

} // namespace

int OracleRestoreService::prepareApplicationsForRestore_Impl(ExecutionResult&)
{
    if (!hasOracleApplications_)
        return 0;
    LOG_INFO("RestoreService.Oracle: prepare application for restore \n");
    if (getOperationType() == kOperationRestoreInPlace && getDataMovementMode() == kInBand)
        return prepareInBandRestore();

    bool endOfMultiRestore = false;
    readRestoreInitFlags(endOfMultiRestore);
    const NameValueCollection provisioning = getProvisioningOptions();
    if (provisioning.getCount() == 0 && !asmSwitch_ && !asmRebalance_)
        return 0;
    if (images_.empty()) {
        LOG_WARN("RestoreService.Oracle: loadOperationOptions failed to load backup metadata info and causing oracle "
                 "object intialization failure\n");
        return kMetadataNotLoaded;
    }
    LOG_INFO("RestoreService.Oracle: RESTOREOPTIONS,=%s\n", maskOptionList(getRestoreOptions()));
    std::string recoveryTime;
    getOptionValue(getRestoreOptions(), "recoverytime", recoveryTime);
    if (asmSwitch_)
        LOG_INFO("RestoreService.Oracle:Switch= %s\n", "yes");
    if (asmRebalance_)
        LOG_INFO("RestoreService.Oracle: Rebalance = %s\n", "yes");
    if (asmSwitch_ || asmRebalance_) {
        // The ASM road checks its targets itself.
        LOG_INFO("RestoreService.Oracle:xSID=%s\n", getSID());
        return 0;
    }

    for (const OracleRestoreImage& image : images_) {
        const std::string target = cloneSidOf(image, provisioning);
        if (target.empty()) {
            LOG_WARN("RestoreService.Oracle: prepareApplicationsForRestore_Impl missing database name\n");
            return kMissingTargetName;
        }
        if (getOperationType() != kOperationMount)
            continue;
        // Running or stopped, a database of that name that is not the job's own clone is another's.
        if (isTakenByAnother(image, target)) {
            LOG_WARN("RestoreService.Oracle: prepareApplicationsForRestore_Impl AppMount instance %s already exists\n",
                     target);
            return kTargetExists;
        }
        LOG_INFO("RestoreService.Oracle: prepareApplicationsForRestore_Impl multiRestore=%s\n",
                 multiRestore_ ? "TRUE" : "FALSE");
        if (multipleApplications_)
            LOG_WARN("RestoreService.Oracle: prepareApplicationsForRestore_Impl AppMount found running %s with "
                     "consistency group\n",
                     target);
        if (recoveryTime.empty() && endOfMultiRestore)
            LOG_WARN("RestoreService.Oracle: prepareApplicationsForRestore_Impl AppMount skip check instance %s at log "
                     "phase without applying log\n",
                     target);
    }
    LOG_INFO("RestoreService.Oracle: prepare application for restore completed \n");
    return 0;
}

int OracleRestoreService::prepareInBandRestore()
{
    LOG_INFO("%s: prepare application for INBAND restore \n", kPrepareStep);
    // The image is written back onto the database's own disks: a database left open there would read and write
    // blocks while they change under it, so each one is shut down and found stopped before any diskgroup stops.
    LOG_INFO("%s stoping database for restore\n", kPrepareStep);
    std::vector<std::shared_ptr<OracleInstance>> databases;
    for (const std::shared_ptr<Application>& application : restoreTargets()) {
        if (auto instance = std::dynamic_pointer_cast<OracleInstance>(application))
            databases.push_back(instance);
    }
    // Without an image the request's own names tell which databases use the diskgroups: they are shut down all
    // the same, logged on by the operating system as the restore's scripts are.
    if (databases.empty()) {
        for (const std::string& name : requestedDatabases_)
            databases.push_back(std::make_shared<OracleInstance>(name));
    }
    for (const std::shared_ptr<OracleInstance>& instance : databases) {
        LOG_INFO("%s stopping database %s\n", kPrepareStep, instance->getName());
        instance->processEnv();
        if (!instance->shutdownImmediate()) {
            const std::string text = "database " + instance->getName() + " is still running after shutdown immediate";
            LOG_ERROR("%s: %s\n", kPrepareStep, text);
            setErrorMsg(text);
            return kDatabaseRunning;
        }
    }
    for (const std::string& diskgroup : diskgroups_)
        stopDiskgroup(diskgroup);
    return 0;
}

void OracleRestoreService::stopDiskgroup(const std::string& diskgroup)
{
    if (!ASMInstance::isAsmName(diskgroup)) {
        LOG_WARN("%s: refusing to stop the diskgroup '%s': not an ASM name\n", kPrepareStep, diskgroup);
        return;
    }
    const int32_t status = ASMInstance::instance()->stopDiskgroup(diskgroup, "");
    LOG_INFO("%s: stop of diskgroup %s: %d\n", kPrepareStep, diskgroup, status);
}
