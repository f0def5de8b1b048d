/*
 * Collects the config files and counters of the job's services and volume sets, then answers the
 * appliance with "backup-finish" and streams the announced files after it. Execution runs in one
 * pass: collect, reply, stream, tell the services, finish the phase; unlike a dialogue state it
 * waits for no further request. The merged file table is the shared state: collection fills it,
 * the reply builder measures its streams and queues their handles, and the streaming step sends
 * from that queue. The streams therefore have to stay open until the sending is over, and they are
 * closed only when the state is destroyed.
 */
#include "hostagents/zurozira/jobs/backup/gather_app_metadata.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_catalog.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/jobs/backup/config_file_checksum.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/volume_config_files.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>

GatherAppMetadata::GatherAppMetadata(BackupController& controller) : BackupState(controller) {}

GatherAppMetadata::~GatherAppMetadata()
{
    // A collection that fails before the merge leaves its streams in the per-service tables, so
    // both places are closed. The queued handles are borrowed from these streams and get no close
    // of their own here.
    volume_config_files::closeAll(configFiles_);
    for (ConfigFileTable& files : serviceFiles_)
        volume_config_files::closeAll(files);
}

ExecutionResult GatherAppMetadata::execute()
{
    LOG_INFO("GatherAppMetadata: Saving application metadata");
    const int collected = SaveAppMetadata();
    // A failed collection is answered too, with the failure reply.
    const int sent = sendXmlResponse(collected);
    // Runs whatever the two codes are, so the services are told even after a failed collection or
    // a failed send.
    for (const std::unique_ptr<BackupService>& service : backupController().getServices())
        service->metadataSent();
    // The collection's code wins over the send's: 7 and -1 fail with 7, while 0 and -1 fail with
    // -1.
    const int code = collected != 0 ? collected : sent;
    return code != 0 ? failed(code) : phaseDone();
}

// Starts the services' collections first and waits for them together, then asks the volume sets
// one by one. The first non-zero code ends it and becomes the result.
int GatherAppMetadata::SaveAppMetadata()
{
    // The totals are built by adding, so they have to start from zero.
    std::fill(std::begin(statistics_), std::end(statistics_), 0);
    StartedSet started;
    // Remembers where this call's tables begin, so that the merge below takes only those.
    const size_t firstTable = serviceFiles_.size();
    for (const std::unique_ptr<BackupService>& service : backupController().getServices()) {
        // The service may still be writing to its table until the wait below ends, so adding the
        // next service's table must not move the earlier ones in memory.
        serviceFiles_.emplace_back();
        BackupService::Started future;
        if (int code = service->getBackupConfigFiles(future, serviceFiles_.back()); code != 0) {
            LOG_INFO("SaveAppMetadata: Failed to fetch backup config files, err %d", code);
            return code;
        }
        started.addFuture(future);
    }
    if (int code = waitForAsyncEvents(started, false, false, false); code != 0) {
        LOG_WARN("SaveAppMetadata: Failed to fetch backup config files, err %d", code);
        return code;
    }
    // Every service has finished its step: its counters and its table are no longer written.
    addServiceStatistics();
    for (size_t i = firstTable; i < serviceFiles_.size(); ++i)
        volume_config_files::moveInto(serviceFiles_[i], configFiles_);

    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : backupController().getVolumeSets()) {
        if (int code = volumeSet->getVolumeConfigFiles(configFiles_); code != 0) {
            LOG_INFO("SaveAppMetadata: Failed to fetch volume config files, err %d", code);
            return code;
        }
    }
    return 0;
}

// Sums the counters by id over the services: 3 from one and 5 from another give 8. Ids without a
// row, or whose row is not flagged as reported, stay at 0. Each service's array has to hold at
// least kStatisticCount entries.
void GatherAppMetadata::addServiceStatistics()
{
    for (const std::unique_ptr<BackupService>& service : backupController().getServices()) {
        const uint64_t* counters = service->getStatistics();
        for (int32_t id = 0; id < kStatisticCount; ++id) {
            const BackupStatistic* row = findBackupStatistic(id);
            if (row && (row->flags & BackupStatistic::kReported))
                statistics_[id] += counters[id];
        }
    }
}

int GatherAppMetadata::sendXmlResponse(int code)
{
    BackupController& controller = backupController();
    MevEngineMessenger* engine = controller.getSession().getMessenger();
    if (code != 0) {
        XmlCommand reply("backup-finish");
        reply.setAttribute("warningmessage", controller.getJobWarningMessage());
        addEventElements(&reply, "events", controller.getJobEvents());
        reply.setAttribute("value", "failed");
        reply.setAttribute("message", getErrorMessage(code));
        // A negative code reads as its unsigned 32-bit value.
        reply.setAttribute("errorcode", uintToString(static_cast<uint32_t>(code)));
        reply.setAttribute("errormessage", controller.getJobErrorMessage());
        const std::string text = reply.toXml(false);
        LOG_INFO("GatherAppMetadata: Sending XML response to MEV engine: %s ", maskRequestForLog(text));
        if (engine == nullptr)
            return -1;
        // The failure reply goes once, while the good reply below goes through rsend, which waits
        // for a reconnect.
        return engine->send(text, nullptr, nullptr, true);
    }

    std::string text;
    if (int failure = buildFullReply(text); failure != 0)
        return failure;
    LOG_INFO("GatherAppMetadata: Sending XML response to MEV engine: %s ", maskRequestForLog(text));
    const int result = engine != nullptr ? engine->rsend(text) : -1;
    if (!filesToSend_.empty())
        LOG_INFO("GatherAppMetadata: Transmitting %d config files MEV engine", static_cast<int>(filesToSend_.size()));
    // Files follow only a reply that went out, because it announces their names, lengths and
    // checksums. Without a messenger the result is -1 and nothing is streamed.
    const int streamed = result == 0 ? streamFiles() : result;
    LOG_INFO("GatherAppMetadata: Done sending");
    return streamed;
}

// Besides the text, this fills the queue of handles that the streaming step works through, so it
// has to run first.
int GatherAppMetadata::buildFullReply(std::string& text)
{
    BackupController& controller = backupController();
    XmlCommand reply("backup-finish");
    reply.setAttribute("warningmessage", controller.getJobWarningMessage());
    addEventElements(&reply, "events", controller.getJobEvents());
    reply.setAttribute("value", "OK");
    const int32_t mode = controller.getDataMovementMode();

    // Children come out in the reverse order of adding: "stats", "configFiles", "hostObjectMetadata", "events".
    auto* catalog = new XmlCommand("hostObjectMetadata");
    // Added while still empty to fix its place among the children; it is filled later through the
    // same pointer.
    reply.addChild(catalog);
    auto* announced = new XmlCommand("configFiles");
    reply.addChild(announced);
    auto* stats = new XmlCommand("stats");
    reply.addChild(stats);

    // Linked at the head one after another: the reply lists them from the highest id down.
    for (std::unique_ptr<XmlCommand>& stat : reportedStatElements(statistics_, "GatherAppMetadata"))
        stats->addChild(stat.release());
    LOG_INFO("GatherAppMetadata: stats %s", stats->toXml(false));

    bool logTruncated = false;
    std::string snapshotSetId;
    for (const std::unique_ptr<BackupService>& service : controller.getServices()) {
        // One service with truncated logs is enough for "true".
        logTruncated = logTruncated || service->areLogsTruncated();
        if (mode == BackupController::kDataMovementInBand) {
            const std::string id = service->getPersistentSnapshotSetId();
            if (!id.empty())
                snapshotSetId = id;
        }
    }
    reply.setAttribute("logtruncated", logTruncated ? "true" : "false");

    BackupCatalog::Job job;
    job.dataMovementMode = mode;
    job.persistentSnapshotSetId = snapshotSetId;
    job.consistencyTime = formatConsistencyTime();
    job.jobName = controller.getSession().getJobName();
    job.applications = controller.getApplications();
    job.volumeSets = controller.getVolumeSets();
    job.backupItems = controller.getBackupItems();
    Host host;
    // A host whose name cannot be found is described with what is known.
    host.initialize();
    // A failure here returns before any file is queued and leaves the text unset.
    if (int failure = BackupCatalog::build(*catalog, host, job, configFiles_); failure != 0)
        return failure;

    for (const auto& [name, stream] : configFiles_) {
        if (name.empty() || stream == nullptr)
            continue;
        // What the stream still buffers belongs to the file that is measured and sent.
        std::fflush(stream);
        const platform::HANDLE handle = platform::streamHandle(stream);
        uint64_t size = 0;
        uint32_t checksum = 0;
        // A file that cannot be measured or read is neither announced nor queued, which keeps the
        // two lists in agreement; the reply still goes.
        if (getFileSize(handle, size) != 0 || getFileCheckSum(handle, checksum) != 0)
            continue;
        auto* sending = new XmlCommand("sending");
        sending->setAttribute("filename", name);
        sending->setAttribute("length", uint64ToString(size));
        // The two numbers written one after the other, as the appliance reads them.
        sending->setAttribute("checksum", uint64ToString(size) + uintToString(checksum));
        announced->addChild(sending);
        filesToSend_.push_back(handle);
    }
    text = reply.toXml(false);
    return 0;
}

// Sends the queued files in order and stops with 1 at the first failure; an empty queue gives 0
// even without a messenger. The size is asked for again here, so a file must not change after it
// was announced.
int GatherAppMetadata::streamFiles()
{
    MevEngineMessenger* engine = backupController().getSession().getMessenger();
    for (platform::HANDLE handle : filesToSend_) {
        uint64_t size = 0;
        if (engine == nullptr || getFileSize(handle, size) != 0)
            return 1;
        int64_t offset = 0;
        if (engine->send(platform::fdFromHandle(handle), &offset, size, nullptr, nullptr, true) != 0)
            return 1;
        // The pause follows the last file too, so three files add three pauses.
        platform::sleepMs(kPauseAfterFileMs);
    }
    return 0;
}

// The text carries no time zone. With a four-digit year it takes 19 characters, well within the
// buffer.
std::string GatherAppMetadata::formatConsistencyTime()
{
    const std::tm time = backupController().getConsistencyTime();
    char text[128] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &time);
    return text;
}

// The size is meaningful only when the result is 0.
int GatherAppMetadata::getFileSize(platform::HANDLE handle, uint64_t& size)
{
    if (handle == platform::INVALID_HANDLE_VALUE)
        return -1;
    return platform::getFileSizeEx(handle, size) ? 0 : -1;
}

// The size comes first because the checksum routine needs it; a non-zero code from that routine is
// turned into -1.
int GatherAppMetadata::getFileCheckSum(platform::HANDLE handle, uint32_t& checksum)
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
