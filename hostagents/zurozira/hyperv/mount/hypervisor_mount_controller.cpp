#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/tmpdata_names.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_states.h"
#include "hostagents/zurozira/jobs/aux/job_replies.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/jobs/backup/config_file_receiver.h"
#include "hostagents/zurozira/services/hypervisor_mount_service.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <cstdio>
#include <limits>
#include <mutex>

namespace {

constexpr const char* kOwner = "HypervisorMountController";

// Deleted flags whose job is gone while a service left to its thread may still set them: kept for the process.
void keepForAbandonedService(std::unique_ptr<bool> flag)
{
    static std::mutex lock;
    static std::vector<std::unique_ptr<bool>> kept;
    std::lock_guard<std::mutex> guard(lock);
    kept.push_back(std::move(flag));
}

} // namespace

HypervisorMountController::HypervisorMountController(SessionContext& session) : BaseAgentController(session) {}

HypervisorMountController::~HypervisorMountController()
{
    for (const std::unique_ptr<HypervisorMountService>& service : services_)
        service->stop();
    bool allClosed = true;
    for (std::unique_ptr<HypervisorMountService>& service : services_)
        allClosed = job_services::freeWhenClosed(service, kServiceClosePollMs, kServiceCloseLimitMs, kOwner) &&
                    allClosed;
    services_.clear();
    // A mount left running on a service thread still holds the address of the deleted flag, which must outlive it.
    if (!allClosed)
        keepForAbandonedService(std::move(deleted_));
    mountVolumes_.reset();
    addRdmLuns_.reset();
    removeRdmLuns_.reset();
    removeVm_.reset();
    getVmDisks_.reset();
    undoMount_.reset();
    for (auto& [name, file] : receivedFiles_)
        if (file != nullptr)
            std::fclose(file);
    jobFolder_.reset();
}

int HypervisorMountController::nextPhase(int phase)
{
    switch (phase) {
    case kPhaseStart: return kPhaseStartServices;
    case kPhaseStartServices: return kPhaseMountVolumes;
    case kPhaseMountVolumes: return kPhaseAddRdmLuns;
    case kPhaseAddRdmLuns: return kPhaseRemoveRdmLuns;
    case kPhaseRemoveRdmLuns: return kPhaseRemoveVm;
    case kPhaseRemoveVm: return kPhaseGetVmDisks;
    default: return kPhaseFinish;
    }
}

uint32_t HypervisorMountController::configFileChecksum(const unsigned char* content, size_t length)
{
    return BackupController::computeChecksum(content, length);
}

int HypervisorMountController::init(const std::string& text)
{
    const int code = parseHypervisorMountRequest(text, request_);
    if (code != 0) {
        // The refusal reaches the appliance only when nothing it sent is left unread behind the request.
        ConfigFileReceiver(hasSession() ? getSession().getMessenger() : nullptr, std::string())
            .skipFiles(request_.configFiles.size());
        return refuseRequest(*this, kOwner, code, getErrorMessage(code).c_str());
    }
    receiveConfigFiles();
    LOG_INFO("Initializing hypervisor controller's internal state objects \n");
    initStates();
    return 0;
}

void HypervisorMountController::receiveConfigFiles()
{
    if (request_.configFiles.empty())
        return;
    LOG_INFO("The number of configuration files to be received: %d ", static_cast<int32_t>(request_.configFiles.size()));
    const std::string jobName = hasSession() ? getSession().getJobName() : std::string();
    ConfigFileReceiver receiver(hasSession() ? getSession().getMessenger() : nullptr, jobName);
    const std::vector<AnnouncedConfigFile>& files = request_.configFiles;
    // The files not taken are still read off the link: the link closes behind the job's reply, and what is left
    // unread then resets it under the reply.
    if (request_.kind == kMountKindClean || request_.kind == kMountKindGetVmDisks) {
        receiver.skipFiles(files.size());
        return;
    }
    for (size_t index = 0; index < files.size(); ++index) {
        const AnnouncedConfigFile& file = files[index];
        // Both names come from the appliance and make a path under tmpdata: one that could name anything else, or
        // that Windows would not take for a file name, ends the reception before anything is written.
        if (!isPlainFileName(jobName) || !isJobFolderName(jobName) || !isPlainFileName(file.name)) {
            LOG_WARN("Refusing the configuration file %s of job %s: a name may not hold a path separator, \":\", "
                     "\"..\", a control character or any of *?\"<>|",
                     file.name, jobName);
            receiver.skipFiles(files.size() - index);
            return;
        }
        // Before anything is received into it: the folder is marked as this job's, to go when the job ends.
        if (!jobFolder_)
            jobFolder_ = std::make_unique<JobFolder>(jobName);
        ConfigFileEntry entry;
        entry.fileName = file.name;
        // A length past what a file can hold never matches what arrives.
        entry.size = file.length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                         ? -1
                         : static_cast<int64_t>(file.length);
        entry.checksum = file.checksum;
        // A file missing, short or corrupt ends the reception; the job goes on without the rest.
        if (receiver.receiveFile(entry, receivedFiles_) != 0) {
            receiver.skipFiles(files.size() - index - 1);
            return;
        }
    }
}

int HypervisorMountController::initStates()
{
    mountVolumes_ = std::make_unique<HypervisorMountVolumes>(*this);
    addRdmLuns_ = std::make_unique<HypervisorAddRdmLuns>(*this);
    removeRdmLuns_ = std::make_unique<HypervisorRemoveRdmLuns>(*this);
    removeVm_ = std::make_unique<HypervisorRemoveVm>(*this);
    getVmDisks_ = std::make_unique<HypervisorGetVmDisks>(*this);
    undoMount_ = std::make_unique<HypervisorUndoMount>(*this);
    return 0;
}

void HypervisorMountController::notifyQuit(int code)
{
    // Before the mount step every service may not run, and then nothing was mounted.
    if (code != 0 && undoMount_ && phase_ >= kPhaseMountVolumes && undoMount_->newResult().isUnset()) {
        std::unique_ptr<HypervisorMountState> undo = std::move(undoMount_);
        undo->execute();
    }
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    if (messenger != nullptr && messenger->isOnline()) {
        const std::string reply = hypervisorMountClosingReply(code, warningText(), errorText());
        LOG_INFO("HypervisorMountController response xml: %s\n", reply);
        messenger->send(reply);
        // The job's last word: the link closes behind it.
        messenger->makeOffline(false);
    }
    BaseAgentController::notifyQuit(code);
}

std::string HypervisorMountController::errorText() const
{
    return job_services::errorMessages(*this, job_services::listOf(services_));
}

std::string HypervisorMountController::warningText() const
{
    return job_services::warningMessages(*this, job_services::listOf(services_));
}

std::vector<ServiceProvider*> HypervisorMountController::listProviders()
{
    return ServiceProviderManager::instance()->getProviders();
}

void HypervisorMountController::executeCurrentPhase()
{
    switch (phase_) {
    case kPhaseStartServices: startServices(); break;
    case kPhaseMountVolumes: runState(*mountVolumes_, "Entering mountVolumes"); break;
    case kPhaseAddRdmLuns: runState(*addRdmLuns_, "Entering addRdmLuns"); break;
    case kPhaseRemoveRdmLuns: runState(*removeRdmLuns_, "Entering removeRdmLuns"); break;
    case kPhaseRemoveVm: runState(*removeVm_, "Entering removeVmFromScvmm"); break;
    case kPhaseGetVmDisks:
        LOG_INFO("get VMdisks\n");
        runState(*getVmDisks_, "Entering getVmDisks");
        break;
    case kPhaseFinish: finishProcessing(); break;
    default: break;
    }
}

void HypervisorMountController::startServices()
{
    job_services::createAndStart(
        listProviders(), kServiceTypeHypervisorMount,
        [&](ServiceProvider& provider, HypervisorMountService** service) {
            return provider.createHypervisorMountService(service, &getSession());
        },
        [](HypervisorMountService&) {}, services_);
    if (!job_services::waitUntilAllRunning(services_, kServiceStartPollMs, kServiceStartLimitMs, kOwner)) {
        setErrorMsg(job_services::notRunningText(services_, kOwner, "hypervisor mount", kServiceStartLimitMs));
        finish(ExecutionResult(ExecutionResult::kStatusFailed, kErrorServiceNotStarted));
        return;
    }
    scheduleTransition();
}

void HypervisorMountController::runState(HypervisorMountState& state, const char* enteringLine)
{
    const ExecutionResult check = state.newResult();
    if (!check.isUnset()) {
        processStateResult(check);
        return;
    }
    LOG_INFO("%s", enteringLine);
    processStateResult(state.execute());
}

void HypervisorMountController::finishProcessing()
{
    const std::string reply = hypervisorMountReply(request_, *deleted_, warningText());
    // The machine's mounts, its LUN claims and the machine itself are reported on the record before the reply
    // tells the appliance of them: they stay, across restarts too, until it unmounts them, an agent killed just
    // after the reply went out included. A mount it never heard of is undone at the next start.
    const std::string jobName = hasSession() ? getSession().getJobName() : std::string();
    OsdepVdsManager* disks = getVdsManager();
    if (disks != nullptr && !disks->markMountsReported(jobName)) {
        LOG_WARN("finishProcessing: the mounts of job %s cannot be recorded as reported; the mount is taken back\n",
                 jobName);
        notifyQuit(JobFiles::kErrorSaveFile);
        return;
    }
    LOG_INFO("finishProcessing: Sending hypervisor-mount XML response to MEV engine: %s", reply);
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    const int sent = messenger != nullptr ? messenger->send(reply) : -1;
    if (messenger != nullptr)
        messenger->makeOffline(false);
    // A reply that did not go out is no success: the appliance never heard of the work, which the job's failure
    // takes back.
    if (sent != 0 && disks != nullptr)
        disks->markMountsReported(jobName, false);
    notifyQuit(sent == 0 ? 0 : BaseAgentState::kErrorConnectionLost);
}

void registerHypervisorMountJob()
{
    DispatchRegistry::instance().registerController(JobProtocolNames::kRootHypervisorMount,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<HypervisorMountController>(session);
                                                    });
}
