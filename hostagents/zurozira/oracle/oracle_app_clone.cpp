// The clone script of the app-aware mount, the registration of the clone it made, and the teardown of the job's
// clones. Both scripts lie outside the agent in the "oracleclone" script folder and run as child processes with
// their settings in the child's environment; one job at a time runs them (appMountLock, held by the callers of
// the teardown). The database password goes to the clone script as the line of its standard input and as a
// variable, never onto its command line (where every process of the host reads it) nor into the agent's log.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/common/path_component.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_clone_record.h"
#include "hostagents/zurozira/oracle/oracle_clone_teardown.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_remove_path.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kCloneStep = "OracleRestoreService::mountMappedApplications_Impl";
constexpr const char* kTeardownStep = "OracleRestoreService::cleanupMountedApplications";
constexpr const char* kUnvalidatedVersion =
    "Oracle Database 11g Enterprise Edition Release 11.2.0.1.0 - 64bit Production";
constexpr const char* kUnvalidatedLogMode = "ARCHIVELOG";
constexpr int kCloneScriptFailed = 5241;

std::string cloneScriptFolder(const std::string& kind)
{
    return InstallationPaths::instance()->installDir + "\\tal_scripts\\" + kind + "\\";
}

// A field the script receives as one argument: as it stands when it needs no quotes, else quoted (an empty one
// too, so that the fields after it keep their places).
std::string cloneField(const std::string& value)
{
    if (value.empty() || value.find_first_of(" \t\"\\") != std::string::npos)
        return quoteCommandWord(value);
    return value;
}

// A mount point as the script's field: without the trailing backslash the volume's mount point carries (a drive's
// root keeps its own), so that the folders below it are joined with one.
std::string mountPointField(std::string mountPoint)
{
    while (mountPoint.size() > 1 && mountPoint.back() == '\\' && !(mountPoint.size() == 3 && mountPoint[1] == ':'))
        mountPoint.pop_back();
    return mountPoint;
}

std::string subfolderField(const std::string& mountPoint, const std::string& name)
{
    std::string folder = mountPointField(mountPoint);
    appendPathComponent(folder, name);
    return folder;
}

// Copies the clone script's own logs into the agent's log.
void logCloneLogFiles(const std::string& targetSid)
{
    const std::string folder = cloneScriptFolder("oracleclone");
    OracleUtil::logfileContents(folder + "dbrecover_" + targetSid + ".txt");
    OracleUtil::logfileContents(folder + "openDBlog_" + targetSid + ".txt");
    OracleUtil::logfileContents(folder + "nid_" + targetSid + ".log");
}

// "policyoptions" of the restore-init request as the log shows it: every value after "password#" masked.
std::string maskedPolicyOptions(const std::string& options)
{
    std::string shown = options;
    const std::string marker = "password#";
    for (size_t at = shown.find(marker); at != std::string::npos; at = shown.find(marker, at)) {
        at += marker.size();
        const size_t end = std::min(shown.find('|', at), shown.size());
        shown.replace(at, end - at, std::string(end - at, '*'));
    }
    return shown;
}

// "useexistingorapw" as the script reads it, "true" or "false". An image's options carry the top level's values
// too: a value the image only inherited is the top level's, which the script gets in its own form; one the image
// set itself wins.
void setUseExistingOrapw(std::map<std::string, std::string>& environment, const std::string& topLevel)
{
    const std::string value = equalsNoCase(topLevel, "true") ? "true" : "false";
    auto found = environment.find("useexistingorapw");
    if (found == environment.end())
        environment.emplace("useexistingorapw", value);
    else if (!topLevel.empty() && found->second == topLevel)
        found->second = value;
}

// What the clean-up runs the image's teardown with: its Oracle home and its settings, as the record keeps them for a
// teardown at the agent's next start.
OracleCloneRecord::Teardown teardownOf(const NameValueCollection& provisioning, const std::string& sourceSid)
{
    const NameValueCollection options = provisioning.getCollection(sourceSid);
    OracleCloneRecord::Teardown teardown;
    teardown.oracleHome = options.getValue("orahome", "");
    teardown.environment = options.getAll();
    setUseExistingOrapw(teardown.environment, provisioning.getValue("useexistingorapw", ""));
    return teardown;
}

} // namespace

int OracleRestoreService::cloneImage(const OracleAppMountImage& image, MountedApplicationMap& mountedApplications)
{
    std::string user, password;
    if (image.sourceApplication)
        image.sourceApplication->getCredentials(user, password);
    if (user.empty() && password.empty())
        credentialsFromPolicyOptions(user, password);

    std::lock_guard<std::mutex> hold(appMountLock);
    Host host;
    host.initialize();
    const std::string hostIp = host.getIpAddress();
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl hostip=%s\n", hostIp);
    const std::string previousName = getPreviouseAppMountName();

    const std::string script = cloneScriptFolder("oracleclone") +
                               (image.hasRecoveryPoint ? "OracleAppMount_tstamp.bat" : "OracleAppMount.bat");
    std::string commandLine = quoteCommandWord(script) + " " + cloneField(image.targetSid) + " " +
                              cloneField(image.sourceSid) + " " + quoteCommandWord(image.oracleHome) + " " +
                              quoteCommandWord(subfolderField(image.databaseMount, "datafile")) + " " +
                              quoteCommandWord(mountPointField(image.databaseMount));
    if (image.hasRecoveryPoint) {
        const std::string time = OracleUtil::formatTimeString(image.recoveryTime, "%Y%m%d%H%M%S", image.timeZone,
                                                              getDbTimeZone(), image.daylightSaving);
        commandLine += " " + quoteCommandWord(mountPointField(image.archiveLogMount)) + " " + cloneField(time);
    }
    LOG_INFO("%s building command line: %s\n", kCloneStep, commandLine);
    commandLine += " " + cloneField(user);
    if (password.find_first_of("\r\n") != std::string::npos) {
        LOG_WARN("RestoreService.Oracle: the password holds a line break, which its line of the clone script's input "
                 "cannot carry; nothing is run\n");
        return kCloneScriptFailed;
    }

    // Each name is set only when the image's options do not already hold it: an option of the same name wins.
    std::map<std::string, std::string> environment = image.environment;
    environment.emplace("isrestore", image.restoreOperation ? "true" : "false");
    if (!previousName.empty())
        environment.emplace("prevsid", previousName);
    if (!hostIp.empty())
        environment.emplace("hostip", hostIp);
    if (!user.empty() && !password.empty()) {
        environment.emplace("ouser", user);
        environment.emplace("opass", password);
    }
    if (!getMultiRestoreOpName().empty())
        environment.emplace("opname", getMultiRestoreOpName());
    if (image.noTnsUpdate)
        environment.emplace("notnsupdate", "true");
    setUseExistingOrapw(environment, getProvisioningOptions().getValue("useexistingorapw", ""));

    // Asked again under the lock that every clone and teardown of the process holds, just before the record: two
    // mounts that both passed the checks before the lock ask for the SID in turn, and only the first makes it.
    if (isSidTaken(image.targetSid)) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl AppMount instance %s already exists\n",
                 image.targetSid);
        setErrorMsg("The database " + image.targetSid + " exists on this host; it was not cloned");
        cleanupMountedApplications();
        return kTargetExists;
    }
    // Recorded and marked before the script runs: a script that fails half-way leaves a clone the clean-up must
    // tear down. A clone that cannot be recorded is not made: no unmount could take it down again.
    if (!OracleCloneRecord::remember(image.targetSid, image.sourceSid, getImageName(),
                                     teardownOf(getProvisioningOptions(), image.sourceSid))) {
        setErrorMsg("The clone " + image.targetSid + " could not be recorded; it was not made");
        cleanupMountedApplications();
        return kCloneScriptFailed;
    }
    markImageMounted(image.sourceSid);
    std::string output;
    const int32_t result =
        exportScriptEnvironment(commandLine, environment, output, password.empty() ? password : password + "\n");
    logCloneLogFiles(image.targetSid);
    if (result != 0) {
        LOG_WARN("RestoreService.Oracle: mountMappedApplications_Impl.error during App Mount\n");
        setErrorMsg(getErrorMsg(image.targetSid));
        cleanupMountedApplications();
        return kCloneScriptFailed;
    }
    registerClone(image, user, password, mountedApplications);
    return 0;
}

void OracleRestoreService::credentialsFromPolicyOptions(std::string& user, std::string& password) const
{
    std::unique_ptr<XmlCommand> root(XmlCommand::create(getBackupMetadata()));
    std::string options;
    if (!root || root->name != "restore-init" || !root->lookupAttribute("policyoptions", options))
        return;
    LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl policyoptions=%s\n", maskedPolicyOptions(options));
    OracleUtil::getOptionValue(options, "username", user);
    OracleUtil::getOptionValue(options, "password", password);
}

void OracleRestoreService::markImageMounted(const std::string& sourceSid)
{
    for (OracleRestoreImage& entry : images_) {
        if (entry.sid != sourceSid || entry.mounted)
            continue;
        entry.mounted = true;
        if (asmMount_)
            entry.diskgroup = asmVolumeGroup_;
        return;
    }
}

void OracleRestoreService::registerClone(const OracleAppMountImage& image, const std::string& user,
                                         const std::string& password, MountedApplicationMap& mountedApplications)
{
    auto clone = std::make_shared<OracleInstance>(image.targetSid);
    clone->processEnv();
    clone->storeOptions("authtype#DB");
    clone->setOptions();
    clone->setCredentials(user, password);
    std::string output;
    if (clone->validateCredentials(output)) {
        clone->processBasics();
    } else {
        clone->setVersion(kUnvalidatedVersion);
        clone->setLogMode(kUnvalidatedLogMode);
    }
    std::shared_ptr<OracleInstance> source;
    bool found = false;
    for (const std::shared_ptr<Application>& application : restoreTargets()) {
        LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl application type-hand off %s\n",
                 application->getType());
        if (!found && application->getName() == image.sourceSid) {
            found = true;
            source = std::dynamic_pointer_cast<OracleInstance>(application);
        }
    }
    mountedApplications[clone] = source;
}

std::string OracleRestoreService::getPreviouseAppMountName() const
{
    LOG_INFO("RestoreService.Oracle: getPreviouseAppMountName.restoreInit= %s\n", getMaskedBackupMetadata());
    const std::string request = getBackupMetadata();
    std::unique_ptr<XmlCommand> root(request.empty() ? nullptr : XmlCommand::create(request));
    XmlCommand* discover = root ? root->findChild("discover") : nullptr;
    std::string name;
    if (!discover)
        return name;
    for (XmlCommand* child = discover->firstChild; child; child = child->nextSibling) {
        LOG_INFO("RestoreService.Oracle: getPreviouseAppMountName= %s\n", child->name);
        if (child->name != "applications")
            continue;
        for (XmlCommand* application = child->firstChild; application; application = application->nextSibling) {
            if (application->name != "application")
                continue;
            LOG_INFO("RestoreService.Oracle: getPreviouseAppMountName= %s\n", application->toXml(true));
            if (application->lookupAttribute("name", name)) {
                LOG_INFO("RestoreService.Oracle: getPreviouseAppMountName=%s\n", name);
                break;
            }
        }
    }
    return name;
}

std::string OracleRestoreService::getErrorMsg(const std::string& targetSid) const
{
    // The SID names the file: only an Oracle name stays inside the script folder.
    if (targetSid.empty() || !OracleUtil::isOracleName(targetSid))
        return std::string();
    const std::string path = cloneScriptFolder(asmMount_ ? "asmclone" : "oracleclone") + targetSid + "_errMsg";
    LOG_INFO("%s errorMsg file %s\n", "OracleRestoreService::getErrorMsg", path);
    if (!OracleUtil::fileExists(path))
        return std::string();
    std::string text;
    OracleUtil::readFile(path, text);
    OracleUtil::removePath(path);
    return text;
}

void OracleRestoreService::cleanupMountedApplications()
{
    const NameValueCollection provisioning = getProvisioningOptions();
    for (OracleRestoreImage& image : images_) {
        // Only what this job's mount marked is its own: anything else is another job's clone or no clone at all.
        if (!image.mounted)
            continue;
        const NameValueCollection options = provisioning.getCollection(image.sid);
        const std::string targetSid = cloneSidOf(image, provisioning);
        if (targetSid.empty()) {
            LOG_WARN("%s: missing database name\n", kTeardownStep);
            continue;
        }

        // The SID and the home reach a batch interpreter: a SID that is not an Oracle name, or a home that could
        // close its quotes, builds no command line.
        if (!OracleUtil::isOracleName(targetSid)) {
            LOG_WARN("%s: database name is not an Oracle name; %s skipped\n", kTeardownStep, image.sid);
            continue;
        }
        const std::string oracleHome = options.getValue("orahome", "");
        if (oracleHome.empty()) {
            LOG_WARN("%s: Missing ORACLE_HOME\n", kTeardownStep);
            continue;
        }
        if (oracleHome.find('"') != std::string::npos) {
            LOG_WARN("%s: ORACLE_HOME of %s holds a double quote; skipped\n", kTeardownStep, targetSid);
            continue;
        }
        if (!OracleCloneRecord::isCloneOf(targetSid, image.sid, getImageName())) {
            LOG_WARN("%s: %s is not the clone this job's mount of %s made; not torn down\n", kTeardownStep, targetSid,
                     image.sid);
            image.mounted = false;
            continue;
        }
        const OracleCloneRecord::Teardown teardown = teardownOf(provisioning, image.sid);
        std::string output;
        const int32_t result = OracleCloneTeardown::run(targetSid, oracleHome, teardown.environment, output);
        if (asmMount_)
            removeCloneDiskgroup(image.diskgroup);
        // Torn down or tried, the clone is the job's no more: the clean-up of a job that failed after it (phase 11)
        // must not run the teardown again on a SID that may by then name another job's clone. One the script could
        // not take down stays recorded, for an unmount of the image to take down; one whose script made nothing
        // before it failed (or that the teardown found gone) leaves nothing to take down, and its line goes.
        image.mounted = false;
        if (result == 0) {
            OracleCloneRecord::forget(targetSid);
        } else if (OracleCloneTeardown::nothingLeftOf(targetSid)) {
            LOG_INFO("%s: the teardown of %s failed, and nothing of the clone is left on this host: it is forgotten\n",
                     kTeardownStep, targetSid);
            OracleCloneRecord::forget(targetSid);
        }
    }
}

void OracleRestoreService::removeCloneDiskgroup(const std::string& diskgroup)
{
    if (diskgroup.empty()) {
        LOG_WARN("%s: the clone has no diskgroup; none taken out of the cluster\n", kTeardownStep);
        return;
    }
    cleanupMetaData(diskgroup, true);
    ASMInstance* asmInstance = ASMInstance::instance();
    asmInstance->listCRSDatabases(diskgroup);
    asmInstance->dismountDiskgroup(diskgroup, false);
    if (!getRemount())
        asmInstance->dropDiskgroup(diskgroup);
    asmInstance->clearCRSResource(diskgroup);
}
