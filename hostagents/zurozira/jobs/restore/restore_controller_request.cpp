// The restore controller's reading of the restore-init request, and the saved requests of a mounted image.
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/tmpdata_names.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/constants/database_option_names.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/constants/request_option_names.h"
#include "hostagents/zurozira/constants/restore_option_names.h"
#include "hostagents/zurozira/constants/restore_request_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/restore/restore_start_up_tasks.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/session/job_files.h"

namespace names = RestoreRequestNames;

namespace {

const char* trueOrFalse(bool value) { return value ? "true" : "false"; }

// The operation an opname asks for; None for a name outside the table.
int32_t operationOf(const std::string& opName, bool restoreLocationsSet)
{
    struct Row {
        const char* opName;
        int32_t operation;
    };
    static const Row kRows[] = {
        {names::kOpMount, RestoreController::Mount},
        {names::kOpScrubMount, RestoreController::Mount},
        {names::kOpTestFailover, RestoreController::Mount},
        {names::kOpUnmount, RestoreController::Unmount},
        {names::kOpScrubUnmount, RestoreController::Unmount},
        {names::kOpDeleteTest, RestoreController::Unmount},
        {names::kOpRestoreFile, RestoreController::RestoreFile},
        {names::kOpRecoverFiles, RestoreController::RecoverFiles},
    };
    // A restore into restore locations mounts the image there; without them it restores in place.
    if (opName == names::kOpRestore)
        return restoreLocationsSet ? RestoreController::Mount : RestoreController::Restore;
    for (const Row& row : kRows)
        if (opName == row.opName)
            return row.operation;
    return RestoreController::None;
}

// Every child named `name` of the element, serialised with its XML declaration.
void serialiseEach(XmlCommand* parent, const char* name, std::vector<std::string>& out)
{
    if (parent == nullptr)
        return;
    for (XmlCommand* child = parent->findChild(name); child; child = parent->findNextChild())
        out.push_back(child->toXml(false));
}

// The first child of that name, or none for no element.
XmlCommand* firstChild(XmlCommand* parent, const char* name) { return parent ? parent->findChild(name) : nullptr; }

} // namespace

int RestoreController::processInput(const std::string& text)
{
    if (text.empty())
        return kErrorInvalidXml;
    // Text that is not XML leaves an element without name or attributes: it is refused for its missing job name.
    XmlCommand request;
    request.parse(text);
    currentRequestName_ = request.name;
    // A request without scripts simply runs none.
    scriptExecutor().loadSuperScripts(request.firstChild);

    // The job name names the job's folder in tmpdata and its mount points: it must be one plain name, and none of
    // the agent's own entries of tmpdata (its records), which a failed job would otherwise remove as its folder.
    const std::string jobName = request.getAttribute(JobProtocolNames::kJobName);
    if (jobName.empty())
        return kErrorMissingJobName;
    if (!isPlainName(jobName)) {
        LOG_WARN("RestoreController::processInput: the job name %s is not a plain name", jobName);
        return kErrorMissingJobName;
    }
    if (!isJobFolderName(jobName)) {
        LOG_WARN("RestoreController::processInput: the job name %s names one of the agent's own entries of tmpdata",
                 jobName);
        return kErrorMissingJobName;
    }
    jobName_ = jobName;
    readParameters(request);
    readApplicationLists(request);
    LOG_INFO("mountedvolssize %d mountreplacerestore = %s reprovisionMount_ = %s logModelV2 = %s isRemount = %s",
             static_cast<int>(appVolumes_.size()), trueOrFalse(mountReplaceRestore_), trueOrFalse(reprovision_),
             trueOrFalse(logModelV2_), trueOrFalse(remount_));
    LOG_INFO("logmountedvolssize %d", static_cast<int>(logMountVolumes_.size()));
    requestText_ = text;
    holdImage();
    // A job refused its image saves nothing and removes nothing: the saved requests are those of the job that holds it.
    if (imageRefusal_ == 0)
        keepOrRemoveSavedRequests(request, text);
    return 0;
}

void RestoreController::holdImage()
{
    OsdepVdsManager* disks = getVdsManager();
    if (disks == nullptr || !isPlainName(backupName_))
        return;
    if ((operationType_ == Mount || operationType_ == Restore) && !rebootRemount_)
        imageRefusal_ = disks->claimImage(jobName_, backupName_);
    else if (operationType_ == Unmount || rebootRemount_)
        imageRefusal_ = disks->takeOverImage(jobName_, backupName_);
}

void RestoreController::readParameters(XmlCommand& request)
{
    authUser_ = request.getAttribute(ConnectorMgmtNames::kAuthUsername);
    authPassword_ = request.getAttribute(ConnectorMgmtNames::kAuthPassword);
    policyOptions_ = request.getAttribute(ConnectorMgmtNames::kPolicyOptions);
    restoreOptions_ = request.getAttribute(ConnectorMgmtNames::kRestoreOptions);
    opName_ = request.getAttribute(ConnectorMgmtNames::kOpName);
    powerOnVm_ = request.getAttribute(names::kPowerOnVm);
    multiRestore_ = request.getBoolAttribute(names::kMultiRestore);
    multiRestoreEnd_ = request.getBoolAttribute(names::kMultiRestoreEnd);
    // Written empty, it stays empty: only a request without it takes the opname.
    multiRestoreOpName_ = request.isAttributeWritten(names::kMultiRestoreOpName)
                              ? request.getAttribute(names::kMultiRestoreOpName)
                              : opName_;
    appAware_ = request.getBoolAttribute(names::kAppAware);
    rebootRemount_ = request.getBoolAttribute(names::kRebootRemount);
    remount_ = request.getBoolAttribute(names::kRemount);
    backupName_ = request.getAttribute(names::kBackupName);
    restoreType_ = request.getAttribute(names::kRestoreType);
    logModelV2_ = request.getBoolAttribute(names::kLogModelV2);
    avoidRescan_ = request.getBoolAttribute(names::kAvoidRescan);
    nasStaging_ = request.getBoolAttribute(names::kNasStaging);
    failOnMountError_ = request.getBoolAttribute(names::kFailOnMountError);
    LOG_INFO("failOnMountError_ %s", trueOrFalse(failOnMountError_));

    if (request.findAttribute(ConnectorMgmtNames::kPolicyOptions) != nullptr) {
        getOptionValue(policyOptions_, DatabaseOptionNames::kQuorlinType, quorlinType_);
        std::string timeout;
        if (getOptionValue(policyOptions_, DatabaseOptionNames::kCafScriptTimeout, timeout)) {
            scriptTimeout_ = timeout;
            LOG_INFO("RestoreController: CAF timeout value=%s", scriptTimeout_);
        } else {
            LOG_INFO("RestoreController: CAF timeout value is default (172800 sec.)");
            scriptTimeout_ = kDefaultScriptTimeout;
        }
    }

    XmlCommand* locations = request.findChild(RestoreOptionNames::kRestoreLocations);
    hasRestoreLocations_ = locations != nullptr;
    restoreLocations_ = RestoreLocations(locations);
    operationType_ = operationOf(opName_, restoreLocations_.isSet());

    // Scripts that name no user of their own run as the job's user, with the password as the request gave it.
    ConnectorScriptExecutor& executor = scriptExecutor();
    if (executor.username.empty() && !authUser_.empty()) {
        executor.username = authUser_;
        executor.password = authPassword_;
    }

    XmlCommand* provisioning = request.findChild(RestoreOptionNames::kProvisioningOptions);
    hasProvisioningOptions_ = provisioning != nullptr;
    provisioningOptions_ = NameValueCollection(provisioning);
    if (provisioning != nullptr) {
        for (XmlCommand* object = provisioning->findChild(RequestOptionNames::kRestorableObject); object;
             object = provisioning->findNextChild()) {
            const char* name = object->findAttribute("name");
            if (name != nullptr)
                provisioningOptions_.addCollection(name, NameValueCollection(object));
        }
    }
    executor.addEnvironment(provisioningOptions_.getAll());

    std::string options = request.getAttribute(RequestOptionNames::kAsmOptions);
    if (!options.empty()) {
        std::string user;
        std::string password;
        getOptionValue(options, RequestOptionNames::kAsmUser, user);
        getDecryptedOptionValue(options, RequestOptionNames::kAsmPassword, password);
        ASMInstance::instance()->setGridInfo(user, password);
    }
    options = request.getAttribute(RequestOptionNames::kHostAppCredentials);
    if (!options.empty()) {
        getOptionValue(options, RequestOptionNames::kAppUser, appUser_);
        getDecryptedOptionValue(options, RequestOptionNames::kAppPassword, appPassword_);
        getDecryptedOptionValue(options, RequestOptionNames::kAppOtherCredential, appOtherCredential_);
    }
}

void RestoreController::readApplicationLists(XmlCommand& request)
{
    XmlCommand* discovered = firstChild(firstChild(&request, names::kDiscover), ConnectorMgmtNames::kApplications);
    serialiseEach(discovered, ConnectorMgmtNames::kApplication, discoveredApplications_);
    // Only the first "app" of the image lists its volumes.
    XmlCommand* app = firstChild(firstChild(&request, ConnectorMgmtNames::kApplications), names::kApp);
    serialiseEach(app, names::kVol, appVolumes_);
    for (XmlCommand* map = request.findChild(names::kLogMountMap); map; map = request.findNextChild()) {
        XmlCommand* logApp = firstChild(firstChild(map, ConnectorMgmtNames::kApplications), names::kApp);
        serialiseEach(logApp, names::kVol, logMountVolumes_);
    }
    mountReplaceRestore_ = request.findChild(RestoreOptionNames::kMountReplaceRestore) != nullptr;
    reprovision_ = request.findChild(names::kReprovision) != nullptr;
}

void RestoreController::keepOrRemoveSavedRequests(const XmlCommand& request, const std::string& text)
{
    const std::string tmpData = InstallationPaths::instance()->tmpDataDir;
    createDirectories(tmpData);
    if (ConnectorConfig::instance()->getBool(kConfigRebootRemount))
        saveRequests_ = !isLogBackup();
    // The saved files are named after the backup: a name that is empty (whose "_" prefix would take the saved
    // files of every image) or that could lead out of tmpdata keeps and removes none, and the job's states save
    // none either.
    if (!isPlainName(backupName_)) {
        if (saveRequests_ || operationType_ == Unmount)
            LOG_WARN("RestoreController: the backup name '%s' is not one plain file name, no saved request is kept "
                     "or removed",
                     backupName_);
        saveRequests_ = false;
        return;
    }
    if (saveRequests_ && operationType_ == Mount && !rebootRemount_)
        savedRestoreInit_ = saveRequestToFile(text, backupName_, request) == 0;
}

void RestoreController::imageUnmounted()
{
    if (operationType_ != Unmount || !isPlainName(backupName_))
        return;
    // The mount's folder goes with its saved requests, unless another saved mount still names it.
    const std::string mountJob = savedRestoreInitJobName(backupName_);
    removeSavedJobFiles(backupName_);
    if (!mountJob.empty())
        removeJobFolderOfUnremountableSet(mountJob, backupName_);
}

void RestoreController::removeUnusableSavedRequests(int code)
{
    if (!savedRestoreInit_)
        return;
    savedRestoreInit_ = false;
    if (code != 0) {
        removeSavedJobFiles(backupName_);
        removeJobFolderOfUnremountableSet(jobName_, backupName_);
        return;
    }
    // A mount that got as far as restore-prepare saved that too, and one that succeeded saved its reply: only a
    // mount that never began leaves its restore-init alone.
    removeLoneSavedRestoreInit(backupName_);
}
