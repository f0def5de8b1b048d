#pragma once
// The one state of a storage-management "executescript" job: runs the script that the request names, from the
// scripts folder and as the request's account, and answers the appliance with one "storagemgmt" reply ("OK", or
// "failed" with the code and its catalogue text).
#include "hostagents/zurozira/session/base_agent_state.h"

#include <cstdint>
#include <string>

class StorageRequestHolder;

class ExecuteScript : public BaseAgentState {
public:
    static constexpr int kErrorUnparsable = 5001;
    static constexpr int kErrorNoScriptName = 5921;
    // The holder's value (the opcode number) of an "executescript" request.
    static constexpr int kResultDone = 20;

    ExecuteScript(BaseAgentController& controller, StorageRequestHolder& request);
    ~ExecuteScript() override;

    // In the storage job's sense (a gate of success runs the state, one unset passes the phase): success for an
    // "executescript" request, otherwise unset.
    ExecutionResult newResult() override;
    // Runs the script and replies: failed with code 1 when the script failed or the reply was not sent,
    // otherwise unset (done).
    ExecutionResult execute() override;

    // 0 or the code for the reply.
    virtual int runScript(const std::string& scriptName, const std::string& user, const std::string& password);
    virtual int exeScriptUtil();
    // Whether the code is not 0 or the reply was not sent.
    virtual bool sendReply(int code);

    int32_t errorCode() const { return errorCode_; }

private:
    StorageRequestHolder& request_;
    int32_t errorCode_ = 0;
};

// The file name that a requested script name leaves: its last component, "/" and "\" both separating.
std::string requestedScriptFileName(const std::string& scriptName);
