#pragma once
// One accepted appliance connection, served on a thread of its own. The process-wide reactor only accepts; the
// session thread sets up SSL, then runs two private reactors: the engine reactor (the session's messenger and the
// dispatcher's request timer) and the job reactor (the job's controllers, their messengers and timers). It waits on
// both at once and lets each dispatch what is ready, so neither waits for the other's turn.
//
// Lifetime: the acceptor makes the session on the heap; it is freed when its thread has ended AND no one still
// holds its messenger (messengerRef()), since the messenger reads and writes the session's stream. Threads that
// work for the session (services, syncers) take a messengerRef() and may use it after the session ended: its
// connection is closed when the session loop ends (which frees the session's slot), and every send fails cleanly.
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"
#include "hostagents/zurozira/session/session_pause.h"

#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class ACE_Reactor;
class ConnectionDeadline;
class JobDispatcher;
class MevEngineMessenger;

class SessionContext : public ACE_Svc_Handler<TAL_SSL_SockStream, ACE_NULL_SYNCH> {
public:
    using Base = ACE_Svc_Handler<TAL_SSL_SockStream, ACE_NULL_SYNCH>;

    // Adds the job name (once the session has one) to the log lines of the thread that creates it, and makes the
    // session the thread's current session for as long as it lives.
    class SessionRegistration : public TalvoroLoggerHeaderModifier {
    public:
        explicit SessionRegistration(SessionContext* session);
        ~SessionRegistration() override;
        void writeHeader(int channel, int level, char* buffer, size_t size) override;

    private:
        std::string header_;
        SessionContext* session_;
    };

    SessionContext();
    ~SessionContext() override;

    // Starts the session thread (detached); the framework's result.
    int open(void* acceptor = nullptr) override;
    // The session thread: 0 after an orderly end, -1 when the SSL session could not be set up.
    int svc() override;
    // Called by the framework when the thread ends (or the accept failed): frees the session once no one holds
    // its messenger any more.
    void destroy() override;

    // The session's messenger; none before the thread made it and after tear-down. The raw pointer is for code
    // on the session thread; other threads take messengerRef().
    virtual MevEngineMessenger* getMessenger();
    virtual std::shared_ptr<MevEngineMessenger> messengerRef();
    // Ends the session loop after its current pass; from any thread, any number of times.
    virtual void endSession();
    bool isDone() const { return done_.load(); }
    virtual ACE_Reactor* getJobReactor() { return jobReactor_.get(); }
    virtual ACE_Reactor* getReactor() { return engineReactor_.get(); }

    // Also names the calling thread's job (threadJobName).
    virtual void setJobName(const std::string& name);
    virtual std::string getJobName() const;
    virtual void setApplicationId(const std::string& id);
    virtual std::string getApplicationId() const;
    // Set by the job's controller; a session without one is never entered in SessionList.
    virtual void setApplicationName(const std::string& name);
    virtual std::string getApplicationName() const;
    virtual void setRemoteHost(const std::string& host);
    virtual std::string getRemoteHost() const;
    virtual void setLocalHost(const std::string& host);
    virtual std::string getLocalHost() const;
    // The name the disk manager puts after "Staging_" in the folder where the job's staging volumes are mounted;
    // empty lets it choose a free mount point instead.
    virtual void setStagingMountName(const std::string& name);
    virtual std::string getStagingMountName() const;

    // The quit mark that long disk and volume loops poll through the thread's current session.
    virtual void setQuitEvent(int32_t value) { quitEvent_.store(value); }
    virtual bool isQuitEvent() const { return quitEvent_.load() == 1; }
    virtual int32_t getQuitEvent() const { return quitEvent_.load(); }
    // The job's status is that mark: a job that fails sets it to 1.
    virtual void setJobStatus(int32_t status) { setQuitEvent(status); }
    virtual int32_t getJobStatus() const { return getQuitEvent(); }

    // Sets the cancel mark (never cleared) and wakes the registered waiters (CancelNotifier), every time.
    virtual void setCancelled();
    virtual bool isCancelled() const { return cancelled_.load(); }
    // Stopped by a newer job of its application: cancelled (setCancelled), and marked so that the job's end reads
    // as a cancel ("Job canceled"), not as a link that dropped.
    virtual void setSuperseded();
    virtual bool isSuperseded() const { return superseded_.load(); }

    // The peer's (local) address as dotted text ("Unknown" when it is no IPv4 address) and as "address:port"
    // (empty when it cannot be made); 0, or -1 when the socket has no such address (outputs untouched).
    virtual int getPeerAddress(std::string& address, std::string& addressAndPort);
    virtual int getLocalAddress(std::string& address, std::string& addressAndPort);

    // The calling thread's current session (none on a thread that works for no session).
    static void setCurrent(SessionContext* session);
    static SessionContext* getCurrent();
    // The calling thread's job name, empty until a session names it.
    static const std::string& threadJobName();
    static void setThreadJobName(const std::string& name);

    // Sessions whose thread was started and that are not freed yet.
    static int liveSessions();
    // Sessions that hold a slot: started, and their connection not yet closed (the acceptor caps them).
    static int usedSlots();
    // Sessions started that have not yet made their reactors (nor ended): what they will still open.
    static int sessionsSettingUp();
    // At the cap: ends the session whose peer has proven nothing and has kept it waiting longest since it last sent
    // anything (its connection is shut down and its slot freed at once). A session whose peer's bytes wait unread,
    // or that the agent is still working on, is not waiting on its peer and is left alone, so the newest arrivals of
    // a crowd that sends nothing never push out a peer that is getting on with its handshake and request. False when
    // no session holding a slot waits on an unproven peer. Proven sessions are never ended.
    static bool displaceStalledUnproven();

    // The peer's first request has come through the gate (the peer passed the challenge, or the link asks for
    // none): from now on the link keeps the stream's own time-outs and the session cannot be displaced.
    void markPeerProven();
    bool isPeerProven() const { return proven_.load(); }
    // The agent is stopping: ends every live session at once (no end grace, handshakes cut short) and waits up to
    // waitMs for them to go; how many are left.
    static int endAllSessions(int64_t waitMs);

    // For tests and tools that drive a session without a connection thread: the session takes the reactors and
    // the messenger as its own, and clears them (taking the messenger offline) in clearResources().
    void adoptReactors(std::unique_ptr<ACE_Reactor> engine, std::unique_ptr<ACE_Reactor> job);
    void adoptMessenger(std::shared_ptr<MevEngineMessenger> messenger);
    // Takes the messenger offline and lets go of it, then frees the dispatcher and the reactors.
    void clearResources();
    JobDispatcher* dispatcher() { return dispatcher_.get(); }
    // Holds the session thread still between two passes of its loop (a reconnect moving a connection into it).
    SessionPause& pauseGate() { return pause_; }
    void setDispatcher(std::unique_ptr<JobDispatcher> dispatcher);

private:
    int addressTexts(bool peer, std::string& address, std::string& addressAndPort);
    // Puts the connection under one deadline (replacing an earlier one) while its peer is unproven; false when
    // nothing could be set to keep it.
    bool armUnprovenDeadline(int64_t milliseconds);
    // A session that cannot have what it needs: one log line naming the peer and the cause, then its connection is
    // closed and its slot freed.
    void refuse(const std::string& cause);
    // The session holds its reactors, or has ended without them: it no longer counts as being set up.
    void endSetUp();
    bool unprovenDeadlineExpired();
    void releaseSlot();
    void createMessenger();
    void releaseMessenger();

    std::atomic<bool> done_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> superseded_{false};
    std::atomic<int32_t> quitEvent_{0};

    mutable std::mutex fieldsMutex_;
    std::string jobName_;
    std::string applicationId_;
    std::string applicationName_;
    std::string remoteHost_;
    std::string localHost_;
    std::string stagingMountName_;
    std::shared_ptr<MevEngineMessenger> messenger_;

    std::unique_ptr<ACE_Reactor> engineReactor_;
    std::unique_ptr<ACE_Reactor> jobReactor_;
    std::unique_ptr<JobDispatcher> dispatcher_;
    SessionPause pause_;

    // Held from open() until the framework's destroy(): the messengers handed out keep the session alive too.
    std::mutex selfMutex_;
    std::shared_ptr<SessionContext> self_;
    bool counted_ = false;

    // The deadline of an unproven peer: its handshake, then its first request and the challenge's answer.
    std::mutex deadlineMutex_;
    std::unique_ptr<ConnectionDeadline> unprovenDeadline_;
    std::atomic<bool> proven_{false};
    std::atomic<bool> slotHeld_{false};
    std::atomic<bool> settingUp_{false};
    uint64_t startOrder_ = 0;
};
