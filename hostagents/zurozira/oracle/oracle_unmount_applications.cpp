// The unmount of what an app-aware mount brought up, before the job unmaps the volumes: the ASM migration that
// moves the image's diskgroup onto the customer's devices and watches the rebalance until ASM has let go of the
// image's disks; the clean-up after a failed mount; and, in an unmount job, the diskgroup's switch lock and the
// teardown script of every mounted database.
//
// The rebalance watch sleeps on the service's thread in ticks of the platform clock: a job's cancel ends it at the
// next tick, and neither wait lasts longer than a day.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/asm_sql_text.h"
#include "hostagents/zurozira/oracle/oracle_asm_rebalance_service.h"
#include "hostagents/zurozira/oracle/oracle_clone_record.h"
#include "hostagents/zurozira/oracle/oracle_clone_teardown.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kUnmountStep = "OracleRestoreService::unmountMappedApplications_Impl";

constexpr int kMissingCloneSid = 5309;
constexpr int kMissingCloneOsUser = 5307;
constexpr int kMissingCloneHome = 5310;
constexpr int kCloneHomeInvalid = 5311;
constexpr int kCloneTnsAdminInvalid = 5538;
constexpr int kCloneTnsNamesMissing = 5539;
constexpr int kJobCancelled = 5140;
constexpr int kTeardownFailed = 5242;

constexpr int kFirstRebalanceWait = 120;
constexpr int kRebalancePollWait = 300;
constexpr int kLongestRebalanceWatch = 24 * 60 * 60;
constexpr int kRebalanceTick = 10;

// Sleeps the seconds on the platform clock a tick at a time: false as soon as the job is cancelled.
bool rebalanceWait(const SessionContext* session, int seconds)
{
    const auto cancelled = [session] { return session && session->isCancelled(); };
    for (int waited = 0; waited < seconds; waited += kRebalanceTick) {
        if (cancelled())
            return false;
        platform::sleepMs(int64_t{std::min(kRebalanceTick, seconds - waited)} * 1000);
    }
    return !cancelled();
}

int rebalanceCancelled()
{
    LOG_WARN("OracleRestoreService.ASM.Rebalance: the job was cancelled while the rebalance was watched\n");
    return kJobCancelled;
}

int rebalanceWatchEnded()
{
    LOG_INFO("OracleRestoreService.ASM.Rebalance completed\n");
    return 0;
}

// The disks as the disk check takes them: each a SQL literal, separated by ",".
std::string quotedDiskList(const std::vector<std::string>& disks)
{
    std::string list;
    for (const std::string& disk : disks)
        list += (list.empty() ? "" : ",") + asm_sql::literal(disk);
    return list;
}

// A job's provisioning options hold an entry at the top level or for one of its images.
bool holdsProvisioning(const NameValueCollection& provisioning, const std::vector<OracleRestoreImage>& images)
{
    if (provisioning.getCount() != 0)
        return true;
    return std::any_of(images.begin(), images.end(), [&](const OracleRestoreImage& image) {
        return provisioning.getCollection(image.sid).getCount() != 0;
    });
}

// No clone of the image's database is on the record (and the record is believed), while a mount of this host left
// the image mounted: a mount that failed before its clone was made, or whose clone is gone.
bool mountLeftNoClone(const OracleRestoreImage& image, const std::string& imageName)
{
    bool believed = true;
    if (!OracleCloneRecord::clonesOf(image.sid, imageName, believed).empty() || !believed)
        return false;
    // Only an image that a mount of this host left mounted: an unmount of an image nobody mounted names a database
    // of its own choosing, which is refused as any other.
    OsdepVdsManager* disks = getVdsManager();
    return disks != nullptr && isPlainName(imageName) && disks->imageMounts(imageName) != ImageMounts::None;
}

} // namespace

std::string OracleRestoreService::getDiskgroupNameFromImage() const
{
    const std::string request = getBackupMetadata();
    std::unique_ptr<XmlCommand> root(request.empty() ? nullptr : XmlCommand::create(request));
    XmlCommand* applications = nullptr;
    for (XmlCommand* child = root ? root->firstChild : nullptr; child && !applications; child = child->nextSibling)
        if (child->name == "applications")
            applications = child;
    std::string diskgroup;
    if (!applications)
        return diskgroup;
    for (XmlCommand* child = applications->firstChild; child; child = child->nextSibling) {
        LOG_INFO("RestoreService.Oracle: getDiskgroupNameFromImage= %s\n", child->name);
        if (child->name != "app")
            continue;
        for (XmlCommand* vol = child->firstChild; vol; vol = vol->nextSibling) {
            if (vol->name != "vol")
                continue;
            LOG_INFO("RestoreService.Oracle: getDiskgroupNameFromImage= %s\n", vol->name);
            if (vol->lookupAttribute("mountedvgname", diskgroup))
                LOG_INFO("RestoreService.Oracle: getDiskgroupNameFromImage=%s\n", diskgroup);
        }
    }
    return diskgroup;
}

int OracleRestoreService::unmountMappedApplications_Impl(ExecutionResult&)
{
    if (!hasOracleApplications_)
        return 0;
    if (asmRebalance_) {
        LOG_INFO("%s Rebalance Operation ....\n", kUnmountStep);
        initializeASMService("rebalance");
        if (equalsNoCase(getMountType(), "db"))
            return rebalanceOnUnmount();
    }

    const std::string mountType = getMountType();
    const bool databaseMount = equalsNoCase(mountType, "db");
    const int32_t operation = getOperationType();
    const NameValueCollection provisioning = getProvisioningOptions();
    if (operation == kOperationMount) {
        if (holdsProvisioning(provisioning, images_) && (mountType.empty() || databaseMount)) {
            LOG_INFO("%s: Cleaning up applications post mount failure\n", kUnmountStep);
            cleanupAfterFailedStep();
        }
        return 0;
    }
    if (operation != kOperationUnmount) {
        LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl check operation type, NO-OP for APP UNMOUNT "
                 "%d\n",
                 operation);
        return 0;
    }

    if (databaseMount) {
        LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl check operation mouttype %s\n", "db");
        const std::string diskgroup = getDiskgroupNameFromImage();
        if (!diskgroup.empty()) {
            LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl check and remove switch lock if exists\n");
            ASMInstance::deleteSwitchLock(diskgroup);
        }
    }
    LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl mount-type=%s\n", mountType);
    if (!mountType.empty() && !databaseMount)
        return 0;

    LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl restoreInit-- %s\n",
             maskRequestForLog(getBackupMetadata()));
    if (!holdsProvisioning(provisioning, images_)) {
        const int recorded = refuseRecordedClone();
        if (recorded != 0)
            return recorded;
        LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl no provistion option, NO-OP for APP UNMOUNT\n");
        return 0;
    }
    // Every image's clone is checked before any is torn down: a request naming a database that no mount of its
    // image made (the image's own source, another job's clone) takes nothing down. An image whose mount made no
    // clone at all (a mount that failed before its clone, left mounted for this unmount) has nothing to tear down:
    // what that mount left, its volumes, goes all the same.
    std::vector<const OracleRestoreImage*> clonedImages;
    for (const OracleRestoreImage& image : images_) {
        if (mountLeftNoClone(image, getImageName())) {
            LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl the mount of %s (%s) made no clone; "
                     "nothing to tear down\n",
                     getImageName(), image.sid);
            continue;
        }
        const int own = checkOwnClone(image, provisioning);
        if (own != 0)
            return own;
        clonedImages.push_back(&image);
    }
    for (const OracleRestoreImage* image : clonedImages) {
        const int tornDown = tearDownImage(*image, provisioning);
        if (tornDown != 0)
            return tornDown;
    }
    LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl.complete\n");
    return 0;
}

int OracleRestoreService::refuseRecordedClone()
{
    const std::string imageName = getImageName();
    std::lock_guard<std::mutex> hold(appMountLock);
    for (const OracleRestoreImage& image : images_) {
        bool believed = true;
        std::vector<std::string> clones = OracleCloneRecord::clonesOf(image.sid, imageName, believed);
        // A line whose clone has nothing left on this host holds nothing on the image's volumes.
        clones.erase(std::remove_if(clones.begin(), clones.end(),
                                    [](const std::string& clone) {
                                        if (!OracleCloneTeardown::nothingLeftOf(clone))
                                            return false;
                                        LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl nothing of "
                                                 "the recorded clone %s is left on this host: it is forgotten\n",
                                                 clone);
                                        OracleCloneRecord::forget(clone);
                                        return true;
                                    }),
                     clones.end());
        if (clones.empty() && believed)
            continue;
        // The teardown needs the clone's Oracle home and settings, which only the mount's options give: the clone
        // would otherwise go on running on a volume taken away under it.
        const std::string reason =
            believed ? "the clone " + clones.front() + " that a mount of this image made is recorded"
                     : "the record of the clones is not the agent's alone: a clone of " + image.sid + " may run on it";
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl %s; without provisioning options it cannot be "
                 "torn down, the image stays mounted\n",
                 reason);
        setErrorMsg("The unmount names no provisioning options to tear a clone down with, but " + reason +
                    "; the image stays mounted");
        return kTeardownFailed;
    }
    return 0;
}

int OracleRestoreService::checkOwnClone(const OracleRestoreImage& image, const NameValueCollection& provisioning)
{
    const std::string cloneSid = cloneSidOf(image, provisioning);
    const std::string imageName = getImageName();
    // A missing or malformed SID is refused with its own code by the teardown's checks.
    if (cloneSid.empty() || !OracleUtil::isOracleName(cloneSid) ||
        OracleCloneRecord::isCloneOf(cloneSid, image.sid, imageName))
        return 0;
    LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl %s is not a clone that a mount of %s (%s) made: "
             "not torn down\n",
             cloneSid, imageName, image.sid);
    setErrorMsg("The database " + cloneSid + " is not a clone that a mount of this image made; it was not torn down");
    return kTeardownFailed;
}

int OracleRestoreService::tearDownImage(const OracleRestoreImage& image, const NameValueCollection& provisioning)
{
    const NameValueCollection options = provisioning.getCollection(image.sid);
    const std::string cloneSid = cloneSidOf(image, provisioning);
    LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl: sid=%s\n", cloneSid);
    if (cloneSid.empty()) {
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl missing database name\n");
        return kMissingCloneSid;
    }
    // The SID and the home reach a batch interpreter's command line: the same checks as at the mount.
    if (!OracleUtil::isOracleName(cloneSid)) {
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl database name of %s is not an Oracle name\n",
                 image.sid);
        return kMissingCloneSid;
    }
    const std::string osUser = options.getValue("username", "");
    LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl: username=%s\n", osUser);
    if (osUser.empty()) {
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl missing Oracle OS username\n");
        return kMissingCloneOsUser;
    }
    const std::string oracleHome = options.getValue("orahome", "");
    LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl: orahome=%s\n", oracleHome);
    if (oracleHome.empty()) {
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl missing ORACLE_HOME\n");
        return kMissingCloneHome;
    }
    if (oracleHome.find('"') != std::string::npos) {
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl ORACLE_HOME holds a double quote\n");
        return kCloneHomeInvalid;
    }
    if (!OracleUtil::fileExists(oracleHome)) {
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl ORACLE_HOME provided does not exist\n");
        return kCloneHomeInvalid;
    }
    const std::string& separator = OracleUtil::pathSeparator();
    std::string tnsAdmin = options.getValue("tnsadmindir", "");
    if (tnsAdmin.empty())
        tnsAdmin = oracleHome + separator + "network" + separator + "admin";
    if (!OracleUtil::fileExists(tnsAdmin)) {
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl TNSADMIN directory %s is invalid\n", tnsAdmin);
        return kCloneTnsAdminInvalid;
    }
    if (!OracleUtil::fileExists(tnsAdmin + separator + "tnsnames.ora")) {
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl no tnsnames.ora under %s\n", tnsAdmin);
        return kCloneTnsNamesMissing;
    }
    const bool noTnsUpdate = equalsNoCase(options.getValue("notnsupdate", ""), "true");
    const bool existingOrapw = equalsNoCase(provisioning.getValue("useexistingorapw", ""), "true");

    bool restoreOperation = false;
    std::unique_ptr<XmlCommand> root(XmlCommand::create(getBackupMetadata()));
    std::string unmountType;
    if (root && root->name == "restore-init" && root->lookupAttribute("unmountoptype", unmountType)) {
        LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl unmount-op-type=%s\n", unmountType);
        restoreOperation = equalsNoCase(unmountType, "restore");
    }

    std::lock_guard<std::mutex> hold(appMountLock);
    // An option of the image's own wins over each of these.
    std::map<std::string, std::string> environment = options.getAll();
    environment.emplace("isrestore", restoreOperation ? "true" : "false");
    if (noTnsUpdate)
        environment.emplace("notnsupdate", "true");
    environment.emplace("useexistingorapw", existingOrapw ? "true" : "false");
    std::string output;
    if (OracleCloneTeardown::run(cloneSid, oracleHome, environment, output) != 0) {
        std::string reason = getErrorMsg(cloneSid);
        if (reason.empty())
            reason = trimOutput(output);
        // A teardown that found nothing to take down (an earlier one did, and the agent ended before the record
        // forgot the clone; or the clone script made nothing) leaves the unmount free to go on.
        if (OracleCloneTeardown::nothingLeftOf(cloneSid)) {
            LOG_INFO("RestoreService.Oracle: unmountMappedApplications_Impl the teardown of %s failed (%s), and nothing "
                     "of the clone is left on this host: it is forgotten\n",
                     cloneSid, reason);
            OracleCloneRecord::forget(cloneSid);
            return 0;
        }
        // The clone may still run on the image's volumes: the unmount must not go on as if it were gone.
        LOG_WARN("RestoreService.Oracle: unmountMappedApplications_Impl the teardown of %s failed: %s\n", cloneSid,
                 reason);
        setErrorMsg("The teardown of the clone " + cloneSid + " failed" + (reason.empty() ? "" : ": " + reason));
        return kTeardownFailed;
    }
    OracleCloneRecord::forget(cloneSid);
    return 0;
}

int32_t OracleRestoreService::checkRebalanceOperations(const std::shared_ptr<ASMRebalanceStatus>& status,
                                                       const std::string& diskgroup)
{
    return ASMInstance::instance()->checkRebalanceStatus(status, diskgroup);
}

int32_t OracleRestoreService::checkRebalanceDisks(const std::string& diskgroup, const std::string& disks,
                                                  bool firstRun)
{
    return ASMInstance::instance()->checkStatusOfASMDisks(diskgroup, disks, firstRun);
}

int OracleRestoreService::rebalanceOnUnmount()
{
    if (!rebalanceService_)
        return rebalanceWatchEnded();
    const std::string diskgroup = rebalanceService_->getDiskgroup();
    ASMInstance* asmInstance = ASMInstance::instance();
    std::vector<std::string> disks;
    std::string diskList;
    if (asmInstance->getASMDisks(diskgroup, disks, "") == 0)
        diskList = quotedDiskList(disks);

    const int started = rebalanceService_->startASMRebalance();
    if (started != 0) {
        LOG_WARN("OracleRestoreService.ASM.Rebalance failed\n");
        return started;
    }

    auto status = std::make_shared<ASMRebalanceStatus>();
    checkRebalanceOperations(status, diskgroup);
    LOG_INFO("OracleRestoreService.ASM.Rebalance: initial run of check rebalance, operation on going=%d\n",
             status->count);
    if (!rebalanceWait(getSession(), kFirstRebalanceWait))
        return rebalanceCancelled();
    for (int watched = 0; status->count > 0; watched += kRebalancePollWait) {
        checkRebalanceOperations(status, diskgroup);
        LOG_INFO("OracleRestoreService.ASM.Rebalance: checking rebalance status, %d operation on going\n",
                 status->count);
        if (status->count <= 0)
            break;
        // ASM still moving data after a day is not waited for any longer; the disks it holds are not given up.
        if (watched >= kLongestRebalanceWatch) {
            LOG_WARN("OracleRestoreService.ASM.Rebalance: %d rebalance operations still running after %d seconds\n",
                     status->count, watched);
            LOG_WARN("OracleRestoreService.ASM.Rebalance: unknown state\n");
            return rebalanceWatchEnded();
        }
        if (!rebalanceWait(getSession(), kRebalancePollWait))
            return rebalanceCancelled();
    }

    LOG_INFO("OracleRestoreService.ASM.Rebalance: checking rebalance status with the following disks, %s\n", diskList);
    int answer = checkRebalanceDisks(diskgroup, diskList, true);
    if (answer == ASMInstance::kErrorRebalanceUndropped || answer == ASMInstance::kErrorRebalanceGuarded) {
        LOG_INFO("OracleRestoreService.ASM.Rebalance: rebalance has NOT completed.\n");
        for (int elapsed = 0; answer != 0 && elapsed < kLongestRebalanceWatch;) {
            if (!rebalanceWait(getSession(), kRebalancePollWait))
                return rebalanceCancelled();
            elapsed += kRebalancePollWait;
            answer = checkRebalanceDisks(diskgroup, diskList, false);
            if (answer == ASMInstance::kErrorRebalanceUndropped) {
                LOG_INFO("OracleRestoreService.ASM.Rebalance: rebalance has disk in DROPPING state, while its "
                         "header_status is not FORMER\n");
                asmInstance->undropWithRebalanceDiskgroup(diskgroup, rebalanceService_->getPowerFactor());
            } else if (answer == ASMInstance::kErrorRebalanceGuarded) {
                LOG_INFO("OracleRestoreService.ASM.Rebalance: rebalance has NOT completed, running check in %d\n",
                         elapsed);
            }
        }
        if (answer == ASMInstance::kErrorRebalanceUndropped) {
            LOG_WARN("OracleRestoreService.ASM.Rebalance: rebalance has disk in DROPPING state, while its "
                     "header_status is not FORMER\n");
            return rebalanceWatchEnded();
        }
        if (answer == ASMInstance::kErrorRebalanceGuarded) {
            // ASM may still hold the disk: the devices must not be taken away.
            LOG_WARN("OracleRestoreService.ASM.Rebalance: rebalance has disk not in DROPPED state, while its "
                     "header_status is not FORMER\n");
            LOG_WARN("OracleRestoreService.ASM.Rebalance: the rebalance is not marked completed\n");
            return rebalanceWatchEnded();
        }
    }
    if (answer != 0) {
        LOG_WARN("OracleRestoreService.ASM.Rebalance: unknown state\n");
        return rebalanceWatchEnded();
    }
    LOG_INFO("OracleRestoreService.ASM.Rebalance: update switch lock file to allow device removal\n");
    ASMInstance::unsetUnmapFlag(diskgroup);
    setRebalanceCompleted(true);
    return rebalanceWatchEnded();
}
