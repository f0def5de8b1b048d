/*
 * Turns reactor callbacks into observer calls: each input event reads a message, control messages
 * go straight to the observers, and ordinary ones pass through a queue that is drained in arrival
 * order. The reactor callbacks that reach observers hold the receive lock, which is recursive so
 * that an observer may call back into the messenger. The queue lock is taken after it and released
 * before an observer runs. Going online clears the queue and registers with the reactor; on a
 * thread that does not run the reactor, that registration is passed over by a notification and
 * completed in handle_exception. Closing drops what is queued, goes offline and then tells the
 * observers.
 */
#include "hostagents/zurozira/session/messenger_impl.h"

#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/messenger_event_observer.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/session_reactor.h"

#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <algorithm>
#include <cerrno>
#include <climits>

MessengerImpl::MessengerImpl(ACE_Reactor* reactor, int initialState)
    : ACE_Event_Handler(reactor, 0), state_(initialState)
{}

MessengerImpl::~MessengerImpl()
{
    // The second argument keeps the reactor from calling handle_close for the cancelled timer,
    // which would otherwise run on an object that is being destroyed.
    if (timerId_ != -1 && reactor() != nullptr)
        reactor()->cancel_timer(this, 1);
    // A registration left to the reactor's thread must not reach a messenger that is gone.
    if (registrationPending_.load() && reactor() != nullptr)
        reactor()->purge_pending_notifications(this, ACE_Event_Handler::EXCEPT_MASK);
}

template <typename Fn>
void MessengerImpl::forEachObserver(Fn fn)
{
    // The copy keeps the loop valid when a callback changes the list. With A, B and C registered,
    // if A removes B, the copy still holds B but the lookup fails, so B is skipped and C is
    // called. An observer added during the round is first called at the next event.
    std::vector<MessengerEventObserver*> snapshot = observers_;
    for (MessengerEventObserver* observer : snapshot) {
        if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end())
            fn(observer);
    }
}

void MessengerImpl::addObserver(MessengerEventObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void MessengerImpl::removeObserver(MessengerEventObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

bool MessengerImpl::hasNoPayload()
{
    // Taking the receive lock first means that a caller on another thread waits for a dispatch in
    // progress to finish. The order, receive lock before queue lock, is the same wherever both are
    // held. Messages held back during a challenge are not counted.
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    std::lock_guard<std::mutex> queue(queueLock_);
    return payloads_.empty();
}

// Gives the oldest queued message to the caller, or null when the queue is empty. Both
// dispatchPayloads and recv take from here, so a message goes to one of them and not to both.
MessengerImpl::PayloadPtr MessengerImpl::popPayload()
{
    std::lock_guard<std::mutex> queue(queueLock_);
    if (payloads_.empty())
        return nullptr;
    PayloadPtr payload = std::move(payloads_.front());
    payloads_.pop_front();
    return payload;
}

void MessengerImpl::holdPending(PayloadPtr payload)
{
    std::lock_guard<std::mutex> queue(queueLock_);
    pending_.push_back(std::move(payload));
}

void MessengerImpl::startNewConnection()
{
    authorised_.store(false);
    std::lock_guard<std::mutex> queue(queueLock_);
    pending_.clear();
}

int MessengerImpl::notify()
{
    if (reactor() == nullptr)
        return -1;
    return reactor()->notify(this, ACE_Event_Handler::WRITE_MASK);
}

int MessengerImpl::makeOnline()
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::makeOnline fd = %d, state = %d mask = %d \n", get_handle(),
               state_.load(), static_cast<int>(eventMask()));
    if (state_ == kOnline)
        return 0;
    if (get_handle() == ACE_INVALID_HANDLE)
        return -1;
    {
        // Messages left from before the link went offline are dropped, so they are not delivered
        // as if they belonged to the resumed link.
        std::lock_guard<std::mutex> queue(queueLock_);
        payloads_.clear();
    }
    if (ACE_Reactor* r = reactor()) {
        // A thread that does not run the reactor (a service's send after a reconnect brought a new connection) must
        // not wait for it, for the reason takeOfflineAfterFailedSend gives: the send goes out at once, and the
        // reactor's own thread registers the link for input when it next looks.
        if (get_handle() != ACE_STDIN && !SessionReactor::isRunByCallingThread(r)) {
            // Both values must be set before the notification, because the reactor's thread may
            // run handle_exception at once. It skips the registration if it still sees the link
            // offline, and a flag set afterwards would stay true with nothing pending.
            state_ = kOnline;
            registrationPending_.store(true);
            if (r->notify(this, ACE_Event_Handler::EXCEPT_MASK) == 0)
                return 0;
            registrationPending_.store(false);
            state_ = kOffline;
            sessionLog(SessionLogLevel::WARN, "Messenger::makeOnline could not reach the reactor's thread: errno %d \n",
                       errno);
            return -1;
        }
        // Standard input goes through ACE's own helper, which is given a thread manager because on
        // some platforms it reads standard input on a separate thread.
        int result = get_handle() == ACE_STDIN
                         ? ACE_Event_Handler::register_stdin_handler(this, r, ACE_Thread_Manager::instance())
                         : r->register_handler(this, eventMask());
        // The state has not been changed yet on this path, so a refused registration leaves the
        // link as it was and a later call can try again.
        if (result != 0) {
            sessionLog(SessionLogLevel::WARN, "Messenger::makeOnline register_handler() FAILED with err %d errno %d \n",
                       result, errno);
            return result;
        }
    }
    state_ = kOnline;
    sessionLog(SessionLogLevel::DEBUG, "Messenger::makeOnline ONLINE succeeded");
    return 0;
}

// Ends with the link offline even when the reactor refuses the removal, which is only logged. With
// triggerCloseEvent, remove_handler calls handle_close from inside this call while the state is
// still unchanged; handle_close then comes back here with false, sets the link offline and tells
// the observers.
int MessengerImpl::makeOffline(bool triggerCloseEvent)
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::makeOffline fd = %d, state = %d mask = %d triggerCloseEvent = %d \n",
               get_handle(), state_.load(), static_cast<int>(eventMask()), triggerCloseEvent ? 1 : 0);
    if (state_ == kOffline)
        return 0;
    if (ACE_Reactor* r = reactor()) {
        ACE_Reactor_Mask mask = eventMask();
        // Without this flag the reactor would call handle_close again, and handle_close itself
        // calls this method.
        if (!triggerCloseEvent)
            mask |= ACE_Event_Handler::DONT_CALL;
        int result = get_handle() == ACE_STDIN
                         ? ACE_Event_Handler::remove_stdin_handler(r, ACE_Thread_Manager::instance())
                         : r->remove_handler(this, mask);
        if (result != 0)
            sessionLog(SessionLogLevel::DEBUG, "Messenger::makeOffline remove_handler() FAILED with err %d errno %d \n",
                       result, errno);
    }
    state_ = kOffline;
    return 0;
}

int MessengerImpl::handle_input(ACE_HANDLE handle)
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::handle_input handle = %d get_handle() = %d state %d \n", handle,
               get_handle(), state_.load());
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    if (state_ == kOffline)
        return 0;
    if (handle == ACE_INVALID_HANDLE) {
        // A notification with the READ mask.
        forEachObserver([this](MessengerEventObserver* o) { o->onOutput(*this); });
        return 0;
    }
    // A result of -1 makes the reactor remove the handler and call handle_close, so a failed read
    // closes the link without further steps here.
    int result = handleOneInput();
    // Messages held back during a challenge are already read: the socket will not signal them again, so they
    // are handled now, oldest first.
    while (result == 0 && state_ != kOffline && hasPending())
        result = handleOneInput();
    return result;
}

bool MessengerImpl::hasPending()
{
    std::lock_guard<std::mutex> queue(queueLock_);
    return !pending_.empty();
}

int MessengerImpl::handleOneInput()
{
    std::string text;
    IOHandler::StringReceiveBuffer buffer(text);
    uint32_t code = 0;
    uint32_t type = 0;
    bool messageRead = false;
    // No time-out is passed, so a read that waited too long comes back as 0 with messageRead
    // false, not as -2.
    int result = readInputMessage(buffer, &code, &type, nullptr, &messageRead);
    if (result != 0) {
        sessionLog(SessionLogLevel::DEBUG, "Messenger::handle_input returning ret %d \n", result);
        return result;
    }
    // Without this check, a read that timed out would be queued as an empty message and reach
    // observers that accept empty ones.
    if (!messageRead)
        return 0;
    // Control messages are not queued, so they overtake ordinary messages that are still waiting
    // for an observer.
    if (code == ControlMessage::kCode) {
        handleControlMessage(text, type);
        sessionLog(SessionLogLevel::DEBUG, "Messenger::handle_input returning ret %d \n", 0);
        return 0;
    }
    auto payload = std::make_shared<MessagePayload>();
    payload->text = std::move(text);
    payload->code = code;
    payload->type = type;
    {
        // The scope ends before dispatchPayloads because popPayload takes the same lock, which is
        // not recursive; holding it on would deadlock.
        std::lock_guard<std::mutex> queue(queueLock_);
        payloads_.push_back(std::move(payload));
    }
    return dispatchPayloads();
}

// Translates a control message into its observer call. A progress or copy report that cannot be
// parsed is dropped, as is an unknown type. Challenge requests do not get this far, since
// readInputMessage answers them itself.
void MessengerImpl::handleControlMessage(const std::string& text, uint32_t type)
{
    switch (type) {
    case ControlMessage::kHeartbeat:
        forEachObserver([this](MessengerEventObserver* o) { o->onHeartbeat(*this); });
        break;
    case ControlMessage::kLogText:
        if (!text.empty())
            sessionLog(SessionLogLevel::INFO, "ZurOziraMsg:%s", text);
        break;
    case ControlMessage::kAbort:
    case ControlMessage::kAbortWithFlag: {
        bool flag = type == ControlMessage::kAbortWithFlag;
        forEachObserver([this, flag](MessengerEventObserver* o) { o->onAbort(*this, flag); });
        break;
    }
    case ControlMessage::kProgress: {
        int percentage = 0;
        if (ControlMessage::parseProgress(text, percentage))
            forEachObserver([this, percentage](MessengerEventObserver* o) { o->onProgress(*this, percentage); });
        break;
    }
    case ControlMessage::kDataCopied: {
        int64_t bytes = 0;
        double duration = 0.0;
        if (ControlMessage::parseDataCopied(text, bytes, duration))
            forEachObserver(
                [this, bytes, duration](MessengerEventObserver* o) { o->onDataCopied(*this, bytes, duration); });
        break;
    }
    default: break;
    }
}

int MessengerImpl::dispatchPayloads()
{
    // With no observer the messages stay queued, for recv or for an observer added later. The list
    // is checked again for each message: if two are queued and the only observer removes itself
    // while handling the first, the second stays in the queue.
    while (!observers_.empty()) {
        PayloadPtr payload = popPayload();
        if (!payload)
            break;
        forEachObserver([this, &payload](MessengerEventObserver* o) {
            // An empty message is withheld per observer, but it has already left the queue, so it
            // is gone even if none of them accepts it.
            if (payload->text.empty() && !o->acceptsEmptyMessage())
                return;
            o->onInput(*this, payload->text, payload->code, payload->type);
        });
    }
    return 0;
}

int MessengerImpl::handle_output(ACE_HANDLE handle)
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::handle_output handle = %d get_handle() = %d state %d \n", handle,
               get_handle(), state_.load());
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    forEachObserver([this](MessengerEventObserver* o) { o->onOutput(*this); });
    return 0;
}

int MessengerImpl::handle_timeout(const ACE_Time_Value&, const void* argument)
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::handle_timeout get_handle() = %d state %d \n", get_handle(),
               state_.load());
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    forEachObserver([this, argument](MessengerEventObserver* o) { o->onTimeout(*this, argument); });
    return 0;
}

int MessengerImpl::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask)
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::handle_close handle = %d get_handle() = %d state %d \n", handle,
               get_handle(), state_.load());
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        payloads_.clear();
    }
    // Goes offline before the observers are told, so that isOffline is already true inside
    // onClose.
    makeOffline(false);
    forEachObserver([this](MessengerEventObserver* o) { o->onClose(*this); });
    return 0;
}

int MessengerImpl::handle_exception(ACE_HANDLE)
{
    registrationPending_.store(false);
    // A link that went offline meanwhile stays out of the reactor. One that a failed send has marked closing since
    // is registered all the same: its connection is shut down, and reading its end here takes it offline.
    if (state_ == kOffline || get_handle() == ACE_INVALID_HANDLE || reactor() == nullptr)
        return 0;
    if (reactor()->register_handler(this, eventMask()) != 0) {
        sessionLog(SessionLogLevel::WARN, "Messenger::makeOnline register_handler() FAILED with errno %d \n", errno);
        // makeOnline reported success before this registration was tried, so a refusal has to undo
        // the online state here. The next send finds the link offline and tries makeOnline again.
        makeOffline(false);
    }
    return 0;
}

int MessengerImpl::handle_signal(int signalNumber, siginfo_t* information, ucontext_t* context)
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::handle_signal get_handle() = %d state %d \n", get_handle(),
               state_.load());
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    forEachObserver([this, signalNumber, information, context](MessengerEventObserver* o) {
        o->onSignal(*this, signalNumber, information, context);
    });
    return 0;
}

// Replaces a running timer, so the messenger has one at a time. The interval and argument are kept
// for restartTimer, and the first expiry comes one interval from now.
bool MessengerImpl::startTimer(const ACE_Time_Value& interval, const void* argument)
{
    if (state_ == kOffline || reactor() == nullptr)
        return false;
    timerInterval_ = interval;
    // Caps the seconds at 2147483647, so an interval of 3000000000 seconds is shortened to that.
    if (timerInterval_.sec() > INT_MAX)
        timerInterval_.sec(INT_MAX);
    timerArgument_ = argument;
    cancelTimer();
    timerId_ = reactor()->schedule_timer(this, timerArgument_, timerInterval_, timerInterval_);
    return timerId_ >= 0;
}

bool MessengerImpl::cancelTimer()
{
    if (reactor() == nullptr)
        return false;
    // Having no timer to cancel counts as success.
    if (timerId_ < 0)
        return true;
    timerId_ = -1;
    // The reactor returns how many timers it cancelled. A single-expiry timer from restartTimer
    // that has already run out gives 0, and so false.
    return reactor()->cancel_timer(this, 1) > 0;
}

bool MessengerImpl::restartTimer()
{
    if (reactor() == nullptr)
        return false;
    reactor()->cancel_timer(this, 1);
    // No repeat interval is given, so this timer expires once. With a 30 second interval and a
    // restart after 20 seconds, the expiry comes at 50 seconds instead of 30, and no other follows
    // until the timer is started or restarted.
    timerId_ = reactor()->schedule_timer(this, timerArgument_, timerInterval_);
    return timerId_ >= 0;
}
