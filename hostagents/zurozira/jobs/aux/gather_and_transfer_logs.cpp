/*
 * Gathers log files of this host into files_ and hands them to the engine at the other end of the
 * session, a few at a time. execute fills the table and sends the first offers; from then on
 * onInput drives the work, since an answer of BEGIN sends a file's bytes and END or SKIP closes it
 * and makes room for the next offer. An entry normally moves from kGathered through kOffered and
 * kSending to kFinished, and inFlight_ counts the open offers. Once nothing is left unfinished, a
 * logtransfer-finish message goes out and the controller gets the result.
 */
#include "hostagents/zurozira/jobs/aux/gather_and_transfer_logs.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/log_transfer_controller.h"
#include "hostagents/zurozira/services/gather_app_logs_service.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace {

// These go out as the type attribute of an offer, so the receiver sees them as they are spelled
// here.
constexpr const char* kTypeApplog = "Applog";
constexpr const char* kTypeAgentLog = "AgentLog";
constexpr const char* kTypeSyslog = "Syslog";
constexpr const char* kTypeCore = "Core";

ExecutionResult failed(int code)
{
    ExecutionResult result;
    result.setErrorCode(code);
    return result;
}

// The size of a plain file (links not followed: the log folders hold files, not pointers elsewhere).
bool regularFileSize(const std::string& path, uint64_t& size)
{
    platform::FileStatus status;
    if (!platform::files().getStatus(path, status, false) || !status.isRegular)
        return false;
    size = status.size;
    return true;
}

} // namespace

GatherAndTransferLogs::GatherAndTransferLogs(LogTransferController& controller, std::unique_ptr<LogCollector> collector)
    : BaseAgentState(controller), collector_(std::move(collector))
{}

GatherAndTransferLogs::~GatherAndTransferLogs() = default;

// The cast is unchecked; it holds because the constructor takes nothing but a
// LogTransferController and passes that to the base.
LogTransferController& GatherAndTransferLogs::transferController()
{
    return static_cast<LogTransferController&>(getController());
}

ExecutionResult GatherAndTransferLogs::newResult() { return ExecutionResult(); }

// Enters one file under a fresh UUID, which from here on is its key in every message. A path that
// is missing or no regular file is dropped without a log line. foundText is a format string that
// must take exactly one string, the path.
void GatherAndTransferLogs::addEntry(const std::string& path, const char* type, bool removeAfterSend,
                                     const char* foundText)
{
    uint64_t size = 0;
    if (!regularFileSize(path, size))
        return;
    LOG_TRACE(foundText, path);
    // One generator per thread: it is set up once instead of for every file, and a
    // random_generator must not be shared between threads without a lock.
    static thread_local boost::uuids::random_generator generator;
    LogFileEntry entry;
    // A clash of two random UUIDs is all but impossible; a new one is drawn rather than losing a file.
    do
        entry.uuid = boost::uuids::to_string(generator());
    while (files_.count(entry.uuid) != 0);
    entry.path = path;
    entry.size = size;
    entry.type = type;
    entry.removeAfterSend = removeAfterSend;
    files_.emplace(entry.uuid, entry);
}

// Starts all services first and waits for them together. A service that fails to start is logged
// and left out of the wait, while a failed wait drops the application logs altogether; in both
// cases the other kinds of log are still gathered.
void GatherAndTransferLogs::gatherApplicationLogs()
{
    LogTransferController& controller = transferController();
    StartedSet started;
    for (const std::unique_ptr<GatherAppLogsService>& service : controller.getServices()) {
        ACE_Future<ExecutionContext> future;
        const int code = service->gatherAppLogs(future);
        if (code != 0) {
            LOG_WARN("GatherAndTransferLogs::gatherAppLogs returned %d", code);
            continue;
        }
        started.addFuture(future);
    }
    const int code = waitForAsyncEvents(started, false, true, false);
    if (code != 0) {
        LOG_WARN("GatherAndTransferLogs: Failed to gather application logs, err %d", code);
        return;
    }
    // The paths are read after the wait, when the gathering has ended. They are entered with
    // removeAfterSend, so sendFileContents deletes them once it has had its turn.
    for (const std::unique_ptr<GatherAppLogsService>& service : controller.getServices())
        for (const std::string& path : service->getLogFiles())
            addEntry(path, kTypeApplog, true, "GatherAndTransferLogs: Found Application log file '%s' to send");
}

ExecutionResult GatherAndTransferLogs::execute()
{
    LOG_INFO("GatherAndTransferLogs: Gathering logs for transfer");
    LogTransferController& controller = transferController();
    collector_->setNonBlocking(controller.getNonBlocking());

    if (controller.getApplog())
        gatherApplicationLogs();

    LogCollector::Paths paths;
    // Any nonzero setting lists all agent logs, and the maximum count and the date range are then
    // not looked at.
    if (controller.getAllAgentLogs() != 0)
        collector_->listAllAgentLogs(paths);
    else
        collector_->listAgentLogs(paths, controller.getMaxAgentLogs(), controller.getStartDate(),
                                  controller.getEndDate());
    for (const std::string& path : paths)
        addEntry(path, kTypeAgentLog, false, "GatherAndTransferLogs: Found agent log file '%s' to send");

    if (controller.getSyslog())
        for (const char* log : {"Application", "System"}) {
            // An empty path means there is no backup to send for this log; the other one is still
            // tried. The backup is a copy made for the transfer, hence removeAfterSend.
            const std::string path = collector_->backupEventLog(log);
            if (!path.empty())
                addEntry(path, kTypeSyslog, true, "GatherAndTransferLogs: Found syslog/EventLog file '%s' to send");
        }

    if (controller.getCore()) {
        // The list still holds the agent logs; without the clear they could be entered a second
        // time as core files.
        paths.clear();
        collector_->getCoreFiles(paths);
        for (const std::string& path : paths)
            addEntry(path, kTypeCore, false, "GatherAndTransferLogs: Found core file '%s' to send");
    }

    if (const int code = startNextFileTransfers())
        return failed(code);
    // Nothing to send: the appliance would otherwise wait for an offer that never comes, and the session with it.
    if (isTransferComplete()) {
        sendLogTransferFinish(0);
        return ExecutionResult(ExecutionResult::kStatusSuccess, 0);
    }
    // The first offers went out before the state listens; answers are read on this same thread only after the
    // phase returns, so none is lost.
    startWatchingSession();
    // The outcome is still open here. It reaches the controller later through processStateResult,
    // from reportAfterAnswer or onSessionClosed.
    return ExecutionResult();
}

// A setting of 0 or less counts as 1. With a limit of 0 no file would ever be offered, and the
// phase would wait for answers to offers it never made.
int GatherAndTransferLogs::offerLimit() { return std::max(1, transferController().getMaxFileStreams()); }

// Fills the free places with offers. With a limit of 2 and five files, the first call offers two;
// an END lowers inFlight_ to 1 and the next call offers one more. The first offer that fails ends
// the loop with its code.
int GatherAndTransferLogs::startNextFileTransfers()
{
    const int limit = offerLimit();
    for (auto& [uuid, entry] : files_) {
        if (inFlight_ >= limit)
            break;
        if (entry.state != LogFileEntry::kGathered)
            continue;
        if (const int code = sendFileTransferStart(uuid))
            return code;
        // Counted only after the offer went out, so a failed one takes no place and its entry
        // stays kGathered.
        ++inFlight_;
    }
    return 0;
}

int GatherAndTransferLogs::sendFileTransferStart(const std::string& uuid)
{
    auto found = files_.find(uuid);
    if (found == files_.end())
        return kErrorInvalidUuid;
    LogFileEntry& entry = found->second;
    // A log rotated since the gathering is shorter now: it is announced with what it still holds, since exactly
    // the announced bytes must follow.
    uint64_t size = 0;
    // A file that has vanished keeps its gathered size here; sendFileContents finds out when it
    // opens it and sends an empty chunk.
    if (regularFileSize(entry.path, size) && size < entry.size)
        entry.size = size;

    std::string name = LogCollector::fileNameOf(entry.path);
    // Files from different folders may share a name. The first x.log goes out as it is; a second
    // one, /b/x.log, is offered as _b_x.log, its full path with the separators replaced.
    if (usedNames_.count(name) != 0) {
        name = entry.path;
        std::replace(name.begin(), name.end(), '\\', '_');
        std::replace(name.begin(), name.end(), '/', '_');
    }
    usedNames_.insert(name);

    XmlCommand offer("filetransfer-start");
    offer.setAttribute("uuid", uuid);
    offer.setAttribute("name", name);
    offer.setAttribute("size", uint64ToString(entry.size));
    offer.setAttribute("type", entry.type);
    const int code = sendText(offer.toDocument(), false);
    if (code == 0)
        entry.state = LogFileEntry::kOffered;
    return code;
}

// logAsInfo chooses the log level and nothing else. The result is 0 on success, -1 when the
// session has no messenger, otherwise the messenger's code.
int GatherAndTransferLogs::sendText(const std::string& text, bool logAsInfo)
{
    if (logAsInfo)
        LOG_INFO("GatherAndTransferLogs: Sending XML response to Mev engine: %s", text);
    else
        LOG_TRACE("GatherAndTransferLogs: Sending XML response to Mev engine: %s", text);
    MevEngineMessenger* messenger = transferController().getSession().getMessenger();
    if (messenger == nullptr)
        return -1;
    return messenger->send(text, nullptr, nullptr, true);
}

// Answers a BEGIN with one datachunk header followed by the raw bytes of the file. The length in
// the header must equal the bytes that follow, so the size is settled on the open handle before
// the header is built.
int GatherAndTransferLogs::sendFileContents(const std::string& uuid)
{
    auto found = files_.find(uuid);
    if (found == files_.end())
        return kErrorInvalidUuid;
    LogFileEntry& entry = found->second;

    // All three share modes are given because a log may still be in use: its writer can go on
    // writing, renaming or deleting it during the transfer.
    platform::HANDLE file =
        platform::createFileW(platform::fromUtf8(entry.path), platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                              platform::OPEN_EXISTING, 0);
    uint64_t current = 0;
    if (file != platform::INVALID_HANDLE_VALUE && !platform::getFileSizeEx(file, current)) {
        platform::closeHandle(file);
        file = platform::INVALID_HANDLE_VALUE;
    }
    if (file == platform::INVALID_HANDLE_VALUE) {
        LOG_INFO("GatherAndTransferLogs: Failed to open %s", entry.path);
        // A file that cannot be opened is still answered, with a length of 0 and no bytes after
        // the header, and that alone does not fail the transfer.
        entry.size = 0;
    } else if (current < entry.size) {
        // Shorter than announced: the frame carries what is there, and says so in its header.
        entry.size = current;
    }

    XmlCommand chunk("datachunk");
    chunk.setAttribute("uuid", uuid);
    chunk.setAttribute("offset", "0");
    // A file that has grown sends no more than was announced: offered with 1000 bytes and now 1500
    // long, it sends 1000; now 400 long, it sends 400.
    chunk.setAttribute("length", uint64ToString(entry.size));
    chunk.setAttribute("IsLastChunk", "true");
    int code = sendText(chunk.toDocument(), false);
    if (file == platform::INVALID_HANDLE_VALUE)
        return code;
    if (code == 0) {
        LOG_TRACE("GatherAndTransferLogs: Sending %Q bytes of file '%s' to Mev engine", entry.size, entry.path);
        MevEngineMessenger* messenger = transferController().getSession().getMessenger();
        int64_t offset = 0;
        code = messenger == nullptr
                   ? -1
                   : messenger->send(platform::fdFromHandle(file), &offset, entry.size, nullptr, nullptr, true);
    }
    platform::closeHandle(file);
    // The deletion does not depend on the send's result. Agent logs and core files are entered
    // without the flag and stay in place.
    if (entry.removeAfterSend)
        platform::deleteFileW(platform::fromUtf8(entry.path));
    return code;
}

int GatherAndTransferLogs::sendLogTransferFinish(int code)
{
    XmlCommand finish("logtransfer-finish");
    finish.setAttribute("value", code == 0 ? "OK" : "failed");
    if (code != 0) {
        finish.setAttribute("message", getErrorMessage(code));
        // The cast makes a negative code unsigned: -1 is sent as 4294967295.
        finish.setAttribute("errorcode", uintToString(static_cast<uint32_t>(code)));
    }
    return sendText(finish.toDocument(), true);
}

bool GatherAndTransferLogs::isTransferComplete() const
{
    // True for an empty table as well, which is how execute notices that there is nothing to send.
    return std::all_of(files_.begin(), files_.end(),
                       [](const auto& item) { return item.second.state == LogFileEntry::kFinished; });
}

// Checks the answer, moves the file's state on and leaves the verdict to reportAfterAnswer. The
// checks do not return early, and a later one overwrites the code of an earlier one: a wrong
// element that also lacks its action is reported as kErrorMissingAction.
void GatherAndTransferLogs::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    LOG_TRACE("GatherAndTransferLogs: Received MEVEngine response: %s", text);
    // Stays null for an empty text, so the checks below test the pointer before they use it.
    std::unique_ptr<XmlCommand> message;
    if (!text.empty()) {
        message = std::make_unique<XmlCommand>();
        message->parse(text);
    }
    int code = 0;
    if (!message || message->name != "filetransfer-start") {
        LOG_WARN("GatherAndTransferLogs: received invalid message %s from MevEngine", text);
        code = kErrorWrongElement;
    }
    std::string uuid;
    std::string action;
    if (!message || !message->lookupAttribute("uuid", uuid)) {
        LOG_WARN("GatherAndTransferLogs: message from MevEngine missing %s attribute: %s", "uuid", text);
        code = kErrorMissingUuid;
    }
    if (!message || !message->lookupAttribute("action", action)) {
        LOG_WARN("GatherAndTransferLogs: message from MevEngine missing %s attribute: %s", "action", text);
        code = kErrorMissingAction;
    }

    auto found = files_.find(uuid);
    if (found == files_.end()) {
        LOG_WARN("GatherAndTransferLogs: file_id %s is not valid", uuid);
        // An answer that matches no entry is only logged: no state changes, and the phase goes on
        // waiting.
        return;
    }
    LogFileEntry& entry = found->second;
    if (action == "END" || action == "SKIP") {
        // Only an open offer frees a place: a second END, or a SKIP of a file never offered, changes no count.
        if (entry.state == LogFileEntry::kOffered || entry.state == LogFileEntry::kSending)
            --inFlight_;
        entry.state = LogFileEntry::kFinished;
    } else if (action == "BEGIN") {
        // A file is sent only out of an open offer. A repeated BEGIN finds it in kSending and
        // fails the phase instead of sending the bytes twice.
        if (entry.state != LogFileEntry::kOffered) {
            LOG_WARN("GatherAndTransferLogs: Received %s for uuid=%s which is not ready to be sent (%d)", action, uuid,
                     entry.state);
            code = kErrorWrongState;
        } else {
            entry.state = LogFileEntry::kSending;
            const int sent = sendFileContents(uuid);
            if (sent != 0) {
                LOG_WARN("GatherAndTransferLogs: sendFileContents(%s) failed with error %d", uuid, sent);
                code = sent;
            } else {
                // The file just sent keeps its place until its END arrives, so this offers more
                // only if places were still free.
                code = startNextFileTransfers();
            }
        }
    }
    // After an error nothing new is offered, since reportAfterAnswer is about to end the phase.
    if (action != "BEGIN" && code == 0)
        code = startNextFileTransfers();
    reportAfterAnswer(code);
}

// Ends the phase when all files are finished or the code is not 0; otherwise it does nothing and
// the next answer is awaited. The finish message goes out only in the first case, with "failed" if
// the last answer carried an error. An error while files are still open goes to the controller
// alone.
void GatherAndTransferLogs::reportAfterAnswer(int code)
{
    if (isTransferComplete()) {
        sendLogTransferFinish(code);
        stopWatchingSession();
        transferController().processStateResult(code == 0 ? ExecutionResult(ExecutionResult::kStatusSuccess, 0)
                                                          : failed(code));
        return;
    }
    if (code != 0) {
        stopWatchingSession();
        transferController().processStateResult(failed(code));
    }
}

// No finish message is tried here, as the session that would carry it is gone. Files still open
// are given up, and the controller gets kErrorConnectionLost.
void GatherAndTransferLogs::onSessionClosed(Messenger&)
{
    LOG_WARN("GatherAndTransferLogs: MEVEngine session got terminated");
    stopWatchingSession();
    transferController().processStateResult(failed(kErrorConnectionLost));
}
