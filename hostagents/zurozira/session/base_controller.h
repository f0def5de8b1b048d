#pragma once
// The phase engine of a job. The job dispatcher makes a controller for one request with the session as its only
// argument, initialises it with the request text, starts it, tells it when it is being let go, and deletes it.
//
// A concrete controller numbers its phases from 1 and supplies the step of each (executeCurrentPhase) and the
// next number (moveToNextPhase); a controller that cleans up after a failure also answers cleanupOnFailure with
// true and sets its cleanup phase in moveToCleanupPhase. The states of a step report every outcome to
// processStateResult; the controller never advances inside that call but posts a notification to its own
// messenger and takes the next step when the session's job reactor delivers it.
#include "hostagents/zurozira/session/execution_result.h"

#include <cstdint>
#include <memory>
#include <string>

class ACE_Reactor;
class CallBackMessenger;
class Messenger;
class StateTransitionEventDispatcher;

class BaseController {
public:
    // Reading a file that cannot be opened.
    static constexpr int kErrorReadFile = 5582;

    BaseController();
    virtual ~BaseController();
    BaseController(const BaseController&) = delete;
    BaseController& operator=(const BaseController&) = delete;

    // The reactor on which the controller's messengers run.
    virtual ACE_Reactor* getReactor() = 0;
    // Parses the request and creates the job's states; 0, or an error code (the dispatcher then ends the session).
    // Here: parseRequest and initStates, whose results are not used, and 0.
    virtual int init(const std::string& request);
    // A successful result (status -1, code 0).
    virtual ExecutionResult newResult();
    // Starts the job: onStart, prepareStart, beforeTransitions, setupTransitionMessenger, then the first transition
    // is posted to the reactor; the post's result. No phase runs inside this call.
    virtual int start(void* a = nullptr, void* b = nullptr, void* c = nullptr);
    virtual bool isFinished() const;
    virtual void setFinished(int32_t flag);
    // Called by the dispatcher just before it deletes the controller.
    virtual void beforeRelease() {}
    // A job that must not run beside a live job of the same application answers true: the dispatcher then refuses
    // it (refuseAsSecondJob answers the request) instead of ending the older job.
    virtual bool refusesSecondJob() const { return false; }
    virtual void refuseAsSecondJob(const std::string& olderJob) {}
    // Has the reactor run handleTransition later, on its own thread.
    virtual void scheduleTransition();
    // Ends the job with the result's code (notifyQuit).
    virtual void finish(ExecutionResult result);
    // Ends the job and its session; a code other than 0 is a failure.
    virtual void notifyQuit(int code) = 0;
    // One transition: a failed job retries its phase, moves to its cleanup phase or ends; otherwise the next phase.
    // Then the current phase's step runs.
    virtual void handleTransition(Messenger& messenger);
    // A state's outcome. An unset result is ignored; a failure ends the job unless the controller cleans up after
    // failures (then the first failure is kept and the job ends with it once the cleanup step reports); otherwise
    // the next transition is scheduled unless the job has ended. The given result's code (the kept failure's when
    // the job ends with it).
    virtual int processStateResult(ExecutionResult result);
    virtual ExecutionResult getExecutionResult() const;

protected:
    // The steps of start and init, for concrete controllers to fill in; each answers 0 here.
    virtual int parseRequest(const std::string& request);
    virtual int prepareStart();
    virtual int initStates();
    virtual int beforeTransitions();
    // Makes the transition messenger on getReactor(), observed by the transition dispatcher, and brings it online.
    virtual int setupTransitionMessenger();
    virtual void onStart(void* a, void* b, void* c) {}
    // Runs the step of the current phase; an unknown phase does nothing.
    virtual void executeCurrentPhase() = 0;
    virtual void moveToNextPhase() {}
    virtual void moveToCleanupPhase() {}
    virtual void retryCurrentPhase() {}
    virtual bool cleanupOnFailure() { return false; }
    virtual bool shouldRetry(ExecutionResult result) { return false; }
    // The file's whole content in text mode (a CR LF reads as LF); 0, or kErrorReadFile when it cannot be read.
    virtual int readFromFile(const std::string& path, std::string& text);

    CallBackMessenger* transitionMessenger() { return transitionMessenger_.get(); }
    // The job's outcome; changed only by a failure kept for cleanup and by a retry.
    ExecutionResult& result() { return result_; }

private:
    std::unique_ptr<StateTransitionEventDispatcher> transitionDispatcher_;
    std::unique_ptr<CallBackMessenger> transitionMessenger_;
    int32_t finished_ = 0;
    ExecutionResult result_;
};
