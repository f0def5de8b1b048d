#pragma once
// A backup state that holds a dialogue with the appliance: it runs its steps, answers the appliance's previous
// request with the reply named after it, and then waits for the appliance's next request before its phase is done.
//
// While it waits the state observes the session's messenger and runs a heartbeat timer (HeartbeatInterval). It
// leaves the wait by exactly one of: the next request (phase done, or failed with the state's wrong-request code
// when the request is not the awaited one), a timer expiry at which no heartbeat reaches the appliance (failed,
// kErrorHeartbeatTimeout), a closed session that no heartbeat gets through (failed, kErrorConnectionLost), or the
// job's cancel (the awaited request's failure reply with kErrorJobCancelled, then failed with it): a job-cancel ends
// a waiting job at once, and its clean-up undoes what it holds (a database in hot-backup mode) without waiting for
// the link to drop.
#include "hostagents/zurozira/jobs/backup/backup_state.h"

#include <memory>
#include <string>

class XmlCommand;

class EngineDialogueState : public BackupState {
public:
    static constexpr int kErrorHeartbeatTimeout = 5063;

    // The words of one dialogue state.
    struct Dialogue {
        // The class name that its log lines begin with.
        const char* stateName;
        // The line that opens execute (after the state's name).
        const char* openingLine;
        // The element of the reply, and the request it then waits for.
        const char* reply;
        const char* awaited;
        // The code of a missing, unreadable or wrong request.
        int wrongRequestCode;
        // The name of the failure reply for a wrong request (the awaited request's name when null).
        const char* failureReply = nullptr;
        // Whether the reply and the wrong-request failure reply carry the job's events.
        bool eventsInReply = true;
        bool eventsInFailureReply = true;
    };

    EngineDialogueState(BackupController& controller, const Dialogue& dialogue);

    // Runs the steps and sends the reply; waiting when both succeeded, else failed with the step's code, or with
    // kErrorConnectionLost when the steps succeeded and the reply did not go.
    ExecutionResult execute() override;
    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    void onHeartbeatTimeout(Messenger& messenger) override;
    // The job-cancel: the awaited request's failure reply with kErrorJobCancelled, then failed with it.
    void onCancelWatch() override;
    void onSessionClosed(Messenger& messenger) override;

    const Dialogue& dialogue() const { return dialogue_; }

protected:
    // The state's own steps, in order; the first non-zero code ends them. 0 when the state has none.
    virtual int runSteps() { return 0; }
    // The state's own attributes and children of its reply (after the common ones).
    virtual void addReplyContent(XmlCommand& reply, int code) {}
    // Reads the awaited request; 0, or the code that fails the job.
    virtual int readRequest(XmlCommand& request) { return 0; }
    // Sees every request that parsed to an element, the awaited one or not, before its name is checked.
    virtual void readAnyRequest(XmlCommand& request) {}
    // Whether the requests received and the replies sent are written to the log (always masked).
    virtual bool logsExchange() const { return true; }

    // Builds and sends the reply for the code; the send's result.
    virtual int sendReply(int code);
    // The received text parsed (null when it is empty), and its form for the log with every secret masked.
    static std::unique_ptr<XmlCommand> parseRequest(const std::string& text, std::string& logged);
    // Sends the reply for the steps' code and arms the state when both succeeded: waiting, else failed with the
    // steps' code, or with kErrorConnectionLost when the steps succeeded and the reply did not go.
    ExecutionResult replyAndWait(int code);

private:
    // Answers a wrong request with the failure reply; the job is marked ended first.
    void sendFailureReply(int code);
    // Sends a failed reply without waiting for a reconnect, or a good one with the waits; the send's result.
    int sendText(const std::string& text, bool failure);

    Dialogue dialogue_;
};
