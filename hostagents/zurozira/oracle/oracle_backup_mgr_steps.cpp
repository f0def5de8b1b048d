#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr int32_t kDefaultRmanWaitSeconds = 3600;
constexpr std::chrono::seconds kRmanPollInterval{60};
constexpr const char* kNotInThisBuild = "out-of-band Oracle database copies are not available in this build";

} // namespace

std::unique_ptr<RMANProxy> OracleBackupMgr::makeRmanProxy()
{
    return std::make_unique<RMANProxy>(instance_, rmanOptions_);
}

void OracleBackupMgr::readStagingFsType(const std::string& options)
{
    std::string fsType;
    if (OracleUtil::getOptionValue(options, "stagingdiskfstype", fsType) == 0 && !fsType.empty()) {
        LOG_DEBUG("OracleBackupService: staging disk fs type: %s", fsType);
        setStagingFsType(fsType);
    } else {
        LOG_DEBUG("OracleBackupService: no staging disk fs type set");
    }
}

int32_t OracleBackupMgr::fail(int32_t code, const std::string& text)
{
    setErrorText(text);
    return code;
}

bool OracleBackupMgr::revalidateInstance()
{
    std::string output;
    if (!instance_->validateCredentials(output))
        return false;
    instance_->processLogMode();
    instance_->queryProductProperties();
    instance_->processOpenMode();
    instance_->processASM();
    return instance_->isVersionSupported() && instance_->isArchivelogMode();
}

int32_t OracleBackupMgr::checkSupport(const char* who, int32_t noArchiveLogCode)
{
    std::string output;
    if (!instance_->validateCredentials(output)) {
        LOG_DEBUG("%s.isAppSupported: failed to validate credential, %s", who, output);
        return fail(kErrorCredentials, output);
    }
    instance_->processLogMode();
    instance_->queryProductProperties();
    instance_->processOpenMode();
    instance_->processASM();
    if (!instance_->isArchivelogMode())
        return fail(noArchiveLogCode, "Oracle is running in nonarchivelog mode");
    if (!instance_->isVersionSupported()) {
        std::string version;
        instance_->getVersion(version);
        return fail(kErrorUnsupportedVersion, "Oracle is running with an unsupported version " + version);
    }
    if (equalsNoCase(instance_->getOpenMode(), "MOUNTED") && !instance_->isStandby()) {
        LOG_DEBUG("%s.isAppSupported: open_mode=%s, standby=%s ", who, instance_->getOpenMode(), "FALSE");
        return fail(kErrorMountedNotStandby, "Oracle is running in MOUNTED state and is not standby");
    }
    return 1;
}

int32_t OracleBackupMgr::isAppSupported(const std::string& name, const std::string& type, const std::string& options)
{
    LOG_INFO("OracleBackupMgr: check application supportability of %s with options %s ", name,
             maskRequestForLog(options));
    if (type != "Oracle") {
        LOG_INFO("OracleBackupMgr.isAppSupported: %s is not supported.", type);
        return 0;
    }
    return checkSupport("OracleBackupMgr", kErrorNoArchiveLogDb);
}

int32_t OracleBackupMgr::prepareApplications(ExecutionResult&)
{
    int32_t timeout = getOracleWaitTimeout();
    if (timeout < 0)
        timeout = kDefaultRmanWaitSeconds;
    const std::unique_ptr<RMANProxy> proxy = makeRmanProxy();
    // The wait counts its own sleeps: the time the queries themselves take is not the job's to wait.
    std::chrono::milliseconds waited{0};
    const std::chrono::milliseconds limit = std::chrono::seconds(timeout);
    while (proxy->detectRunningRman()) {
        if (waited >= limit) {
            LOG_INFO("OracleBackupMgr.prepareApplications: Wait for running Rman job to complete exceeded wait "
                     "timeout value %d, abort backup.",
                     timeout);
            return fail(kErrorRmanWaitTimeout,
                        "Wait for running Rman job to complete exceeded wait timeout value " + std::to_string(timeout));
        }
        const std::chrono::milliseconds pause = std::min<std::chrono::milliseconds>(limit - waited, kRmanPollInterval);
        platform::clock().sleepFor(pause);
        waited += pause;
    }
    return 0;
}

int32_t OracleBackupMgr::freezeApplications(ExecutionResult&)
{
    if (getDataMovementMode() != kModeInBand) {
        LOG_INFO("OracleBackupMgr.freezeApplications: NOOP for OOB protected database %s", instance_->getName());
        return 0;
    }
    const std::unique_ptr<RMANProxy> proxy = makeRmanProxy();
    std::string output;
    if (proxy->isInHotBackupMode()) {
        LOG_INFO("OracleBackupMgr.freezeApplications: Instance %s is already in hot backup mode while freezing "
                 "applications. Attempting to end hot backup mode before putting it back in hot backup mode again",
                 instance_->getName());
        if (const int32_t code = proxy->endHotBackup(output); code != 0)
            return fail(code, "Failed to end hot backup mode: " + output);
    }
    if (proxy->beginHotBackup(output) != 0)
        return fail(kErrorHotBackup, "Failed to put database in hot backup mode: " + output);
    return 0;
}

int32_t OracleBackupMgr::unfreezeApplications(ExecutionResult&)
{
    if (getDataMovementMode() != kModeInBand)
        return 0;
    const std::unique_ptr<RMANProxy> proxy = makeRmanProxy();
    if (!proxy->isInHotBackupMode())
        return 0;
    std::string output;
    if (const int32_t code = proxy->endHotBackup(output); code != 0)
        return fail(code, "Failed to end hot backup mode: " + output);
    return 0;
}
