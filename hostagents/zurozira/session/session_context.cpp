#include "hostagents/zurozira/session/session_context.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/handle_information.h"
#include "hostagents/zurozira/session/cancel_notifier.h"
#include "hostagents/zurozira/session/connection_deadline.h"
#include "hostagents/zurozira/session/job_dispatcher.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_limits.h"
#include "hostagents/zurozira/session/session_log.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

namespace {

// Each reactor waits at most this long per pass, and the two take turns.
constexpr long kSliceUsec = 200000;
// Notifications handled per reactor pass.
constexpr int kNotificationsPerPass = 2;

thread_local SessionContext* tCurrentSession = nullptr;
thread_local std::string tJobName;

std::atomic<int> gLiveSessions{0};

// The sessions whose thread was started, for the shut-down; and the stop that cuts their end grace short.
std::mutex gLiveMutex;
std::set<SessionContext*> gLive;
std::condition_variable gStopSignal;
bool gStopping = false;

// Session threads that have not finished exiting: counted down by a thread-local object, whose destructor runs
// as the thread exits, after the session itself is gone.
std::atomic<int> gRunningThreads{0};
struct ThreadExitCount {
    bool counted = false;
    void start()
    {
        if (!counted) {
            ++gRunningThreads;
            counted = true;
        }
    }
    ~ThreadExitCount()
    {
        if (counted)
            --gRunningThreads;
    }
};
thread_local ThreadExitCount tThreadExit;

std::unique_ptr<ACE_Reactor> newReactor()
{
    return std::make_unique<ACE_Reactor>(new ACE_Select_Reactor, true);
}

// The text up to the first ":" (all of it when there is none).
std::string hostPart(const std::string& addressAndPort)
{
    return addressAndPort.substr(0, addressAndPort.find(':'));
}

} // namespace

// ---- registration -------------------------------------------------------------------------------------------

SessionContext::SessionRegistration::SessionRegistration(SessionContext* session) : session_(session)
{
    if (session_ != nullptr) {
        SessionContext::setCurrent(session_);
        tJobName.clear();
    }
}

SessionContext::SessionRegistration::~SessionRegistration()
{
    if (session_ != nullptr)
        tCurrentSession = nullptr;
}

void SessionContext::SessionRegistration::writeHeader(int, int, char* buffer, size_t size)
{
    if (size == 0)
        return;
    buffer[0] = '\0';
    if (header_.empty() && session_ != nullptr)
        header_ = session_->getJobName();
    if (header_.empty())
        return;
    size_t n = std::min(header_.size(), size - 1);
    std::memcpy(buffer, header_.data(), n);
    buffer[n] = '\0';
}

// ---- the session ------------------------------------------------------------------------------------------

SessionContext::SessionContext() = default;

SessionContext::~SessionContext()
{
    clearResources();
    // Nothing is removed from a reactor from here on: the thread (or clearResources) left none behind.
    reactor(nullptr);
    if (counted_) {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gLive.erase(this);
        --gLiveSessions;
    }
}

int SessionContext::open(void*)
{
    {
        std::lock_guard<std::mutex> lock(selfMutex_);
        // Deleting through the class keeps the framework's own allocator pairing.
        self_ = std::shared_ptr<SessionContext>(this, [](SessionContext* session) { delete session; });
    }
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gLive.insert(this);
        counted_ = true;
        ++gLiveSessions;
    }
    // On failure the acceptor closes the handler, which comes back to destroy() and frees it.
    return activate(THR_NEW_LWP | THR_DETACHED);
}

void SessionContext::destroy()
{
    std::shared_ptr<SessionContext> self;
    {
        std::lock_guard<std::mutex> lock(selfMutex_);
        self = std::move(self_);
    }
    if (!self)
        Base::destroy();
    // Otherwise dropping `self` frees the session, unless a messenger handed out still holds it.
}

int SessionContext::svc()
{
    tThreadExit.start();
    SessionRegistration registration(this);
    done_ = false;

    std::string localAddress, localAddressAndPort, peerAddress, peerAddressAndPort;
    getLocalAddress(localAddress, localAddressAndPort);
    getPeerAddress(peerAddress, peerAddressAndPort);

    const SessionLimits limits = sessionLimits();
    int sslResult = 1;
    {
        // A peer that never completes its handshake must not keep this thread (and a session slot) for the
        // stream's long I/O time-out.
        ConnectionDeadline deadline(peer().get_handle(), int64_t{limits.handshakeSeconds} * 1000);
        sslResult = peer().setupSslSession(TAL_SSL_SockStream::kAcceptingSide);
        if (sslResult == 0 && deadline.expired())
            sslResult = 1;
    }
    if (sslResult != 0) {
        sessionLog(SessionLogLevel::SEVERE, "TAL_SSL_SockAcceptor: Could not setup SSL session. Closing connection.\n");
        peer().close();
        reactor(nullptr);
        return -1;
    }

    engineReactor_ = newReactor();
    jobReactor_ = newReactor();
    reactor(jobReactor_.get());
    engineReactor_->owner(ACE_Thread::self());
    jobReactor_->owner(ACE_Thread::self());
    engineReactor_->max_notify_iterations(kNotificationsPerPass);
    jobReactor_->max_notify_iterations(kNotificationsPerPass);

    if (!platform::setHandleInformation(static_cast<int>(peer().get_handle()), platform::HANDLE_FLAG_INHERIT, 0))
        sessionLog(SessionLogLevel::WARN, "Failed to mark accepted socket socket as not inheritable\n");

    sessionLog(SessionLogLevel::INFO, "Accepted %s connection from host %s (from %s to %s)",
               peer().describeConnection(), peerAddress, peerAddressAndPort, localAddressAndPort);
    setRemoteHost(hostPart(peerAddressAndPort));
    setLocalHost(hostPart(localAddressAndPort));

    createMessenger();
    dispatcher_ = std::make_unique<JobDispatcher>(*this);

    pause_.attach();
    while (!done_.load()) {
        ACE_Time_Value jobSlice(0, kSliceUsec);
        jobReactor_->handle_events(jobSlice);
        ACE_Time_Value engineSlice(0, kSliceUsec);
        engineReactor_->handle_events(engineSlice);
        // Between passes the thread uses neither its stream nor its reactors: a reconnect may hold it here.
        pause_.passBoundary();
    }
    pause_.detach();

    // Threads that still work for the session may use its messenger for a little while, unless the agent stops.
    {
        std::unique_lock<std::mutex> lock(gLiveMutex);
        gStopSignal.wait_for(lock, std::chrono::milliseconds(limits.endGraceMs), [] { return gStopping; });
    }

    clearResources();
    sessionLog(SessionLogLevel::INFO, "Terminated connection with host %s (ipaddress %s) ", peerAddress,
               peerAddressAndPort);
    return 0;
}

void SessionContext::createMessenger()
{
    std::shared_ptr<SessionContext> keep;
    {
        std::lock_guard<std::mutex> lock(selfMutex_);
        keep = self_;
    }
    // Whoever holds the messenger holds the session too: the messenger works on the session's stream.
    auto* raw = new MevEngineMessenger(engineReactor_.get(), peer());
    raw->setJobEnd(false);
    std::shared_ptr<MevEngineMessenger> messenger(raw, [keep](MevEngineMessenger* m) mutable {
        delete m;
        keep.reset();
    });
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    messenger_ = std::move(messenger);
}

void SessionContext::releaseMessenger()
{
    std::shared_ptr<MevEngineMessenger> messenger;
    {
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        messenger = std::move(messenger_);
    }
    if (!messenger)
        return;
    // A holder that outlives the session must never reach the dispatcher through it.
    if (dispatcher_)
        messenger->removeObserver(dispatcher_.get());
    // Offline closes the stream when the link is still up; a holder's later sends then fail at once.
    messenger->makeOffline(false);
    // The engine reactor goes away with the session: a messenger that outlives it must never reach it.
    if (engineReactor_)
        engineReactor_->purge_pending_notifications(messenger.get());
    messenger->reactor(nullptr);
}

void SessionContext::clearResources()
{
    releaseMessenger();
    if (engineReactor_)
        engineReactor_->purge_pending_notifications(nullptr);
    if (jobReactor_)
        jobReactor_->purge_pending_notifications(nullptr);
    // The dispatcher frees the controller, whose handlers live on the job reactor.
    dispatcher_.reset();
    engineReactor_.reset();
    if (reactor() == jobReactor_.get())
        reactor(nullptr);
    jobReactor_.reset();
}

void SessionContext::adoptReactors(std::unique_ptr<ACE_Reactor> engine, std::unique_ptr<ACE_Reactor> job)
{
    engineReactor_ = std::move(engine);
    jobReactor_ = std::move(job);
    reactor(jobReactor_.get());
}

void SessionContext::adoptMessenger(std::shared_ptr<MevEngineMessenger> messenger)
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    messenger_ = std::move(messenger);
}

void SessionContext::setDispatcher(std::unique_ptr<JobDispatcher> dispatcher)
{
    dispatcher_ = std::move(dispatcher);
}

MevEngineMessenger* SessionContext::getMessenger()
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return messenger_.get();
}

std::shared_ptr<MevEngineMessenger> SessionContext::messengerRef()
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return messenger_;
}

void SessionContext::endSession()
{
    done_.store(true);
}

void SessionContext::setJobName(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        jobName_ = name;
    }
    tJobName = name;
}

std::string SessionContext::getJobName() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return jobName_;
}

void SessionContext::setApplicationId(const std::string& id)
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    applicationId_ = id;
}

std::string SessionContext::getApplicationId() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return applicationId_;
}

void SessionContext::setApplicationName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    applicationName_ = name;
}

std::string SessionContext::getApplicationName() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return applicationName_;
}

void SessionContext::setRemoteHost(const std::string& host)
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    remoteHost_ = host;
}

std::string SessionContext::getRemoteHost() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return remoteHost_;
}

void SessionContext::setLocalHost(const std::string& host)
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    localHost_ = host;
}

std::string SessionContext::getLocalHost() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return localHost_;
}

void SessionContext::setCancelled()
{
    cancelled_.exchange(true);
    CancelNotifier::instance()->notifyAll();
}

int SessionContext::getPeerAddress(std::string& address, std::string& addressAndPort)
{
    return addressTexts(true, address, addressAndPort);
}

int SessionContext::getLocalAddress(std::string& address, std::string& addressAndPort)
{
    return addressTexts(false, address, addressAndPort);
}

int SessionContext::addressTexts(bool peerSide, std::string& address, std::string& addressAndPort)
{
    ACE_INET_Addr inet;
    int result = peerSide ? peer().get_remote_addr(inet) : peer().get_local_addr(inet);
    if (result != 0) {
        sessionLog(SessionLogLevel::WARN, peerSide ? " get_remote_addr failed." : " get_local_addr failed.");
        return -1;
    }
    if (inet.get_type() == AF_INET) {
        uint32_t ip = inet.get_ip_address();
        address = formatString("%d.%d.%d.%d", (ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
    } else {
        sessionLog(SessionLogLevel::WARN, peerSide ? "Failed to get peer addr" : "Failed to get local addr");
        address = "Unknown";
    }
    char text[128] = {};
    if (inet.addr_to_string(text, sizeof text, 1) == 0)
        addressAndPort = text;
    else
        addressAndPort.clear();
    return 0;
}

void SessionContext::setCurrent(SessionContext* session)
{
    if (tCurrentSession != session)
        tCurrentSession = session;
}

SessionContext* SessionContext::getCurrent()
{
    return tCurrentSession;
}

const std::string& SessionContext::threadJobName()
{
    return tJobName;
}

void SessionContext::setThreadJobName(const std::string& name)
{
    tJobName = name;
}

int SessionContext::liveSessions()
{
    return gLiveSessions.load();
}

int SessionContext::endAllSessions(int64_t waitMs)
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gStopping = true;
        for (SessionContext* session : gLive)
            session->endSession();
    }
    gStopSignal.notify_all();
    ConnectionDeadline::expireAll();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while ((gLiveSessions.load() > 0 || gRunningThreads.load() > 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The last step of a thread's exit (the libraries' per-thread clean-up) follows the count; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return gLiveSessions.load();
}
