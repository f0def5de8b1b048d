/*
 * Carries one storage-management operation from its gate to its reply. The gate compares the
 * request's opcode with the state's own; a state let through runs its step, and the step's code
 * goes into a reply that is logged masked and then sent. Steps that need the services go through
 * one shared loop, which queues a call on each service and then waits for them together. The free
 * functions at the end fill, send and re-parse the XML for the states.
 */
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

// Keeps the replyLine pointer without copying the text, so the caller's string must outlive the
// state, as a literal does.
StorageMgmtState::StorageMgmtState(StorageMgmtController& controller, int opcode, const char* replyLine)
    : BaseAgentState(controller), storage_(&controller), opcode_(opcode), replyLine_(replyLine)
{}

// The success value means "run me" here, whereas the same value returned by a run would mean that
// the state is still waiting.
ExecutionResult StorageMgmtState::newResult()
{
    return storage_->getOpcode() == opcode_ ? waiting() : done();
}

ExecutionResult StorageMgmtState::execute()
{
    // The reply goes out for a failed step too. A step that returns 5042 yields a "failed" reply,
    // sendResponse turns that into 1, and the job sees failed(1), not 5042.
    const int replied = sendResponse(step());
    return replied != 0 ? failed(replied) : done();
}

int StorageMgmtState::sendResponse(int code)
{
    XmlCommand reply(StorageMgmtNames::kStorageMgmt);
    // Details are left out here, so the message and error code appear only if the state's
    // addReplyContent puts them in.
    fillStorageMgmtReply(reply, StorageMgmtController::opcodeWord(opcode_), code, false);
    addReplyContent(reply, code);
    const int sent = sendStorageMgmtReply(*storage_, reply, replyLine_);
    return code != 0 || sent != 0 ? 1 : 0;
}

void StorageMgmtState::heartbeatAtOnce()
{
    if (!storage_->isSendHeartBeat())
        return;
    if (MevEngineMessenger* messenger = storage_->getSession().getMessenger()) {
        const uint32_t type = ControlMessage::kHeartbeat;
        messenger->sendHeartBeat(std::string(), &type, false);
    }
}

// With three services of which the second refuses with 7, the third is never called, the first
// one's queued call is not waited for, and 7 is returned.
int StorageMgmtState::runOnEveryService(const EntryPoint& entryPoint, const char* failedLine, bool logRefusal,
                                        bool noHeartbeat)
{
    const StorageMgmtController::Services& services = storage_->getServices();
    // Work that no service takes is not done: answered as a refused queue would be, never as success.
    if (services.empty()) {
        LOG_WARN("%s: No storage-management service to carry out the request, err %d",
                 StorageMgmtController::opcodeWord(opcode_), kErrorNoStorageService);
        return kErrorNoStorageService;
    }
    // The set goes with the step: calls queued before a refusal finish on their own and are not read.
    StartedSet started;
    for (const std::unique_ptr<StorageMgmtService>& service : services) {
        // Each call gets its own future from the set, which is what lets the single wait below
        // cover them all.
        Started future = started.createFuture();
        const int code = entryPoint(*service, future);
        if (code != 0) {
            if (logRefusal && failedLine != nullptr)
                LOG_WARN(failedLine, code);
            return code;
        }
    }
    const int waited = waitForAsyncEvents(started, false, false, noHeartbeat);
    if (waited != 0 && failedLine != nullptr)
        LOG_WARN(failedLine, waited);
    return waited;
}

UnbuiltStorageState::UnbuiltStorageState(StorageMgmtController& controller, int opcode)
    : StorageMgmtState(controller, opcode, "StorageMgmtController: Sending XML response to the client: %s")
{}

int UnbuiltStorageState::step()
{
    LOG_WARN("StorageMgmtController: %s is not carried out by this agent", StorageMgmtController::opcodeWord(opcode()));
    return kErrorNotCarriedOut;
}

void UnbuiltStorageState::addReplyContent(XmlCommand& reply, int code)
{
    // The base has filled the reply without details; this second fill, with details on, is what
    // adds the catalogue message and the error code.
    fillStorageMgmtReply(reply, StorageMgmtController::opcodeWord(opcode()), code, true);
}

void fillStorageMgmtReply(XmlCommand& reply, const char* opcodeWord, int code, bool details)
{
    reply.setAttribute(StorageMgmtNames::kOpcode, opcodeWord);
    reply.setAttribute("value", code == 0 ? "OK" : "failed");
    if (details && code != 0) {
        reply.setAttribute(StorageMgmtNames::kMessage, getErrorMessage(code));
        reply.setIntAttribute("errorcode", code);
    }
}

int sendStorageMgmtReply(BaseAgentController& controller, const XmlCommand& reply, const char* logLine)
{
    const std::string text = reply.toXml(false);
    // A reply may repeat what its request named, secrets of the appliance's included (the users of an export).
    LOG_INFO(logLine, maskRequestForLog(reply, text));
    // A missing session, a missing messenger and a failed send all end as 1. The line above has
    // been logged by then, so it does not prove that the reply went.
    MevEngineMessenger* messenger = controller.hasSession() ? controller.getSession().getMessenger() : nullptr;
    return messenger != nullptr && messenger->send(text) == 0 ? 0 : 1;
}

std::unique_ptr<XmlCommand> parsedStorageRequest(const StorageMgmtController& job, const char* method)
{
    const std::string text = job.getRequestText();
    std::unique_ptr<XmlCommand> request(XmlCommand::create(text));
    // A parsed request with an empty root name counts as unparsable, so callers need only test for
    // null.
    if (!request || request->name.empty()) {
        LOG_INFO("%s: Failed to parse %s", method, maskRequestForLog(text));
        return nullptr;
    }
    return request;
}
