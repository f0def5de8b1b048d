/*
 * Runs the file-level service for a file restore or a recover-files job and turns its outcomes
 * into the phase's result. newResult starts the service, and execute either opens browsing or
 * carries out the recovery. While browsing, a dispatcher registered with the messenger brings each
 * command to onInput, which queues it with the service and blocks until its future is answered.
 * The phase then ends through stopBrowsing followed by report, in that order.
 */
#include "hostagents/zurozira/jobs/restore/file_level_restore.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/state_messenger_event_dispatcher.h"

#include <ace/Future.h>

namespace {

constexpr const char* kName = "FileLevelRestore";
constexpr const char* kBrowseRoot = "restore-file";
// Reported when a command cannot be parsed, has another root element or names an unknown op.
constexpr int kInvalidCommand = -1;

} // namespace

FileLevelRestore::FileLevelRestore(RestoreController& controller) : RestoreState(controller, kName) {}

FileLevelRestore::~FileLevelRestore()
{
    // The dispatcher was made with a reference to this state, so it leaves the messenger before
    // anything is torn down. The service goes after that, when no new command can reach it through
    // this state.
    stopBrowsing();
    releaseService();
}

std::unique_ptr<FLRService> FileLevelRestore::makeService(SessionContext* session, int32_t operationType)
{
    return std::make_unique<FLRService>(session, operationType);
}

void FileLevelRestore::releaseService()
{
    // Reached from both newResult and the destructor, so having no service is a normal case.
    if (!service_)
        return;
    service_->stop();
    // A service still busy at the limit is let go of alive: its thread is still inside it.
    job_services::freeWhenClosed(service_, kServiceClosePollMs, kServiceCloseLimitMs, kName);
    service_.reset();
}

ExecutionResult FileLevelRestore::newResult()
{
    const int32_t operation = restoreController().getOperationType();
    if (operation != RestoreController::RestoreFile && operation != RestoreController::RecoverFiles)
        return passes();
    // A service left from an earlier call is closed first; the state holds one at a time.
    releaseService();
    service_ = makeService(&restoreController().getSession(), operation);
    // A start that returns 0 is not enough: the thread must also be seen running, looked at every
    // 10 ms for at most 60 s.
    if (service_->start() == 0 &&
        job_services::waitUntilRunning(*service_, kServiceStartPollMs, kServiceStartLimitMs, kName))
        return runs();
    // Passing the phase over would end the job as if the files had been recovered or browsed.
    const char* text = "FileLevelRestore: the file-level restore service did not start";
    LOG_WARN("%s", text);
    service_->setErrorMsg(text);
    // Only a recover-files job is answered here. A file restore ends with the log line and the
    // failure code. The error text is set before the reply because the reply carries it.
    if (operation == RestoreController::RecoverFiles) {
        MevEngineMessenger* messenger = restoreController().getSession().getMessenger();
        service_->sendXmlResponse(messenger, kErrorServiceNotStarted);
    }
    return failed(kErrorServiceNotStarted);
}

ExecutionResult FileLevelRestore::execute()
{
    // Without a service the operation counts as None and falls to the default, so execute before a
    // successful newResult fails with -1.
    switch (service_ ? service_->getOperationType() : RestoreController::None) {
    case RestoreController::RestoreFile: {
        const int code = initializeFileBrowse();
        if (code != 0)
            return failed(code);
        // The flag and the dispatcher are set before the observer is added, so a command that
        // arrives right after registration is already served.
        browsing_ = true;
        dispatcher_ = std::make_unique<StateMessengerEventDispatcher>(*this);
        if (MevEngineMessenger* messenger = restoreController().getSession().getMessenger())
            messenger->addObserver(dispatcher_.get());
        return waiting();
    }
    case RestoreController::RecoverFiles: {
        // A nonzero code means the request was not queued and nothing was reported yet. Once it
        // was queued, recoverFiles has reported the outcome itself, so failing here as well would
        // give the controller two results.
        const int code = recoverFiles();
        return code != 0 ? failed(code) : waiting();
    }
    default: return failed(-1);
    }
}

int FileLevelRestore::waitForOutcome(int queued, ACE_Future<ExecutionContext>& started)
{
    // A request that was not queued has no outcome to wait for, so its code is returned and the
    // future is left alone.
    if (queued != 0)
        return queued;
    StartedSet set;
    set.addFuture(started);
    return waitForAsyncEvents(set, false, false, false);
}

int FileLevelRestore::initializeFileBrowse()
{
    RestoreController& job = restoreController();
    ACE_Future<ExecutionContext> started;
    const int queued = service_->initializeFileLevelRestore(job.getApplicationsMetadata(), job.getVolumeSets(),
                                                            job.getOpenFiles(), started,
                                                            job.getSession().getMessenger());
    const int code = waitForOutcome(queued, started);
    // Only a failed outcome is logged; a request the service did not queue just returns its code
    // to execute.
    if (queued == 0 && code != 0)
        LOG_WARN("FileLevelRestore: Failed to initialize restore file browse, err %d", code);
    return code;
}

int FileLevelRestore::recoverFiles()
{
    RestoreController& job = restoreController();
    ACE_Future<ExecutionContext> started;
    const int queued = service_->initializeFileLevelRecovery(job.getAppVolumes(), job.getRecoverFilesRequest(),
                                                             started, job.getSession().getMessenger());
    if (queued != 0)
        return queued;
    const int code = waitForOutcome(queued, started);
    if (code != 0)
        LOG_WARN("FileLevelRestore: File recovery failed: %d", code);
    // From here the result travels through report, and the 0 only tells execute that this was
    // done. With an outcome of 7 the controller gets report(7) while execute returns waiting().
    stopBrowsing();
    report(code);
    return 0;
}

template <typename Entry>
int FileLevelRestore::browse(Entry entry, const std::string& command, const char* failedLine)
{
    ACE_Future<ExecutionContext> started;
    // The entry is called while the arguments are evaluated, so `started` has been handed to the
    // service before waitForOutcome looks at it. The entry's return value is the queued code.
    const int code = waitForOutcome((service_.get()->*entry)(command, started), started);
    if (code != 0)
        LOG_WARN(failedLine, code);
    return code;
}

int FileLevelRestore::getDirInfo(const std::string& command)
{
    return browse(&FLRService::restoreFileGetDirInfo, command,
                  "FileLevelRestore: Failed to browse restore file browse, err %d");
}

int FileLevelRestore::getSummary(const std::string& command)
{
    return browse(&FLRService::restoreFileGetSummary, command,
                  "FileLevelRestore: Failed to get summary for restore file browse, err %d");
}

int FileLevelRestore::sendFileList(const std::string& command)
{
    return browse(&FLRService::restoreFileDownload, command,
                  "FileLevelRestore: Failed to download restore file browse, err %d");
}

void FileLevelRestore::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    // A command that comes after browsing ended (already on its way) is not served.
    if (!browsing_)
        return;
    // The answer may be null, which leaves the code at kInvalidCommand and ends browsing like any
    // other bad command.
    const std::unique_ptr<XmlCommand> request = takeAnswer(text);
    int code = kInvalidCommand;
    bool goesOn = false;
    if (request && request->name == kBrowseRoot) {
        const std::string op = request->getAttribute("op");
        const std::string command = request->toXml(true);
        if (op == "getdirinfo") {
            code = getDirInfo(command);
            goesOn = code == 0;
        } else if (op == "getsummary") {
            code = getSummary(command);
            goesOn = code == 0;
        } else if (op == "sendfilelist") {
            // goesOn stays false even when this succeeds, so a file list that went out ends the
            // phase with 0. The two queries above end it only when they fail.
            code = sendFileList(command);
        } else {
            LOG_WARN("Invalid browse request command");
        }
    }
    if (goesOn)
        return;
    // Browsing is closed before the report, so a command that comes in while the controller acts
    // on the outcome is dropped by the check at the top.
    stopBrowsing();
    report(code);
}

void FileLevelRestore::onSessionClosed(Messenger& messenger)
{
    LOG_WARN("FileLevelRestore: MEVEngine session got terminated");
    // Uses the messenger passed in, because stopBrowsing can reach one only through the
    // controller's session and skips the removal when there is none.
    if (dispatcher_)
        messenger.removeObserver(dispatcher_.get());
    stopBrowsing();
    report(kErrorConnectionLost);
}

void FileLevelRestore::stopBrowsing()
{
    // Cleared before the early return, so commands are refused even when there is no dispatcher or
    // session left to unregister from.
    browsing_ = false;
    if (!dispatcher_ || !restoreController().hasSession())
        return;
    if (MevEngineMessenger* messenger = restoreController().getSession().getMessenger())
        messenger->removeObserver(dispatcher_.get());
}
