#pragma once
// Phase 6: file-level restore. For a file restore (browsing) the state has the file-level restore service answer
// restore-file-start and then serves the appliance's browse commands one at a time ("getdirinfo", "getsummary" keep
// it waiting, "sendfilelist" ends the phase); for a recover-files job it has the service carry out the stored
// recoverfiles request at once. The service sends every reply itself; the state sends nothing.
//
// There is no heartbeat timer in this phase: the state waits for browse commands as long as the session lives.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

#include <cstdint>
#include <memory>
#include <string>

class FLRService;
class SessionContext;
class StateMessengerEventDispatcher;

class FileLevelRestore : public RestoreState {
public:
    // The state's destructor gives a stopped service this long to close, looking once a second; one still busy
    // then (its thread inside a handler that does not return) is logged and left alive rather than freed under
    // its thread.
    static constexpr int kServiceClosePollMs = 1000;
    static constexpr int kServiceCloseLimitMs = 10 * 60 * 1000;
    // A service thread that was made but never comes to run counts as one that could not start. Either fails the
    // job with kErrorServiceNotStarted; a recover-files job is answered with it by the service's "recoverfiles"
    // reply (its text in "errormessage").
    static constexpr int kServiceStartPollMs = 10;
    static constexpr int kServiceStartLimitMs = 60 * 1000;
    static constexpr int32_t kErrorServiceNotStarted = 5042;

    explicit FileLevelRestore(RestoreController& controller);
    ~FileLevelRestore() override;

    // Runs for a file restore and a recover-files job, once their service's thread runs (see
    // kErrorServiceNotStarted); every other job passes the phase over.
    ExecutionResult newResult() override;
    // Starts browsing (the state then waits for browse commands) or runs the recovery.
    ExecutionResult execute() override;

    // One browse command while browsing.
    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    // Fails the job with kErrorConnectionLost.
    void onSessionClosed(Messenger& messenger) override;
    // No heartbeat timer runs here.
    void onHeartbeatTimeout(Messenger&) override {}

    // Each asks the service and waits for the outcome; 0 or the code.
    virtual int initializeFileBrowse();
    // Also reports the outcome to the controller.
    virtual int recoverFiles();
    virtual int getDirInfo(const std::string& command);
    virtual int getSummary(const std::string& command);
    virtual int sendFileList(const std::string& command);

    FLRService* service() { return service_.get(); }

protected:
    // The service of the job (not started).
    virtual std::unique_ptr<FLRService> makeService(SessionContext* session, int32_t operationType);

private:
    // Waits for the outcome of a request the entry queued (its return value); 0 or the code.
    int waitForOutcome(int queued, ACE_Future<ExecutionContext>& started);
    // The browse command's entry, then its outcome; a failure is logged with the line.
    template <typename Entry>
    int browse(Entry entry, const std::string& command, const char* failedLine);
    void stopBrowsing();
    void releaseService();

    std::unique_ptr<FLRService> service_;
    // Kept, unregistered, until the state goes: browsing may end inside the dispatcher's own call.
    std::unique_ptr<StateMessengerEventDispatcher> dispatcher_;
    bool browsing_ = false;
};
