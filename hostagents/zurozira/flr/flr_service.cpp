/*
 * Requests are taken on the caller's thread and worked off on the service's own. An entry
 * operation wraps its work in a method request and queues it; svc serves the queue, and each
 * request calls back into the service, to initializeFileLevelRestore_Impl or processBrowseCommand.
 * Replies leave through sendDocument. Browse handlers are made when their command is queued, over
 * the volume sets and messenger held at that moment, so initializeFileLevelRestore has to be
 * called before the first browse command.
 */
#include "hostagents/zurozira/flr/flr_service.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/flr_method_requests.h"
#include "hostagents/zurozira/flr/restore_file_browse_handlers.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <ace/Thread.h>

#include <exception>

namespace {

constexpr const char* kServiceType = "FileLevelRestore";

} // namespace

RestoreFileBrowseCommandHandler_MO::RestoreFileBrowseCommandHandler_MO(
    FLRService& service, const ACE_Future<ExecutionContext>& started,
    std::unique_ptr<RestoreFileBrowseCommandHandler> handler, std::unique_ptr<XmlCommand> command)
    : ServiceMethodRequest(started), service_(service), handler_(std::move(handler)), command_(std::move(command))
{}

// Defaulted here, where the handler and command types are complete, because the unique_ptr members
// delete them.
RestoreFileBrowseCommandHandler_MO::~RestoreFileBrowseCommandHandler_MO() = default;

int RestoreFileBrowseCommandHandler_MO::run(ExecutionResult&)
{
    // The command pointer is null when the browse request came with empty text.
    return service_.processBrowseCommand(*handler_, command_.get());
}

FLRService::FLRService(SessionContext* session, int32_t operationType)
    : BaseService(session), operationType_(operationType)
{}

FLRService::~FLRService() = default;

std::string FLRService::getServiceType() const { return kServiceType; }

int FLRService::svc()
{
    // ACE ties a reactor's event handling to its owner thread. svc runs on the new thread, so
    // ownership is taken here, before any request is served.
    getReactor()->owner(ACE_Thread::self());
    // A local object, so the registration spans the whole serving loop and ends when svc returns.
    SessionContext::SessionRegistration registration(getSession());
    setRunning();
    LOG_INFO(" Begin eventloop ( ServiceType:%s )\n", kServiceType);
    serveRequests(kDequeueWaitSeconds);
    LOG_INFO(" End eventloop ( ServiceType:%s )\n", kServiceType);
    return 0;
}

int FLRService::close(u_long)
{
    // Must stay the last use of the object: once the service is marked closed its owner may delete
    // it.
    markClosed();
    return 0;
}

int FLRService::sendDocument(MevEngineMessenger* messenger, const XmlCommand& reply)
{
    if (messenger == nullptr)
        return -1;
    return messenger->send(reply.serialize(), nullptr, nullptr, true);
}

int FLRService::initializeFileLevelRestore(const std::string&, const VolumeSets& volumeSets,
                                           const OpenFiles& openFiles, ACE_Future<ExecutionContext>& started,
                                           MevEngineMessenger* messenger)
{
    LOG_INFO("initializeFileLevelRestore: Queueing async request\n");
    // The members are set before the request is queued, because the service thread may run it at
    // once and reads messenger_. The messenger is kept as a plain pointer and has to outlive the
    // queued requests.
    volumeSets_ = volumeSets;
    openFiles_ = openFiles;
    messenger_ = messenger;
    return queueRequest(new InitializeFileLevelRestore_MO(*this, started));
}

int FLRService::initializeFileLevelRestore_Impl()
{
    // Nothing about the volume sets is checked here: "OK" says only that the service thread has
    // reached the request.
    XmlCommand reply("restore-file-start");
    reply.setAttribute("value", "OK");
    LOG_INFO("FLRService::initializeFileLevelRestore_Impl: Sending restore-file-start response");
    return sendDocument(messenger_, reply);
}

int FLRService::restoreFileGetSummary(const std::string& command, ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("restoreFileGetSummary: Queuing async request\n");
    return queueBrowseCommand(BrowseCommand::GetSummary, command, started);
}

int FLRService::restoreFileGetDirInfo(const std::string& command, ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("restoreFileGetDirInfo: Queuing async request\n");
    return queueBrowseCommand(BrowseCommand::GetDirInfo, command, started);
}

int FLRService::restoreFileDownload(const std::string& command, ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("restoreFileDownload: Queuing async request\n");
    return queueBrowseCommand(BrowseCommand::SendFileList, command, started);
}

int FLRService::queueBrowseCommand(BrowseCommand which, const std::string& text,
                                   ACE_Future<ExecutionContext>& started)
{
    // Parsing and the making of the handler happen on the caller's thread; only the handler's
    // execute waits for the service thread. Empty text leaves the command null, and the request is
    // queued all the same.
    std::unique_ptr<XmlCommand> command;
    if (!text.empty()) {
        command = std::make_unique<XmlCommand>();
        command->parse(text);
    }
    return queueRequest(new RestoreFileBrowseCommandHandler_MO(*this, started, makeBrowseHandler(which),
                                                               std::move(command)));
}

std::unique_ptr<RestoreFileBrowseCommandHandler> FLRService::makeBrowseHandler(BrowseCommand command)
{
    switch (command) {
    case BrowseCommand::GetDirInfo:
        return std::make_unique<RestoreFileBrowseGetDirInfoHandler>(volumeSets_, messenger_, *this);
    case BrowseCommand::GetSummary:
        return std::make_unique<RestoreFileBrowseGetSummaryHandler>(volumeSets_, messenger_, *this);
    case BrowseCommand::SendFileList: break;
    }
    // SendFileList leaves the switch to get here, so every path returns a handler. An enumerator
    // added later without a case of its own would get the file sender too.
    return std::make_unique<RestoreFileBrowseSendFileHandler>(volumeSets_, messenger_, *this);
}

int FLRService::processBrowseCommand(RestoreFileBrowseCommandHandler& handler, XmlCommand* command)
{
    std::unique_ptr<XmlCommand> reply;
    // A listing of a large or damaged image may run out of memory: the command fails, the agent goes on.
    try {
        // Any code but 0, negative ones included, ends the command without a reply from here and
        // becomes the request's outcome.
        if (const int code = handler.execute(command)) {
            // The job's reply carries the error text; the log names it beside the code.
            LOG_WARN("FLRService::processBrowseCommand: Cannot process command %s for restore-file request, err %d: %s",
                     handler.getName(), code, getErrorMsg());
            return code;
        }
        reply = handler.takeResponse();
    } catch (const std::exception& error) {
        LOG_WARN("FLRService::processBrowseCommand: Command %s for restore-file request failed: %s", handler.getName(),
                 std::string(error.what()));
        // The exception's text is kept as the service's error text, since the code -1 alone does
        // not tell what happened.
        setErrorMsg(std::string("Cannot process command ") + handler.getName() + ": " + error.what());
        return -1;
    }
    // A handler may succeed and still leave no response; that counts as failure 1, so the pointer
    // is never null when it is sent below.
    if (!reply) {
        LOG_WARN("FLRService::processBrowseCommand: command %s left no reply", handler.getName());
        return 1;
    }
    return sendDocument(messenger_, *reply);
}
