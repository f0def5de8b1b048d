// The manager's start: the database must run and be reachable with the application's credentials before the RMAN
// options and the backup metadata of the job are built from the options.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_hot_backup_recovery.h"
#include "hostagents/zurozira/oracle/oracle_job_record.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

// Used for the datafile channels and the archive channels alike.
constexpr int32_t kInitDefaultChannels = 2;

// The lookup's result is dropped and callers test the text instead, so an absent option and an
// empty one are treated alike.
std::string initOption(const std::string& options, const std::string& key)
{
    std::string value;
    OracleUtil::getOptionValue(options, key, value);
    return value;
}

// Tells an absent option from one given with an empty value, which counts as present.
bool initOptionPresent(const std::string& options, const std::string& key)
{
    std::string value;
    return OracleUtil::getOptionValue(options, key, value) == 0;
}

// A whole decimal number that fits in 32 bits; otherwise (WARN naming the option) the fallback.
int32_t initIntegerOption(const std::string& options, const std::string& key, int32_t fallback)
{
    const std::string text = initOption(options, key);
    if (text.empty())
        return fallback;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The end must be the terminator, so "4x" and a text without digits both fall back. The range
    // comparison matters where long is wider than 32 bits; where it is not, ERANGE catches the
    // overflow.
    if (*end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        LOG_WARN("OracleBackupMgr.init: option %s '%s' is not a number; %d is used", key, text, fallback);
        return fallback;
    }
    return static_cast<int32_t>(value);
}

bool isExistingFolder(const std::string& path)
{
    platform::FileStatus status;
    return !path.empty() && platform::files().getStatus(path, status, true) && status.isDirectory;
}

// Which discovery failure the validation output tells of.
int32_t discoveryFailureCode(const std::string& output)
{
    // The first match wins, so the order decides when the output names several errors: with both
    // ORA-01031 and ORA-12541 the answer is 5555, not 5566. An output with none of the three gives
    // the general 5564.
    if (output.find("ORA-01031") != std::string::npos)
        return OracleBackupMgr::kErrorInsufficientPrivileges;
    if (output.find("ORA-01017") != std::string::npos)
        return OracleBackupMgr::kErrorCredentials;
    if (output.find("ORA-12541") != std::string::npos)
        return OracleBackupMgr::kErrorListenerDown;
    return OracleBackupMgr::kErrorProtect;
}

} // namespace

int32_t OracleBackupMgr::createRmanOptions(const std::string& name, const std::string& options)
{
    // The option may name a file or a folder. For "db1" an existing folder "D:\logs" becomes
    // "D:\logs\db1_rman.log"; a path that is no existing folder is taken as the log file itself.
    std::string logPath = initOption(options, "rmanloglocation");
    if (logPath.empty())
        logPath = OracleUtil::getRmanLogPath(name);
    else if (isExistingFolder(logPath))
        logPath += "\\" + name + "_rman.log";

    // A catalog needs its database, its owner and the password: with one missing RMAN would run against no catalog
    // while the job believes it has one.
    std::shared_ptr<CatalogDBInfo> catalog;
    if (initOptionPresent(options, "catalogdb") && initOptionPresent(options, "cataloguser") &&
        initOptionPresent(options, "catalogpassword"))
        catalog = std::make_shared<CatalogDBInfo>(initOption(options, "catalogdb"), initOption(options, "cataloguser"),
                                                  OracleUtil::decodeValue(initOption(options, "catalogpassword")));
    else
        catalog = std::make_shared<CatalogDBInfo>();

    // Must come before the options are built, since they read the mount point back from the
    // manager. Without the option, a mount point set earlier through setStagingMountPoint stays in
    // use.
    if (const std::string mountPoint = initOption(options, "stagingdiskmountpoint"); !mountPoint.empty())
        setStagingMountPoint(mountPoint);
    auto rman =
        std::make_shared<RmanBackupOptions>(initIntegerOption(options, "numberofchannels", kInitDefaultChannels),
                                            getStagingMountPoint(), std::string(), logPath, catalog);
    // An empty text would overwrite the default that RmanBackupOptions brings along, so only a
    // given value is taken.
    if (const std::string value = initOption(options, "restorevalidate"); !value.empty())
        rman->restoreValidate = value;
    if (const std::string value = initOption(options, "skipinaccessiblelogs"); !value.empty())
        rman->skipInaccessibleLogs = value;
    // This and the "true" comparisons below are exact: "Log" or "TRUE" counts as not set.
    rman->quorlinLogBackup = initOption(options, "quorlintype") == "log";
    rman->doNotUncatalog = initOption(options, "donotuncatalog") == "true";
    rman->wallet = initOption(options, "wallet");
    rman->crosscheckBackupOfArchivelogDaily = initOption(options, "crosscheckbackupofarchivelogdaily") == "true";
    rman->filesPerSet = initIntegerOption(options, "filesperset", 0);
    rman->archiveChannelCount = initIntegerOption(options, "numberofarchivechannels", kInitDefaultChannels);
    // The finished object replaces the earlier options in one step. Its tag is not settled yet;
    // takeOptions sets it next.
    rmanOptions_ = std::move(rman);
    return 0;
}

int32_t OracleBackupMgr::readPreviousRmanTag(const std::string& path, std::string& tag)
{
    std::string text;
    // The result can be ignored: when no text was read, load changes nothing and the fresh record
    // answers with its empty tag.
    OracleUtil::readFile(path, text);
    OracleBackupMetadata previous;
    previous.load(text);
    tag = previous.rmanTag;
    return 0;
}

int32_t OracleBackupMgr::init(const std::string& name, const std::string& options)
{
    LOG_INFO("OracleBackupMgr.init initializing OracleBackupMgr for instance %s", name);
    // The start-up is still ending the hot-backup mode a job of an earlier run left: it would end this job's mode
    // and remove its credential files.
    if (OracleHotBackupRecovery::isPending(name)) {
        LOG_WARN("OracleBackupMgr.init %s: the hot-backup mode a job of an earlier run left is still being ended",
                 name);
        return fail(kErrorProtect, "The hot-backup mode of " + name +
                                       " that a job of an earlier run left is still being ended; try again later");
    }
    // The credentials are read before the instance is made because its constructor takes them; the
    // same values serve the check and the credential file below.
    std::string user;
    std::string password;
    OracleUtil::getCredentials(options, user, password);
    // An instance handed to the constructor is kept, and only the options applied below change it
    // here.
    if (!instance_)
        instance_ = std::make_shared<OracleInstance>(name, user, password, OracleUtil::getUserRole(options),
                                                     OracleUtil::getNamedListener(options));
    applyOracleOptions(*instance_, options);

    // The service is looked up under the application's name first, then under the instance's own
    // name, as a cluster database "orcl" may run here as "orcl1". The second lookup is skipped
    // when that name is empty or the same.
    if (!OracleUtil::isOracleServiceRunning(name, name)) {
        const std::string instanceName = instance_->getInstanceName();
        if (instanceName.empty() || instanceName == name || !OracleUtil::isOracleServiceRunning(name, instanceName)) {
            LOG_INFO("OracleBackupMgr.init database %s is not running", name);
            return fail(kErrorDatabaseOffline, "Found offline Application, make sure application is online.");
        }
    }
    // With OS authentication neither value is needed; otherwise one empty value is enough to
    // refuse. This and the returns above use plain fail, because this run has not stored a
    // credential file yet.
    if (!instance_->osAuthentication && (user.empty() || password.empty())) {
        LOG_INFO("OracleBackupMgr.init DB authentication missing username or password %s ", name);
        return fail(kErrorMissingPassword, "Talvoro Connector: Missing password in authentication command");
    }

    // From here on a failure has to go through forgetCredentials, or the stored password would
    // outlive the failed start.
    OracleJobRecord::storeCredentials(password, name, "dp");
    if (const std::string service = OracleUtil::getNodeServiceName(options); !service.empty())
        instance_->setServiceName(service);
    if (const std::string service = initOption(options, "archivetnsservice"); !service.empty())
        instance_->archiveTnsService = service;
    if (const std::string primary = initOption(options, "primarynodeservicename"); !primary.empty())
        instance_->primaryNodeServiceName = primary;

    // The service names are set before this call so that discovery works on the completed
    // instance. takeOptions also relies on its results, such as the incarnation, the standby state
    // and the parameter file.
    if (instance_->processAll() != 0) {
        const std::string output = instance_->getLastError();
        return forgetCredentials(name, discoveryFailureCode(output), output);
    }
    return takeOptions(name, options);
}

int32_t OracleBackupMgr::forgetCredentials(const std::string& name, int32_t code, const std::string& text)
{
    // Nothing cleans up after a manager that did not start: its failure takes the files with it.
    OracleJobRecord::removeCredentials(name, "dp");
    // Both callers fail before this run stores a "cp" file, so this clears one that was there
    // already.
    OracleJobRecord::removeCredentials(name, "cp");
    return fail(code, text);
}

int32_t OracleBackupMgr::takeOptions(const std::string& name, const std::string& options)
{
    std::string user;
    std::string password;
    OracleUtil::getCredentials(options, user, password);
    // Has to run first: everything below dereferences rmanOptions_, which is null in a new
    // manager.
    createRmanOptions(name, options);
    // The database manager answers -1 for a missing size option, which is no failure; a positive code is.
    if (const int32_t code = setStagingdiskSize(options); code > 0)
        return forgetCredentials(name, code, getErrorText());
    setOptions(options);

    std::string tag;
    // The path is relative, so the file is looked for in the process's working directory.
    readPreviousRmanTag("config_rman.conf", tag);
    // Without an earlier tag the backup starts with the name and an underscore, "db1_" for "db1".
    rmanOptions_->tag = tag.empty() ? name + "_" : tag;

    auto metadata = std::make_shared<OracleBackupMetadata>();
    metadata->setSid(name);
    metadata->instanceName = instance_->getInstanceName();
    metadata->isRac = instance_->isClustered;
    // The clock's count is split into whole seconds and the rest: 1700000000123456 microseconds
    // become 1700000000 seconds and 123456 microseconds.
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(platform::clock().now().time_since_epoch()).count();
    metadata->setStartTime(
        OracleBackupTime{static_cast<uint64_t>(now / 1000000), static_cast<uint64_t>(now % 1000000)});
    metadata->setUserName(user);
    metadata->password = password;
    // Copied by value, so a later change of the tag in the RMAN options does not reach the
    // metadata by itself.
    metadata->rmanTag = rmanOptions_->tag;
    metadata->setRmanLogLocation(rmanOptions_->rmanLogPath);
    metadata->incarnation = instance_->incarnation;
    metadata->setSpfilePath(instance_->getSpfile());
    metadata->isAsmInstance = instance_->isAsmInstance;
    metadata->useOmf = instance_->useOmf;
    // For a database that is not a standby the primary's name stays empty.
    if (instance_->isStandby())
        metadata->setPrimarySid(instance_->getPrimaryName());
    if (rmanOptions_->hasCatalog()) {
        // The metadata gets a catalog record of its own instead of sharing the one in the RMAN
        // options, so a change to one does not show in the other.
        metadata->setCatalog(std::make_shared<CatalogDBInfo>(
            rmanOptions_->getCatalogDb(), rmanOptions_->getCatalogUser(), rmanOptions_->getCatalogPassword()));
        OracleJobRecord::storeCredentials(rmanOptions_->getCatalogPassword(), name, "cp");
    }
    // Published only once it is filled; the lines below go through the member.
    metadata_ = std::move(metadata);

    // Case is ignored for this option, unlike the exact "true" tests below. The metadata and the
    // instance both carry the flag and have to agree.
    if (equalsNoCase(initOption(options, "oraclechildbackup"), "true")) {
        LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr for child backup");
        metadata_->childBackup = true;
        instance_->childBackup = true;
    }

    // A manager that is initialised again must not keep the ASM state of its last run. For an ASM
    // instance unfreezeInBand later turns the in-band flag and the ASM destination on.
    setAsmInbandUnfrozen(false);
    setDiskgroupTarget(false);
    rmanOptions_->asmDestination = false;
    metadata_->useAsm = false;

    // This and the single-disk option can only switch their flag on; any other value leaves what
    // the setters stored before.
    if (initOption(options, "forceoobbackup") == "true") {
        LOG_INFO("OracleBackupMgr.init with forceoob forceOOB_ is set");
        setForceOOB(true);
    }
    if (initOption(options, "oobsingledisk") == "true") {
        LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr for using single staging disk");
        setSingleStagingDisk(true);
    }
    // The purge, crosscheck and backup-time values go into the options object created above, so
    // without the option its own default holds and nothing carries over from an earlier init.
    if (const std::string value = initOption(options, "logpurgeretention"); !value.empty()) {
        LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr logpurgeretention %s", value);
        rmanOptions_->logPurgeRetention = value;
    }
    if (const std::string value = initOption(options, "logpurgeretentionnum"); !value.empty()) {
        LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr logpurgeretention %s", value);
        rmanOptions_->logPurgeRetentionNum = value;
    }
    if (initOption(options, "crosscheckarchivelog") == "true") {
        LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr crosscheckarchivelog to TRUE");
        rmanOptions_->crosscheckArchivelog = true;
    }
    if (initOption(options, "crosscheckbackupofarchivelog") == "true") {
        LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr crosscheckbackupofarchive to TRUE");
        rmanOptions_->crosscheckBackupOfArchivelog = true;
    }
    if (const std::string value = initOption(options, "archivebackuptime"); !value.empty()) {
        LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr notbackeduptime %s", value);
        rmanOptions_->archiveBackupTime = value;
    }
    // Kept in the manager rather than in the RMAN options, so without the option an earlier value
    // stays.
    if (const std::string value = initOption(options, "asmcompatibility"); !value.empty()) {
        LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr asmcompatibility %s", value);
        setAsmCompatibility(value);
    }
    LOG_INFO("OracleBackupMgr.init initialized OracleBackupMgr for instance %s", name);
    return 0;
}
