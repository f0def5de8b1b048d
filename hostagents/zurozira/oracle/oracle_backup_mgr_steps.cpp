/*
 * Takes an Oracle database through the support check, the preparation, and the freeze and unfreeze
 * around the job's copy. The data movement mode steers the job steps: out of band waits for a
 * running RMAN job before the log sequences are recorded, while in band records them at once and
 * later puts the database in hot backup mode. Steps answer with a code and leave the reason in the
 * manager's error text through fail(). The freeze writes a hot backup record before it begins the
 * mode, so that order and the matching unfreeze must be kept together.
 */
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_hot_backup_record.h"
#include "hostagents/zurozira/oracle/oracle_job_record.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr int32_t kDefaultRmanWaitSeconds = 3600;
constexpr std::chrono::seconds kRmanPollInterval{60};

} // namespace

// Builds a new proxy on every call from the current instance and options. The caller owns it, so
// no proxy is carried from one job step to the next.
std::unique_ptr<RMANProxy> OracleBackupMgr::makeRmanProxy()
{
    return std::make_unique<RMANProxy>(instance_, rmanOptions_);
}

void OracleBackupMgr::readStagingFsType(const std::string& options)
{
    std::string fsType;
    // A missing or empty option leaves the staging type as it was; it is not reset to a default.
    if (OracleUtil::getOptionValue(options, "stagingdiskfstype", fsType) == 0 && !fsType.empty()) {
        LOG_DEBUG("OracleBackupService: staging disk fs type: %s", fsType);
        setStagingFsType(fsType);
    } else {
        LOG_DEBUG("OracleBackupService: no staging disk fs type set");
    }
}

// Hands back the code it was given, so a caller can store the text and leave in one return
// statement.
int32_t OracleBackupMgr::fail(int32_t code, const std::string& text)
{
    setErrorText(text);
    return code;
}

// Runs the same credential check and queries as checkSupport but answers only yes or no. It stores
// no error text and does not look at the open mode, so a MOUNTED database that is not a standby
// can still pass here.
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

// Answers 1 for a supported database, unlike the job steps, where 0 means success; otherwise it
// returns the code of the first check that failed. The caller chooses the code for a database
// without archivelog mode, and `who` only labels the log lines.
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
    // The order of the checks decides which reason is reported: a database in nonarchivelog mode
    // that also has an unsupported version answers with noArchiveLogCode.
    if (!instance_->isArchivelogMode())
        return fail(noArchiveLogCode, "Oracle is running in nonarchivelog mode");
    if (!instance_->isVersionSupported()) {
        std::string version;
        instance_->getVersion(version);
        return fail(kErrorUnsupportedVersion, "Oracle is running with an unsupported version " + version);
    }
    if (equalsNoCase(instance_->getOpenMode(), "MOUNTED") && !instance_->isStandby()) {
        // Standby is written as a fixed FALSE because this branch is entered only when isStandby()
        // is false.
        LOG_DEBUG("%s.isAppSupported: open_mode=%s, standby=%s ", who, instance_->getOpenMode(), "FALSE");
        return fail(kErrorMountedNotStandby, "Oracle is running in MOUNTED state and is not standby");
    }
    return 1;
}

// Three kinds of answer leave here: 0 for a type other than "Oracle", compared with case, 1 for a
// supported database, and an error code from checkSupport. The options are masked before they are
// logged.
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

// Returns 0 once no RMAN job is detected, and otherwise a cancel or timeout code with its text
// already stored. The limit is tested before the query, so RMAN is not queried in the loop once
// the time is used up.
int32_t OracleBackupMgr::waitForRunningRman(RMANProxy& proxy)
{
    constexpr int32_t kCancelled = 5140;
    const int32_t tick = static_cast<int32_t>(kRmanPollInterval.count());
    // A negative timeout means the default of 3600 seconds, which is 60 ticks. Zero is kept as it
    // is: the loop is skipped, and an RMAN job found by the check after it fails the step without
    // any sleep.
    int32_t limit = getOracleWaitTimeout();
    if (limit < 0)
        limit = kDefaultRmanWaitSeconds;
    // The wait counts its own sleeps: the time the queries themselves take is not the job's to wait. Wide enough
    // for the last tick past the largest limit.
    int64_t waited = 0;
    // There may be no current session; the wait then runs without a cancel check.
    SessionContext* session = SessionContext::getCurrent();
    while (waited < limit && proxy.detectRunningRman()) {
        LOG_INFO("OracleBackupMgr.prepareApplications: RMAN job currently is running on target database %s, wait "
                 "for %d seconds",
                 instance_->getName(), tick);
        platform::clock().sleepFor(kRmanPollInterval);
        waited += tick;
        // Without this a long wait_timeout would hold a cancelled job for hours.
        if (session != nullptr && session->isCancelled()) {
            LOG_INFO("OracleBackupMgr.prepareApplications: job cancelled while waiting for a running RMAN job");
            return fail(kCancelled, "Job canceled while waiting for a running RMAN job to complete");
        }
    }
    // RMAN is asked once more after the last sleep, so a job that ended during it does not fail
    // the backup. The value reported is the time slept, not the limit: a limit of 100 sleeps twice
    // and reports 120.
    if (waited >= limit && proxy.detectRunningRman()) {
        LOG_INFO("OracleBackupMgr.prepareApplications: Wait for running Rman job to complete exceeded wait timeout "
                 "value %lld, abort backup.",
                 static_cast<long long>(waited));
        return fail(kErrorRmanWaitTimeout,
                    "Wait for running Rman job to complete exceeded wait timeout value " + std::to_string(waited));
    }
    return 0;
}

// A mode that is neither out of band nor in band does nothing here and returns 0. The
// ExecutionResult is not filled in; the outcome is the returned code.
int32_t OracleBackupMgr::prepareApplications(ExecutionResult&)
{
    const int32_t mode = getDataMovementMode();
    const char* movement = "UNKNOWN";
    if (mode == kModeOutOfBand)
        movement = "OUTOFBAND";
    else if (mode == kModeInBand)
        movement = "INBAND";
    LOG_INFO("OracleBackupMgr.prepareApplications start, DATAMOVEMENT=%s", movement);
    int32_t code = 0;
    if (mode == kModeOutOfBand) {
        const std::unique_ptr<RMANProxy> proxy = makeRmanProxy();
        code = waitForRunningRman(*proxy);
        if (code != 0)
            return code;
        code = recordLogSequences(*proxy, true);
    } else if (mode == kModeInBand) {
        LOG_INFO("OracleBackupMgr.prepareApplications INBAND prepare....");
        const int64_t now = platform::unixSeconds();
        // Seconds become milliseconds, so 1700000000 is stored as 1700000000000. A clock at or
        // before the epoch gives 0 rather than a huge unsigned number.
        metadata_->archiveCompletionTime = now > 0 ? static_cast<uint64_t>(now) * 1000 : 0;
        // The temporary proxy lives until the end of this full statement, so the reference passed
        // stays valid for the whole call.
        code = recordLogSequences(*makeRmanProxy(), false);
    }
    LOG_INFO("OracleBackupMgr.prepareApplications end");
    return code;
}

int32_t OracleBackupMgr::freezeApplications(ExecutionResult&)
{
    LOG_INFO("OracleBackupMgr.freezeApplications: start ");
    if (getDataMovementMode() == kModeInBand) {
        LOG_INFO("OracleBackupMgr.freezeApplications: start for INBAND protected database %s", instance_->getName());
        const std::unique_ptr<RMANProxy> proxy = makeRmanProxy();
        std::string output;
        if (proxy->isInHotBackupMode()) {
            LOG_INFO("OracleBackupMgr.freezeApplications: Instance %s is already in hot backup mode while freezing "
                     "applications. Attempting to end hot backup mode before putting it back in hot backup mode "
                     "again",
                     instance_->getName());
            // This failure keeps the code that endHotBackup returned, whereas a failed record or a
            // failed begin below answers kErrorHotBackup.
            if (const int32_t code = proxy->endHotBackup(output); code != 0) {
                LOG_INFO("OracleBackupMgr.freezeApplications: failed to take instance %s out of hot backup mode with "
                         "%s ",
                         instance_->getName(), output);
                return fail(code, "Failed to end hot backup mode: " + output);
            }
        }
        // Written first: an agent that dies before the unfreeze leaves it for its next start to end the mode.
        if (!OracleHotBackupRecord::save(*instance_))
            return fail(kErrorHotBackup, "Failed to put database in hot backup mode: could not record it for the "
                                         "agent's restart");
        // When this fails, the record written above stays. The in-band branch of
        // cleanupPostSnapshot removes it if the database is then not in hot backup mode, or once
        // it has ended the mode.
        if (proxy->beginHotBackup(output) != 0) {
            LOG_INFO("BackupService.Oracle: failed to put instance %s to hot backup mode with %s ",
                     instance_->getName(), output);
            return fail(kErrorHotBackup, "Failed to put database in hot backup mode: " + output);
        }
    } else {
        LOG_INFO("OracleBackupMgr.freezeApplications: NOOP for OOB protected database %s", instance_->getName());
    }
    LOG_INFO("OracleBackupMgr.freezeApplications: end ");
    return 0;
}

int32_t OracleBackupMgr::unfreezeApplications(ExecutionResult&)
{
    LOG_INFO("OracleBackupMgr.unfreezeApplications: start ");
    if (getDataMovementMode() == kModeInBand) {
        // A failure returns before the stored credentials are removed; cleanupPostSnapshot removes
        // the same two entries and also tries again to end hot backup mode.
        if (const int32_t code = unfreezeInBand(); code != 0)
            return code;
    } else {
        LOG_INFO("OracleBackupMgr.unfreezeApplications: NOOP for OOB protected database %s", instance_->getName());
    }
    OracleJobRecord::removeCredentials(instance_->getName(), "dp");
    OracleJobRecord::removeCredentials(instance_->getName(), "cp");
    LOG_INFO("OracleBackupMgr.unfreezeApplications: end ");
    return 0;
}
