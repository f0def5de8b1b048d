#pragma once
// Replays one saved mount against the agent itself, as the appliance would: connects to the agent's own listener,
// sends the saved restore-init (marked as a replay, with the mounted map of the saved reply), then the saved
// restore-prepare and restore-mount, each once the agent has answered the one before with "OK". Any failure ends
// the replay at once; the agent's restore job is not told. The controller runs on the thread and reactor of a
// RemountContext.
#include "hostagents/zurozira/session/base_controller.h"

#include <ace/Synch_Traits.h>
#include <ace/Task.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class ACE_Reactor;
class RemountContext;
class SockMessenger;

class RemountController : public BaseController {
public:
    // The agent answered with another value than "OK" and gave no code.
    static constexpr int kErrorUnclassified = 176;
    // The agent's answer was no XML, or not the answer to what was sent.
    static constexpr int kErrorInvalidReply = 709;

    // The saved files' suffixes after the backup name.
    static constexpr const char* kInitSuffix = "_restore-init";
    static constexpr const char* kPrepareSuffix = "_restore-prepare";
    static constexpr const char* kMountSuffix = "_restore-mount";
    static constexpr const char* kReplySuffix = "_restore-mount_response";

    RemountController(std::string backupName, std::string peerHost);
    // Takes the messenger offline, which closes the connection to the agent.
    ~RemountController() override;

    ACE_Reactor* getReactor() override;
    // Marks the controller finished, keeps the code as the context's exit code and ends the context's loop.
    void notifyQuit(int code) override;

    void setContext(RemountContext* context) { context_ = context; }
    int32_t nextPhase() const;
    int32_t phase() const { return phase_; }

protected:
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(); }

    virtual void validate();
    virtual void restoreInit();
    virtual void restorePrepare();
    virtual void restoreMount();

private:
    // tmpdata\<backup name><suffix>.
    std::string savedPath(const char* suffix) const;
    // The saved file's text; false (the replay has quit) when it cannot be read.
    bool readSaved(const char* suffix, std::string& text);
    // Sends the request, waits for the agent's answer and goes on when it is "OK" under the expected root.
    void exchange(const std::string& request, const std::string& expectedRoot);

    int32_t phase_ = 0;
    RemountContext* context_ = nullptr;
    std::unique_ptr<SockMessenger> messenger_;
    std::string backupName_;
    std::string peerHost_;
};

// The thread and reactor of one replay. open initialises the controller, activate starts the one thread, which
// starts the controller and runs the reactor until the controller quits; wait joins it.
class RemountContext : public ACE_Task<ACE_MT_SYNCH> {
public:
    explicit RemountContext(RemountController& controller);
    // Destroys the reactor: the controller goes first.
    ~RemountContext() override;

    int open(void* argument = nullptr) override;
    int svc() override;
    // Ends the loop (from the context's thread, inside a dispatch).
    void end();

    ACE_Reactor* getReactor() { return reactor_.get(); }
    RemountController& getController() { return controller_; }
    int getExitCode() const { return exitCode_.load(); }
    void setExitCode(int code) { exitCode_.store(code); }

    // Makes the calling thread the reactor's owner, starts the controller and dispatches until end(); 0.
    int runEventLoop();

private:
    RemountController& controller_;
    std::unique_ptr<ACE_Reactor> reactor_;
    std::atomic<int> exitCode_{0};
    std::atomic<bool> done_{false};
};

// Replays the image's saved mount to the agent's listener on the peer host (the key "ip" replaces it when set) and
// waits for the end; the replay's exit code (0 when the agent accepted all three requests).
int replaySavedMount(const std::string& backupName, const std::string& peerHost);
