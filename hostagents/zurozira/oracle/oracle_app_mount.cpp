// The app-aware mount of Oracle images: each mapped image becomes a database clone on this host. The step also
// carries the ASM switch of a database image, a migration request that needs nothing here, and a mount without
// provisioning options that only records where a log image is mounted. A database image and its log image may
// come in two jobs of one multi-step mount: the first leaves its mount point in the process-wide pending table,
// the last pairs both and clones the database with the logs applied up to the recovery point.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/common/date_time_text.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_clone_record.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <functional>

namespace {

constexpr const char* kMountStep = "OracleRestoreService::mountMappedApplications_Impl";
constexpr size_t kLongestSid = 30;
constexpr const char* kPlaceholderVersion =
    "Oracle Database 11g Enterprise Edition Release 11.2.0.1.0 - 64bit Production";
constexpr const char* kPlaceholderLogMode = "ARCHIVELOG";

constexpr int kMissingOsUser = 5307;
constexpr int kMissingTargetSid = 5309;
constexpr int kMissingOracleHome = 5310;
constexpr int kOracleHomeMissing = 5311;
constexpr int kSidTooLong = 5479;
constexpr int kTnsAdminMissing = 5538;
constexpr int kTnsNamesMissing = 5539;
constexpr int kDiagnosticDestMissing = 5991;

// The restore-init request, or null when it is missing, not XML or has another root.
std::unique_ptr<XmlCommand> restoreInitOf(const std::string& text)
{
    std::unique_ptr<XmlCommand> root(XmlCommand::create(text));
    if (!root || root->name != "restore-init")
        return nullptr;
    return root;
}

// Every backupHost of every hostObjectMetadata of the request.
void eachBackupHostOf(XmlCommand& root, const std::function<void(XmlCommand&)>& visit)
{
    for (XmlCommand* metadata = root.firstChild; metadata; metadata = metadata->nextSibling) {
        if (metadata->name != "hostObjectMetadata")
            continue;
        for (XmlCommand* host = metadata->firstChild; host; host = host->nextSibling)
            if (host->name == "backupHost")
                visit(*host);
    }
}

// A name for a log line, its control characters shown as \xNN.
std::string printableName(const std::string& name)
{
    std::string shown;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// A log image's mount point names the job's places up to and including its last "_".
std::string upToLastUnderscore(const std::string& mountPoint, bool wholeWithoutOne)
{
    const size_t cut = mountPoint.rfind('_');
    if (cut == std::string::npos)
        return wholeWithoutOne ? mountPoint : std::string();
    return mountPoint.substr(0, cut + 1);
}

bool isDatabaseMountType(const std::string& mountType) { return mountType.empty() || equalsNoCase(mountType, "db"); }

} // namespace

std::string OracleRestoreService::cloneSidOf(const OracleRestoreImage& image,
                                             const NameValueCollection& provisioning) const
{
    std::string sid;
    getSidFromFile(image.sid, sid);
    if (sid.empty())
        sid = provisioning.getCollection(image.sid).getValue("databasesid", "");
    return sid;
}

bool OracleRestoreService::isSidTaken(const std::string& targetSid)
{
    return OracleUtil::isOracleServiceRegistered(targetSid) || OracleCloneRecord::isRecorded(targetSid);
}

bool OracleRestoreService::isTakenByAnother(const OracleRestoreImage& image, const std::string& targetSid) const
{
    return !image.mounted && isSidTaken(targetSid);
}

int OracleRestoreService::mountMappedApplications_Impl(ExecutionResult&, const std::vector<DiskMapDetails>&,
                                                       MountedApplicationMap& mountedApplications, bool)
{
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl.start\n");
    if (!hasOracleApplications_)
        return 0;
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl.restoreType %d\n", getOperationType());
    if (getOperationType() != kOperationMount)
        return 0;
    if (asmSwitch_) {
        LOG_INFO("%s Switch Operation: ....\n", kMountStep);
        if (equalsNoCase(getMountType(), "db"))
            return switchAsmDiskgroupOnMount();
    }
    if (asmRebalance_) {
        LOG_INFO("%s Rebalance Operation: ....\n", kMountStep);
        return 0;
    }
    const NameValueCollection provisioning = getProvisioningOptions();
    if (provisioning.getCount() == 0) {
        mountWithoutProvisioning();
        return 0;
    }

    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl.start\n");
    std::vector<std::unique_ptr<PendingEntryGuard>> stored;
    for (const OracleRestoreImage& image : images_) {
        const int code = mountImage(image, provisioning, mountedApplications, stored);
        if (code != 0)
            return code;
    }
    for (const std::unique_ptr<PendingEntryGuard>& entry : stored)
        entry->keep();

    if (getLogModel() > 1) {
        const std::string replayed = provisioning.getValue("rrecovery", "");
        LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl setlogreplayed = %s, lsg=%d\n", replayed,
                 getLogModel());
        setLogReplayed(equalsNoCase(replayed, "true"));
    }
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl.complete, %d\n", 0);
    return 0;
}

void OracleRestoreService::cleanupAfterFailedStep()
{
    std::lock_guard<std::mutex> hold(appMountLock);
    cleanupMountedApplications();
}

void OracleRestoreService::mountWithoutProvisioning()
{
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl no provistion option, NO-OP for APP MOUNT\n");
    if (images_.empty()) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl no image loaded: no mount point recorded\n");
        return;
    }
    const std::string sid = images_.front().sid;
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl no provistion option, process for Restore, sid=%s\n",
             sid);
    gatherRestoredMountpoints();
    const bool logMount = equalsNoCase(getMountType(), "log");
    for (const std::string& mountPoint : restoredMountPoints_) {
        pendingMountPoints.erase(sid);
        if (logMount) {
            LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl multirestore.Notend logMount %s\n",
                     mountPoint);
            pendingMountPoints.put(sid, mountPoint);
        }
        LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl !multirestore.end mount %s\n", mountPoint);
    }
}

int OracleRestoreService::mountImage(const OracleRestoreImage& image, const NameValueCollection& provisioning,
                                     MountedApplicationMap& mountedApplications,
                                     std::vector<std::unique_ptr<PendingEntryGuard>>& stored)
{
    OracleAppMountImage settled;
    const int code = settleCloneSettings(image, provisioning, settled);
    if (code != 0)
        return code;
    readMountOptions(settled, stored);
    placeMountPoints(settled, stored);
    if (multiRestore_ && !multiRestoreEnd_) {
        registerPlaceholderClone(settled, mountedApplications);
        return 0;
    }
    if (multiRestore_ && multiRestoreEnd_ && isTakenByAnother(image, settled.targetSid)) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl AppMount instance %s already exists\n",
                 settled.targetSid);
        cleanupAfterFailedStep();
        return kTargetExists;
    }
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl restore from sid %s\n",
             settled.sourceApplication ? settled.sourceApplication->getName() : std::string());
    pairWithEarlierStep(settled);
    return cloneImage(settled, mountedApplications);
}

int OracleRestoreService::settleCloneSettings(const OracleRestoreImage& image, const NameValueCollection& provisioning,
                                              OracleAppMountImage& settled)
{
    const auto fail = [this](int code) {
        cleanupAfterFailedStep();
        return code;
    };
    const NameValueCollection options = provisioning.getCollection(image.sid);
    settled.sourceSid = image.sid;
    settled.targetSid = cloneSidOf(image, provisioning);
    if (settled.targetSid.empty()) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl missing database name\n");
        return fail(kMissingTargetSid);
    }
    if (settled.targetSid.size() > kLongestSid) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl database name is longer than 30 characters\n");
        return fail(kSidTooLong);
    }
    // The SID goes into file names, the clone script's command line and the teardown: anything but an Oracle name
    // (a SID map saved with CR line ends gives "CLONE1\r") is refused before it reaches them.
    if (!OracleUtil::isOracleName(settled.targetSid)) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl database name '%s' is not an Oracle name\n",
                 printableName(settled.targetSid));
        return fail(kMissingTargetSid);
    }
    settled.oracleHome = options.getValue("orahome", "");
    if (settled.oracleHome.empty()) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl missing ORACLE_HOME\n");
        return fail(kMissingOracleHome);
    }
    if (!OracleUtil::fileExists(settled.oracleHome)) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl ORACLE_HOME provided does not exist, %s\n",
                 settled.oracleHome);
        return fail(kOracleHomeMissing);
    }
    settled.osUser = options.getValue("username", "");
    if (settled.osUser.empty()) {
        LOG_WARN("RestoreService.Oracle: prepareApplicationsForMount_Impl missing Oracle OS username\n");
        return fail(kMissingOsUser);
    }
    const std::string& separator = OracleUtil::pathSeparator();
    settled.tnsAdminFolder = options.getValue("tnsadmindir", "");
    if (settled.tnsAdminFolder.empty())
        settled.tnsAdminFolder = settled.oracleHome + separator + "network" + separator + "admin";
    if (!OracleUtil::fileExists(settled.tnsAdminFolder))
        return fail(kTnsAdminMissing);
    if (!OracleUtil::fileExists(settled.tnsAdminFolder + separator + "tnsnames.ora"))
        return fail(kTnsNamesMissing);
    settled.noTnsUpdate = equalsNoCase(options.getValue("notnsupdate", ""), "true");
    const std::string diagnosticDest = provisioning.getValue("diagnostic_dest", "");
    if (!diagnosticDest.empty() && equalsNoCase(getMountType(), "db") && !OracleUtil::fileExists(diagnosticDest))
        return fail(kDiagnosticDestMissing);
    settled.standalone = equalsNoCase(options.getValue("standalone", ""), "true");
    settled.useExistingOrapw = equalsNoCase(provisioning.getValue("useexistingorapw", ""), "true");
    settled.environment = options.getAll();
    // A stopped instance is as much another's as a running one: the clone script would fail on it, and the clean-up
    // after that would tear it down.
    if (isTakenByAnother(image, settled.targetSid)) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl AppMount instance %s already exists\n",
                 settled.targetSid);
        return fail(kTargetExists);
    }
    for (const std::shared_ptr<Application>& application : restoreTargets()) {
        LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl application type-get restore from %s\n",
                 application->getType());
        if (application->getName() == image.sid) {
            settled.sourceApplication = std::dynamic_pointer_cast<OracleInstance>(application);
            break;
        }
    }
    return 0;
}

void OracleRestoreService::readMountOptions(OracleAppMountImage& settled,
                                            std::vector<std::unique_ptr<PendingEntryGuard>>& stored)
{
    const std::string restoreOptions = getRestoreOptions();
    LOG_INFO("RestoreService.Oracle: RESTOREOPTIONS,=%s\n", maskOptionList(restoreOptions));
    getOptionValue(restoreOptions, "recoverytime", settled.recoveryTime);
    std::string recoveryStart;
    getOptionValue(restoreOptions, "imagerecoverystart", recoveryStart);
    LOG_INFO("RestoreService.Oracle: RECOVERYTIME=%s\n", settled.recoveryTime);
    LOG_INFO("RestoreService.Oracle: IMAGERECOVERYSTARTTIME=%s\n", recoveryStart.substr(0, recoveryStart.rfind('.')));

    std::unique_ptr<XmlCommand> root = restoreInitOf(getBackupMetadata());
    if (root) {
        const std::string operation = root->getAttribute("mountoptype");
        settled.restoreOperation = equalsNoCase(operation, "restore");
        if (equalsNoCase(root->getAttribute("remount"), "true"))
            setRemount(true);
        LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl mount-op-type=%s\n", operation);
        std::string policyOptions;
        if (root->lookupAttribute("policyoptions", policyOptions)) {
            getOptionValue(policyOptions, "quorlintype", settled.mountType);
            LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl mount-type=%s\n", settled.mountType);
            std::string childBackup;
            getOptionValue(policyOptions, "oraclechildbackup", childBackup);
            settled.fromChildBackup = equalsNoCase(childBackup, "true");
            LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl fromchildbackup=%s\n", childBackup);
        }
    }
    // The log image of a child backup tells the last step that its logs give the recovery point: the entry's
    // presence is what counts.
    if (root && !getRemount() && settled.fromChildBackup && equalsNoCase(settled.mountType, "log")) {
        eachBackupHostOf(*root, [&](XmlCommand&) {
            LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl logConsistencyTime=%s\n", std::string());
            stored.push_back(std::make_unique<PendingEntryGuard>(pendingConsistencyTimes, settled.targetSid, ""));
        });
    }
    if (isDatabaseMountType(settled.mountType) && processImageConsistencyTime() != 0)
        LOG_WARN("%s, failed to get Image consistency time\n", kMountStep);
}

void OracleRestoreService::placeMountPoints(OracleAppMountImage& settled,
                                            std::vector<std::unique_ptr<PendingEntryGuard>>& stored)
{
    gatherRestoredMountpoints();
    std::vector<std::string> mountPoints;
    getRestoredMountpoints(settled.sourceSid, mountPoints);
    const bool logMount = equalsNoCase(settled.mountType, "log");
    for (const std::string& mountPoint : mountPoints) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl restore mnt %s\n", mountPoint);
        if (!multiRestore_ || multiRestoreEnd_) {
            settled.databaseMount = mountPoint;
            LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl multirestore.end mount %s\n", mountPoint);
            continue;
        }
        pendingMountPoints.erase(settled.targetSid);
        const std::string kept = logMount ? upToLastUnderscore(mountPoint, true) : mountPoint;
        if (logMount)
            LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl multirestore.Notend logMount %s\n", kept);
        else
            LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl multirestore.Notend dbMount %s\n", kept);
        stored.push_back(std::make_unique<PendingEntryGuard>(pendingMountPoints, settled.targetSid, kept));
        LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl !multirestore.end mount %s\n", mountPoint);
    }
    LOG_INFO("RestoreService.Oracle: multiRestore. %s, multiRestoreEnd. %s, multiOpName. %s\n",
             multiRestore_ ? "true" : "false", multiRestoreEnd_ ? "true" : "false", getMultiRestoreOpName());
}

void OracleRestoreService::registerPlaceholderClone(const OracleAppMountImage& settled,
                                                    MountedApplicationMap& mountedApplications)
{
    LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl database mount, clone when log mount is ready\n");
    auto placeholder = std::make_shared<OracleInstance>(settled.targetSid);
    placeholder->setVersion(kPlaceholderVersion);
    placeholder->setLogMode(kPlaceholderLogMode);
    std::shared_ptr<OracleInstance> source;
    bool found = false;
    for (const std::shared_ptr<Application>& application : restoreTargets()) {
        LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl.application type-waiting for log %s, app-name "
                 "%s\n",
                 application->getType(), application->getName());
        if (!found && application->getName() == settled.sourceSid) {
            found = true;
            source = std::dynamic_pointer_cast<OracleInstance>(application);
        }
    }
    mountedApplications[placeholder] = source;
}

void OracleRestoreService::pairWithEarlierStep(OracleAppMountImage& settled)
{
    std::string stored;
    if (multiRestoreEnd_ && pendingMountPoints.take(settled.targetSid, stored)) {
        LOG_INFO("RestoreService.Oracle: getDBMP: mountMappedApplications_Impl mounttype = %s\n", settled.mountType);
        if (isDatabaseMountType(settled.mountType)) {
            settled.archiveLogMount = stored;
        } else {
            settled.archiveLogMount = upToLastUnderscore(settled.databaseMount, false);
            settled.databaseMount = stored;
        }
        LOG_INFO("RestoreService.Oracle: getDBMP: mountMappedApplications_Impl archivemount = %s\n",
                 settled.archiveLogMount);
        LOG_INFO("RestoreService.Oracle: getDBMP: mountMappedApplications_Impl dbMount = %s\n", settled.databaseMount);
    }

    settled.hasRecoveryPoint = !settled.recoveryTime.empty();
    if (multiRestoreEnd_ && !getRemount() && settled.fromChildBackup && settled.recoveryTime.empty()) {
        // The sequences are the backed-up database's: filed under its name, which the clone's may differ from.
        LogSeqList sequences = getLogSequences(settled.sourceSid);
        if (sequences.empty())
            sequences = getLogSequences(settled.targetSid);
        if (!sequences.empty()) {
            settled.recoveryTime = std::to_string(sequences.front()->endPIT * 1000);
            settled.hasRecoveryPoint = true;
        }
        std::string consistencyTime;
        if (settled.recoveryTime.empty() && pendingConsistencyTimes.take(settled.targetSid, consistencyTime)) {
            setLogConsistencyTime(consistencyTime);
            settled.recoveryTime = consistencyTime;
            settled.hasRecoveryPoint = true;
        }
    }
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl logConsistencyTime=%s\n", logConsistencyTime_);
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl dbMP= %s\n", settled.databaseMount);
    if (settled.hasRecoveryPoint) {
        getBackupHostTimeZone(settled.timeZone, settled.daylightSaving);
        LOG_INFO("RestoreService.Oracle: hasLog: mountMappedApplications_Impl dbMP= %s\n", settled.databaseMount);
        LOG_INFO("RestoreService.Oracle: hasLog: mountMappedApplications_Impl archMP= %s\n", settled.archiveLogMount);
    } else {
        LOG_INFO("RestoreService.Oracle: hasNoLog: mountMappedApplications_Impl dbMP=%s\n", settled.databaseMount);
    }
}

int OracleRestoreService::processImageConsistencyTime()
{
    static constexpr const char* kMethod = "OracleRestoreService::processImageConsistencyTime";
    const std::string request = getBackupMetadata();
    if (request.empty())
        return 1;
    std::string point;
    std::unique_ptr<XmlCommand> root(XmlCommand::create(request));
    if (root) {
        eachBackupHostOf(*root, [&](XmlCommand& host) {
            point = host.getAttribute("consistencyPoint");
            LOG_INFO("%s imageBeginTime=%s\n", kMethod, point);
        });
    }
    if (point.empty()) {
        LOG_WARN("%s failed to get imageBeginTime\n", kMethod);
        return 1;
    }
    uint64_t seconds = 0;
    if (!parseDateTime(point, "", "", seconds)) {
        LOG_WARN("%s failed to convert imageBeginTime=%s to time_t\n", kMethod, point);
        return 1;
    }
    return 0;
}
