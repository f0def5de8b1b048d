#include "hostagents/platform/clock.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_backup_identity.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t kDefaultChannels = 2;
constexpr int32_t kDefaultRmanWaitSeconds = 3600;
constexpr std::chrono::seconds kRmanPollInterval{60};
constexpr const char* kNotInThisBuild = "out-of-band Oracle database copies are not available in this build";

std::string mgrOption(const std::string& options, const std::string& key)
{
    std::string value;
    OracleUtil::getOptionValue(options, key, value);
    return value;
}

bool mgrOptionIsTrue(const std::string& options, const std::string& key)
{
    return equalsNoCase(mgrOption(options, key), "true");
}

// A whole decimal number that fits in 32 bits; otherwise (WARN naming the option) the fallback.
int32_t mgrIntegerOption(const std::string& options, const std::string& key, int32_t fallback)
{
    const std::string text = mgrOption(options, key);
    if (text.empty())
        return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        LOG_WARN("OracleBackupMgr.init: option %s '%s' is not a number; %d is used", key, text, fallback);
        return fallback;
    }
    return static_cast<int32_t>(value);
}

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

int32_t OracleBackupMgr::createRmanOptions(const std::string& name, const std::string& options)
{
    std::string logPath = OracleUtil::getRmanLogPath(name);
    const std::string logFolder = mgrOption(options, "rmanloglocation");
    if (!logFolder.empty() && OracleUtil::fileExists(logFolder))
        logPath = logFolder + "\\" + name + "_rman.log";

    std::shared_ptr<CatalogDBInfo> catalog;
    const std::string catalogDb = mgrOption(options, "catalogdb");
    if (!catalogDb.empty())
        catalog = std::make_shared<CatalogDBInfo>(catalogDb, mgrOption(options, "cataloguser"),
                                                  OracleUtil::decodeValue(mgrOption(options, "catalogpassword")));

    setStagingMountPoint(mgrOption(options, "stagingdiskmountpoint"));
    auto rman = std::make_shared<RmanBackupOptions>(mgrIntegerOption(options, "numberofchannels", kDefaultChannels),
                                                    getStagingMountPoint(), name + "_", logPath, catalog);
    if (const std::string value = mgrOption(options, "restorevalidate"); !value.empty())
        rman->restoreValidate = value;
    if (const std::string value = mgrOption(options, "skipinaccessiblelogs"); !value.empty())
        rman->skipInaccessibleLogs = value;
    rman->quorlinLogBackup = mgrOption(options, "quorlintype") == "log";
    rman->doNotUncatalog = mgrOption(options, "donotuncatalog") == "true";
    rman->wallet = mgrOption(options, "wallet");
    rman->logPurgeRetention = mgrOption(options, "logpurgeretention");
    rman->logPurgeRetentionNum = mgrOption(options, "logpurgeretentionnum");
    rman->crosscheckArchivelog = mgrOption(options, "crosscheckarchivelog") == "true";
    rman->crosscheckBackupOfArchivelog = mgrOption(options, "crosscheckbackupofarchivelog") == "true";
    rman->crosscheckBackupOfArchivelogDaily = mgrOption(options, "crosscheckbackupofarchivelogdaily") == "true";
    rman->filesPerSet = mgrIntegerOption(options, "filesperset", 0);
    rman->archiveChannelCount = mgrIntegerOption(options, "numberofarchivechannels", kDefaultChannels);
    rmanOptions_ = std::move(rman);

    auto metadata = std::make_shared<OracleBackupMetadata>();
    metadata->setSid(name);
    metadata->instanceName = instance_->getInstanceName();
    metadata->rmanTag = rmanOptions_->tag;
    metadata->setRmanLogLocation(rmanOptions_->rmanLogPath);
    metadata->setCatalog(rmanOptions_->catalog);
    std::string user;
    std::string password;
    instance_->getCredentials(user, password);
    metadata->setUserName(user);
    metadata_ = std::move(metadata);
    return 0;
}

int32_t OracleBackupMgr::init(const std::string& name, const std::string& options)
{
    if (const int32_t code = createRmanOptions(name, options); code != 0)
        return code;
    setOptions(options);
    setFlagB(false);
    setIntegerC(0);
    // The database manager answers -1 for a missing size option, which is no failure; a positive code is.
    if (const int32_t code = setStagingdiskSize(options); code > 0)
        return code;
    setForceOOB(mgrOptionIsTrue(options, "forceoob"));
    setAsmCompatibility(mgrOption(options, "asmcompatibility"));
    if (mgrOptionIsTrue(options, "oraclechildbackup")) {
        instance_->childBackup = true;
        metadata_->childBackup = true;
    }
    return 0;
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

int32_t OracleBackupMgr::identifyBackupTargets(ExecutionResult&, ConfigFileTable)
{
    LOG_INFO("OracleBackupMgr.identifyBackupTargets: no staging volume for database %s in this build; it is "
             "backed up in band",
             instance_->getName());
    return 0;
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

int32_t OracleBackupMgr::syncStagingVolumes(ExecutionResult&)
{
    if (getDataMovementMode() == kModeOutOfBand)
        return fail(kErrorUnsupportedCommand, kNotInThisBuild);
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

int32_t OracleBackupMgr::cleanupPostSnapshot(ExecutionResult&)
{
    if (getDataMovementMode() == kModeOutOfBand)
        return fail(kErrorUnsupportedCommand, kNotInThisBuild);
    return 0;
}

int32_t OracleBackupMgr::getBackupConfigFiles_Impl(ExecutionResult&, ConfigFileTable& files)
{
    if (!metadata_)
        return fail(kErrorProtect, "Oracle backup metadata is missing");
    const std::string name = getRmanTag() + "_rman.conf";
    if (files.count(name) != 0)
        return 0;
    recordDatabaseIdentity(*instance_, *metadata_);
    std::string text;
    metadata_->toXml(text);
    FILE* stream = platform::temporaryFileStream();
    if (!stream)
        return fail(kErrorProtect, "Failed to create " + name);
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
        std::fclose(stream);
        return fail(kErrorProtect, "Failed to write " + name);
    }
    std::rewind(stream);
    files.emplace(name, stream);
    return 0;
}
