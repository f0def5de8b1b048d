#pragma once
// What every state of a storage-management job shares: the gate that lets it run only for its own opcode, its run
// (the step, then one "storagemgmt" reply with the step's outcome), one step run on every storage-management
// service of the job, and the reply itself.
//
// Results, in the storage job's sense (StorageMgmtController): done (not set), waiting (success), failed.
#include "hostagents/zurozira/session/base_agent_state.h"
#include "hostagents/zurozira/session/execution_result.h"

#include <ace/Future.h>

#include <functional>
#include <memory>

class ExecutionContext;
class StorageMgmtController;
class StorageMgmtService;
class XmlCommand;

class StorageMgmtState : public BaseAgentState {
public:
    // The reply line is the state's own, with one %s for the reply's text.
    StorageMgmtState(StorageMgmtController& controller, int opcode, const char* replyLine);

    // Success (run me) when the request's opcode is the state's own, else done with code 0.
    ExecutionResult newResult() override;
    // The step, then the reply with its code: failed with 1 when the step failed or the reply did not go, else
    // done. The step's own code reaches the appliance only in the reply.
    ExecutionResult execute() override;

    static ExecutionResult done() { return ExecutionResult(); }
    static ExecutionResult waiting() { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    static ExecutionResult failed(int code) { return ExecutionResult(ExecutionResult::kStatusFailed, code); }

    StorageMgmtController& storageController() const { return *storage_; }
    int opcode() const { return opcode_; }

protected:
    // The state's work: 0 or the code for its reply.
    virtual int step() = 0;
    // Sends the reply for the step's code; 1 when the code is not 0 or the reply did not go, else 0.
    virtual int sendResponse(int code);
    // What the state adds to its reply after the opcode and the value.
    virtual void addReplyContent(XmlCommand& reply, int code) {}

    // One heartbeat to the appliance at once, when the request asked for it (its outcome is not looked at).
    void heartbeatAtOnce();

    using Started = ACE_Future<ExecutionContext>;
    using EntryPoint = std::function<int(StorageMgmtService& service, const Started& started)>;
    // Calls the entry point of every service of the job in order and waits for the calls (heartbeats to the
    // appliance meanwhile unless noHeartbeat). The first refusal stops the calls and is the answer, logged with
    // failedLine ("... err %d", when given) only when logRefusal; a failed wait is logged with it always. Without any service
    // nothing could do the work: kErrorNoStorageService, logged. 0 when every call succeeded.
    int runOnEveryService(const EntryPoint& entryPoint, const char* failedLine, bool logRefusal, bool noHeartbeat);

private:
    StorageMgmtController* storage_;
    int opcode_;
    const char* replyLine_;
};

// An operation whose state this agent does not carry yet: it answers "failed" with kErrorNotCarriedOut, so that
// the appliance never takes it for done.
class UnbuiltStorageState : public StorageMgmtState {
public:
    static constexpr int kErrorNotCarriedOut = 5040;

    UnbuiltStorageState(StorageMgmtController& controller, int opcode);

protected:
    int step() override;
    void addReplyContent(XmlCommand& reply, int code) override;
};

// The code of a step that found no storage-management service to hand its work to.
inline constexpr int kErrorNoStorageService = 5042;

// Fills the reply of an operation: its opcode word and value ("OK" for 0, else "failed"); with details the code's
// catalogue "message" and its "errorcode" on failure.
void fillStorageMgmtReply(XmlCommand& reply, const char* opcodeWord, int code, bool details);
// The job's request parsed again, for what a state reads of it itself; null when it does not parse, logged at INFO
// as "<method>: Failed to parse <request>" with the request's secrets masked.
std::unique_ptr<XmlCommand> parsedStorageRequest(const StorageMgmtController& job, const char* method);
// Serialises the reply with its XML declaration, logs it with the line (one %s) and sends it as one message on the
// session's link; 0 when it went.
int sendStorageMgmtReply(BaseAgentController& controller, const XmlCommand& reply, const char* logLine);
