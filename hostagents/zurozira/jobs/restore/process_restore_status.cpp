#include "hostagents/zurozira/jobs/restore/process_restore_status.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/config_file_checksum.h"
#include "hostagents/zurozira/jobs/restore/config_file_stream.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <ace/Future.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kWho = "ProcessRestoreStatus::sendXmlResponse";

// The element the text parses to, or null for no text.
XmlCommand* parsedChild(const std::string& text)
{
    if (text.empty())
        return nullptr;
    auto* child = new XmlCommand();
    child->parse(text);
    return child;
}

} // namespace

ProcessRestoreStatus::ProcessRestoreStatus(RestoreController& controller)
    : RestoreState(controller, "ProcessRestoreStatus")
{}

ExecutionResult ProcessRestoreStatus::newResult() { return restoreController().isFileJob() ? passes() : runs(); }

ExecutionResult ProcessRestoreStatus::execute()
{
    const int code = sendXmlResponse();
    return code == 0 ? phaseDone() : failed(code);
}

int ProcessRestoreStatus::sendXmlResponse()
{
    RestoreController& job = restoreController();
    const bool mountForm = job.getOperationType() == RestoreController::Mount || job.isInBandRestore();
    XmlCommand reply(mountForm ? "restore-mount" : "restore-unmount");
    if (mountForm) {
        if (int code = addMountedVolumes(reply); code != 0)
            return code;
    } else {
        for (const std::unique_ptr<RestoreService>& service : job.getProviderServices()) {
            if (service->getRebalanceCompleted()) {
                reply.setAttribute("rebalancecompleted", "yes");
                break;
            }
        }
    }
    if (int code = collectConfigFiles(); code != 0)
        return code;
    addConfigFiles(reply);
    reply.setAttribute("warningmessage", job.collectWarningMessages());
    addEventElements(&reply, "events", job.collectEvents());
    reply.setAttribute("value", "OK");

    // What the reply tells the appliance is on the record before it goes: the mounts stay, across restarts too,
    // until it unmounts them, and a mount saved for a remount after a reboot has its reply and its folder kept. An
    // agent killed just after the reply went out then leaves the mount the appliance was told of in place.
    OsdepVdsManager* disks = getVdsManager();
    if (mountForm && disks != nullptr && !disks->markMountsReported(job.getJobName())) {
        LOG_WARN("%s: the mounts of job %s cannot be recorded as reported; the mount is taken back", kWho,
                 job.getJobName());
        if (job.getOperationType() == RestoreController::Mount)
            job.setMountReplyLost();
        return JobFiles::kErrorSaveFile;
    }
    const bool savesReply = ConnectorConfig::instance()->getBool(kConfigRebootRemount) &&
                            job.getOperationType() == RestoreController::Mount && !job.getRebootRemount() &&
                            job.getSaveRequests();
    const bool replySaved =
        savesReply && saveResponseToFile(reply.toXml(false), job.getBackupName(), "restore-mount") == 0;
    if (replySaved)
        job.keepJobFolder();

    // The reply carries the services' texts as they are; only the log masks them.
    const int sent = sendRestoreElement(job, reply, "ProcessRestoreStatus", "final restore XML response");
    if (sent != 0) {
        // The appliance never heard of the mount: it is not reported, and the job's failure takes it back.
        if (replySaved)
            removeSavedResponse(job.getBackupName());
        if (mountForm && disks != nullptr)
            disks->markMountsReported(job.getJobName(), false);
        if (job.getOperationType() == RestoreController::Mount)
            job.setMountReplyLost();
        return sent;
    }
    const int transmitted = transmitFiles();
    if (transmitted != 0) {
        // The appliance was promised every listed file: one that did not arrive leaves it without the job's
        // configuration, which is no success. No remount replays such a reply.
        LOG_WARN("%s: Failed to transmit the config files to MEV engine, err %d", kWho, transmitted);
        if (replySaved)
            removeSavedResponse(job.getBackupName());
        job.setFinalReplySent();
        return transmitted;
    }
    platform::sleepMs(kPauseAfterReplyMs);
    return 0;
}

int ProcessRestoreStatus::addMountedVolumes(XmlCommand& reply)
{
    RestoreController& job = restoreController();
    LOG_INFO("Adding mountedmap to the xml response");
    std::string map;
    int volumes = 0;
    const int mapped = job.getMountedMap(map, volumes);
    std::string discovery;
    int applications = 0;
    bool logReplayed = false;
    const int discovered = job.discoverMountedApplications(discovery, applications, logReplayed);
    // A mount is answered "OK" only for volumes it can name: a map that cannot be read shows none.
    const bool mount = job.getOperationType() == RestoreController::Mount;
    if (mount && mapped != 0) {
        LOG_WARN("The mounted volumes cannot be read (err %d), failed mounting restore mapped volumes, returning err %d",
                 mapped, kErrorNoMountedVolumes);
        return kErrorNoMountedVolumes;
    }
    // Without the map or the discovery the appliance learns nothing of the restore, but still hears the job end.
    if (mapped != 0 || discovered != 0)
        return 0;
    if (mount && volumes == 0) {
        LOG_WARN("Found zero mounted restore volumes, failed mounting restore mapped volumes, returning err %d",
                 kErrorNoMountedVolumes);
        return kErrorNoMountedVolumes;
    }
    // Each child is linked at the head: the discovery comes out before the map.
    reply.addChild(parsedChild(map));
    reply.addChild(parsedChild(discovery));
    reply.setAttribute("logReplayed", logReplayed ? "true" : "false");
    return 0;
}

int ProcessRestoreStatus::collectConfigFiles()
{
    std::vector<RestoreService::OpenFiles> handedOver(restoreController().getProviderServices().size());
    size_t next = 0;
    const int code = runOnEveryService(
        [&handedOver, &next](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.getRestoreConfigFiles(started, handedOver.at(next++));
        },
        "ProcessRestoreStatus::sendXmlResponse: Failed to fetch restore config files, err %d",
        "ProcessRestoreStatus::sendXmlResponse: Failed to fetch restore config files, err %d");
    for (RestoreService::OpenFiles& files : handedOver) {
        for (auto& [name, file] : files) {
            if (!configFiles_.emplace(name, file).second)
                LOG_WARN("%s: config file %s handed over twice, the first one is sent", kWho, name);
        }
    }
    return code;
}

void ProcessRestoreStatus::addConfigFiles(XmlCommand& reply)
{
    auto* listed = new XmlCommand("configFiles");
    reply.addChild(listed);
    for (const auto& [name, file] : configFiles_) {
        if (name.empty() || file == nullptr)
            continue;
        auto* stream = dynamic_cast<ConfigFileStream*>(file.get());
        const platform::HANDLE handle = stream != nullptr ? stream->handle() : platform::INVALID_HANDLE_VALUE;
        uint64_t size = 0;
        uint32_t checksum = 0;
        if (getFileSize(handle, size) != 0 || getFileCheckSum(handle, checksum) != 0) {
            LOG_WARN("%s: config file %s cannot be read, it is not sent", kWho, name);
            continue;
        }
        // Linked at the head: the names come out in descending order.
        auto* sending = new XmlCommand("sending");
        sending->setAttribute("filename", name);
        sending->setAttribute("length", uint64ToString(size));
        // The two numbers written one after the other, as the appliance reads them.
        sending->setAttribute("checksum", uint64ToString(size) + uintToString(checksum));
        listed->addChild(sending);
        filesToSend_.push_back(handle);
    }
}

int ProcessRestoreStatus::transmitFiles()
{
    if (filesToSend_.empty())
        return 0;
    LOG_INFO("%s: Transmitting %d config files MEV engine", kWho, static_cast<int>(filesToSend_.size()));
    MevEngineMessenger* messenger = restoreController().getSession().getMessenger();
    for (platform::HANDLE handle : filesToSend_) {
        uint64_t size = 0;
        if (messenger == nullptr)
            return -1;
        if (int code = getFileSize(handle, size); code != 0)
            return code;
        int64_t offset = 0;
        if (messenger->send(platform::fdFromHandle(handle), &offset, size, nullptr, nullptr, true) != 0)
            return BaseAgentState::kErrorConnectionLost;
        platform::sleepMs(kPauseAfterFileMs);
    }
    return 0;
}

int ProcessRestoreStatus::getFileSize(platform::HANDLE handle, uint64_t& size)
{
    if (handle == platform::INVALID_HANDLE_VALUE)
        return -1;
    return platform::getFileSizeEx(handle, size) ? 0 : -1;
}

int ProcessRestoreStatus::getFileCheckSum(platform::HANDLE handle, uint32_t& checksum)
{
    uint64_t size = 0;
    if (int code = getFileSize(handle, size); code != 0)
        return code;
    if (ConfigFileChecksum::ofFile(handle, size, checksum) != 0) {
        LOG_INFO("getFileCheckSum: Failed to read from config file ");
        return -1;
    }
    return 0;
}
