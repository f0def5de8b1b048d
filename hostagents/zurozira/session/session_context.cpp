#include "hostagents/zurozira/session/session_context.h"

#include "hostagents/zurozira/core/job_hooks.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/handle_information.h"
#include "hostagents/platform/socket_handle.h"
#include "hostagents/zurozira/common/xml_file_parser.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/cancel_notifier.h"
#include "hostagents/zurozira/session/connection_deadline.h"
#include "hostagents/zurozira/session/job_dispatcher.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_limits.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/session_reactor.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>

namespace {

// The longest wait of one pass (the done flag set from another thread is seen within it).
constexpr long kSliceUsec = 200000;
// Notifications handled per reactor pass.
constexpr int kNotificationsPerPass = 2;

thread_local SessionContext* tCurrentSession = nullptr;
thread_local std::string tJobName;

std::atomic<int> gLiveSessions{0};
std::atomic<int> gUsedSlots{0};
std::atomic<int> gSettingUp{0};

// The sessions whose thread was started, for the shut-down and for displacing an unproven one; in start order.
std::mutex gLiveMutex;
std::set<SessionContext*> gLive;
uint64_t gStartCount = 0;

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

std::unique_ptr<ACE_Reactor> newReactor(SessionReactor*& implementation)
{
    implementation = new SessionReactor;
    return std::make_unique<ACE_Reactor>(implementation, true);
}

// The text up to the first ":" (all of it when there is none).
std::string hostPart(const std::string& addressAndPort) { return addressAndPort.substr(0, addressAndPort.find(':')); }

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
    {
        std::lock_guard<std::mutex> lock(deadlineMutex_);
        unprovenDeadline_.reset();
    }
    releaseSlot();
    endSetUp();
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
        startOrder_ = ++gStartCount;
        ++gLiveSessions;
        slotHeld_ = true;
        ++gUsedSlots;
    }
    settingUp_ = true;
    ++gSettingUp;
    // A peer that never completes its handshake must not keep a thread (and a slot) for the stream's long I/O
    // time-out; the deadline runs from here, so the session can be displaced before its thread has run.
    // On failure the acceptor closes the handler, which comes back to destroy() and frees it.
    if (!armUnprovenDeadline(int64_t{sessionLimits().handshakeSeconds} * 1000)) {
        refuse("no watchdog thread keeps its handshake's deadline");
        return -1;
    }
    int result = -1;
    if (!platform::injectedFaultOn("ACE_Task::activate", "SessionContext"))
        result = activate(THR_NEW_LWP | THR_DETACHED);
    if (result != 0) {
        refuse(formatString("no thread could be started for it (%s)", std::strerror(errno)));
        return -1;
    }
    return 0;
}

void SessionContext::refuse(const std::string& cause)
{
    {
        std::lock_guard<std::mutex> lock(deadlineMutex_);
        unprovenDeadline_.reset();
    }
    std::string address, addressAndPort;
    getPeerAddress(address, addressAndPort);
    sessionLog(SessionLogLevel::WARN, "SessionContext - the connection from %s is refused and closed: %s\n",
               addressAndPort.empty() ? std::string("an unknown peer") : addressAndPort, cause);
    peer().close();
    releaseSlot();
    endSetUp();
}

void SessionContext::endSetUp()
{
    if (settingUp_.exchange(false))
        --gSettingUp;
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
    int sslResult = peer().setupSslSession(TAL_SSL_SockStream::kAcceptingSide);
    if (sslResult == 0 && unprovenDeadlineExpired())
        sslResult = 1;
    if (sslResult != 0) {
        sessionLog(SessionLogLevel::SEVERE, "TAL_SSL_SockAcceptor: Could not setup SSL session. Closing connection.\n");
        {
            std::lock_guard<std::mutex> lock(deadlineMutex_);
            unprovenDeadline_.reset();
        }
        peer().close();
        releaseSlot();
        endSetUp();
        reactor(nullptr);
        return -1;
    }
    // One deadline for the whole first request and the challenge's answer: a peer that trickles bytes in, or
    // stops in the middle of a message, loses its connection when it passes, whatever read is in progress.
    if (!proven_.load() && !armUnprovenDeadline(int64_t{limits.firstRequestSeconds} * 1000)) {
        refuse("no watchdog thread keeps its first request's deadline");
        reactor(nullptr);
        return -1;
    }

    SessionReactor* engine = nullptr;
    SessionReactor* job = nullptr;
    errno = 0;
    engineReactor_ = newReactor(engine);
    const int engineError = errno;
    errno = 0;
    jobReactor_ = newReactor(job);
    const int jobError = errno;
    // A reactor whose notification pipe could not be made is closed already and must not be used; one whose size
    // leaves out the connection's handle would never report input on it.
    if (!engineReactor_->initialized() || !jobReactor_->initialized()) {
        const int error = !engineReactor_->initialized() ? engineError : jobError;
        refuse(formatString("no reactor could be opened for it (%s)",
                            error != 0 ? std::strerror(error) : "its notification pipe could not be made"));
        reactor(nullptr);
        engineReactor_.reset();
        jobReactor_.reset();
        return -1;
    }
    if (peer().get_handle() >= static_cast<ACE_HANDLE>(engineReactor_->size())) {
        refuse(formatString("its handle %d is beyond the %d that a session's reactor can wait on",
                            static_cast<int>(peer().get_handle()), static_cast<int>(engineReactor_->size())));
        reactor(nullptr);
        engineReactor_.reset();
        jobReactor_.reset();
        return -1;
    }
    endSetUp();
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

    // Limits on what a request may cost, read once per session.
    XmlFileParser::setAttributeLimit(
        static_cast<size_t>(configIntInRange(kConfigXmlAttributeLimit, kXmlAttributeLimitRange)));
    createMessenger();
    if (MevEngineMessenger* messenger = getMessenger())
        messenger->setPreChallengeLimit(
            static_cast<uint64_t>(configIntInRange(kConfigPreChallengeRequestSize, kPreChallengeRequestSizeRange)));
    dispatcher_ = std::make_unique<JobDispatcher>(*this);

    pause_.attach();
    while (!done_.load()) {
        // One wait on both reactors, then each dispatches what is ready: work on either is taken up at once.
        SessionReactor::waitForEither(*job, *engine, ACE_Time_Value(0, kSliceUsec));
        ACE_Time_Value noWait = ACE_Time_Value::zero;
        jobReactor_->handle_events(noWait);
        noWait = ACE_Time_Value::zero;
        engineReactor_->handle_events(noWait);
        // Between passes the thread uses neither its stream nor its reactors: a reconnect may hold it here.
        pause_.passBoundary();
    }
    pause_.detach();

    {
        std::lock_guard<std::mutex> lock(deadlineMutex_);
        unprovenDeadline_.reset();
    }
    // The messenger leaves its reactor first (by its handle), then the connection closes, under the messenger's
    // send lock so that no send of a thread still working for the session is cut in half; such a thread keeps the
    // messenger (and so the session) alive, and its later sends fail at once. The slot is free from here on.
    std::shared_ptr<MevEngineMessenger> messenger = messengerRef();
    releaseMessenger();
    if (messenger) {
        auto sends = messenger->holdSends();
        peer().close();
    } else {
        peer().close();
    }
    messenger.reset();
    releaseSlot();
    clearResources();
    sessionLog(SessionLogLevel::INFO, "Terminated connection with host %s (ipaddress %s) ", peerAddress,
               peerAddressAndPort);
    return 0;
}

bool SessionContext::armUnprovenDeadline(int64_t milliseconds)
{
    std::lock_guard<std::mutex> lock(deadlineMutex_);
    unprovenDeadline_.reset();
    unprovenDeadline_ = std::make_unique<ConnectionDeadline>(peer().get_handle(), milliseconds);
    return !unprovenDeadline_->failed();
}

bool SessionContext::unprovenDeadlineExpired()
{
    std::lock_guard<std::mutex> lock(deadlineMutex_);
    return unprovenDeadline_ && unprovenDeadline_->expired();
}

void SessionContext::markPeerProven()
{
    proven_.store(true);
    std::lock_guard<std::mutex> lock(deadlineMutex_);
    unprovenDeadline_.reset();
}

void SessionContext::releaseSlot()
{
    if (slotHeld_.exchange(false))
        --gUsedSlots;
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

void SessionContext::setDispatcher(std::unique_ptr<JobDispatcher> dispatcher) { dispatcher_ = std::move(dispatcher); }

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

void SessionContext::endSession() { done_.store(true); }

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

void SessionContext::setStagingMountName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    stagingMountName_ = name;
}

std::string SessionContext::getStagingMountName() const
{
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return stagingMountName_;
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

void SessionContext::setSuperseded()
{
    superseded_.store(true);
    setCancelled();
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

SessionContext* SessionContext::getCurrent() { return tCurrentSession; }

namespace {

// Code below the session layer (a wait on a WMI job, a disk search, an unmount) asks through these whether its
// thread's job was cancelled or told to quit, and which job it serves.
const bool gCancelCheckInstalled = [] {
    job_hooks::setCancelCheck([] {
        SessionContext* session = SessionContext::getCurrent();
        return session != nullptr && session->isCancelled();
    });
    job_hooks::setQuitCheck([] {
        SessionContext* session = SessionContext::getCurrent();
        return session != nullptr && session->isQuitEvent();
    });
    job_hooks::setJobNameSource([] {
        SessionContext* session = SessionContext::getCurrent();
        return session != nullptr ? session->getJobName() : std::string();
    });
    return true;
}();

} // namespace

const std::string& SessionContext::threadJobName() { return tJobName; }

void SessionContext::setThreadJobName(const std::string& name) { tJobName = name; }

int SessionContext::liveSessions() { return gLiveSessions.load(); }

int SessionContext::usedSlots() { return gUsedSlots.load(); }

int SessionContext::sessionsSettingUp() { return gSettingUp.load(); }

bool SessionContext::displaceStalledUnproven()
{
    std::lock_guard<std::mutex> lock(gLiveMutex);
    // Ranked: a peer that has sent nothing at all goes before one that has sent something; then the one that has
    // kept its session waiting longest; then the older session.
    SessionContext* oldest = nullptr;
    std::tuple<bool, int64_t, uint64_t> oldestRank;
    for (SessionContext* session : gLive) {
        if (session->proven_.load() || !session->slotHeld_.load())
            continue;
        // A peer whose bytes wait for the agent, or whose last bytes the agent is still working on, keeps the
        // session busy for the agent's sake, not its own. (The handle is read while the session may be closing it:
        // a number taken meanwhile only misjudges one session this once.)
        TAL_SSL_SockStream& stream = session->peer();
        if (!stream.awaitingInput() || platform::hasUnreadInput(static_cast<int>(stream.get_handle())))
            continue;
        const auto rank = std::make_tuple(stream.heardFromPeer(), stream.lastInputMs(), session->startOrder_);
        if (oldest == nullptr || rank < oldestRank) {
            oldest = session;
            oldestRank = rank;
        }
    }
    if (oldest == nullptr)
        return false;
    {
        // The watchdog shuts the socket down under its own lock, so a handle the session has already closed
        // (and whose number may be reused) is never touched.
        std::lock_guard<std::mutex> deadlineLock(oldest->deadlineMutex_);
        if (oldest->unprovenDeadline_)
            oldest->unprovenDeadline_->expireNow();
    }
    oldest->endSession();
    oldest->releaseSlot();
    return true;
}

int SessionContext::endAllSessions(int64_t waitMs)
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        for (SessionContext* session : gLive)
            session->endSession();
    }
    ConnectionDeadline::expireAll();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while ((gLiveSessions.load() > 0 || gRunningThreads.load() > 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The last step of a thread's exit (the libraries' per-thread clean-up) follows the count; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return gLiveSessions.load();
}
