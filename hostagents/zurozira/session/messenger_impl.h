#pragma once
// The messenger driven by a reactor: reads one message per input event, handles control messages itself, queues
// ordinary messages and hands them to its observers in arrival order; sends in the framing the peer speaks; reads
// synchronously; carries one optional timer. The link variants derive from it.
#include "hostagents/zurozira/session/io_handler.h"
#include "hostagents/zurozira/session/messenger.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MessengerEventObserver;

class MessengerImpl : public Messenger, public ACE_Event_Handler {
public:
    // READ, WRITE, TIMER and SIGNAL.
    static constexpr ACE_Reactor_Mask kBaseEventMask = 291;

    struct MessagePayload {
        std::string text;
        uint32_t code = 0;
        uint32_t type = 0;
    };
    using PayloadPtr = std::shared_ptr<MessagePayload>;

    MessengerImpl(ACE_Reactor* reactor, int initialState);
    // Cancels the messenger's timers so the reactor never calls a freed handler; a subclass that may still be
    // registered for input goes offline first.
    ~MessengerImpl() override;
    MessengerImpl(const MessengerImpl&) = delete;
    MessengerImpl& operator=(const MessengerImpl&) = delete;

    // Reactor events.
    ACE_HANDLE get_handle() const override { return ACE_INVALID_HANDLE; }
    void set_handle(ACE_HANDLE) override {}
    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    int handle_timeout(const ACE_Time_Value& now, const void* argument) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
    // The registration that makeOnline, called on a thread that does not run the reactor, left to the reactor's own
    // thread (a notification with the EXCEPT mask).
    int handle_exception(ACE_HANDLE handle) override;
    int handle_signal(int signalNumber, siginfo_t* information, ucontext_t* context) override;

    // Each observer at most once, in registration order; not owned.
    void addObserver(MessengerEventObserver* observer) override;
    void removeObserver(MessengerEventObserver* observer) override;

    ACE_HANDLE getHandle() const override { return get_handle(); }
    // The stream the messenger reads and writes: its own unless a variant has another.
    ByteStream& getStream() override { return stream_; }
    const ByteStream& getStream() const override { return stream_; }

    bool isOnline() const override { return state_ == kOnline; }
    bool isOffline() const override { return state_ == kOffline; }
    bool isClosing() const override { return state_ == kClosing; }
    int state() const { return state_; }
    int makeOnline() override;
    int makeOffline(bool triggerCloseEvent) override;
    void setClosing() override { state_ = kClosing; }
    // Has the reactor run handle_output on its thread; -1 without a reactor.
    int notify() override;

    // One message; a null code or type sends 0. 0 or -1. With makeOffline, a failed send takes the link offline.
    int send(ACE_HANDLE file, int64_t* offset, uint64_t length, const uint32_t* code = nullptr,
             const uint32_t* type = nullptr, bool makeOffline = false) override;
    int send(const std::string& text, const uint32_t* code = nullptr, const uint32_t* type = nullptr,
             bool makeOffline = false) override;
    int send(const char* data, uint64_t length, const uint32_t* code = nullptr, const uint32_t* type = nullptr,
             bool makeOffline = false) override;
    // The whole file as one message.
    int sendFile(const std::string& path, const uint32_t* code = nullptr, const uint32_t* type = nullptr,
                 bool makeOffline = false) override;

    // The next ordinary message, synchronously: 0 (a message, or none after a read time-out without a caller's
    // time-out), -1 (closed, reset, broken or offline), -2 (the caller's time-out passed).
    int recv(IOHandler::ReceiveBuffer& buffer, uint32_t* code = nullptr, uint32_t* type = nullptr,
             const ACE_Time_Value* timeout = nullptr) override;
    // Into an open file; *written gets the bytes written, or 0 when the result is not 0.
    int recvFile(FILE* file, uint64_t* written, uint32_t* code = nullptr, uint32_t* type = nullptr,
                 const ACE_Time_Value* timeout = nullptr) override;
    int recvString(std::string& text, uint32_t* code = nullptr, uint32_t* type = nullptr,
                   const ACE_Time_Value* timeout = nullptr) override;

    // Control messages; the result of the send.
    int sendHeartBeat(const std::string& text, const uint32_t* type, bool makeOffline = false) override;
    int sendAbort(const std::string& text, bool makeOffline = false) override;

    ACE_Reactor* getReactor() const override { return reactor(); }
    bool hasNoPayload() override;
    void setSecure(bool secure) override { secure_ = secure; }
    bool isSecure() const override { return secure_; }

    // A repeating timer; false when offline, without a reactor or when the reactor refused it.
    bool startTimer(const ACE_Time_Value& interval, const void* argument) override;
    bool cancelTimer() override;
    // One expiry after the stored interval (a heartbeat arrived); false without a reactor.
    bool restartTimer() override;
    bool hasTimer() const override { return timerId_ != -1; }
    ACE_Time_Value getTimerInterval() const override { return timerInterval_; }

    // A handler for one read or send.
    virtual std::unique_ptr<IOHandler> newIOHandler();
    // One message (held-back ones first), through the challenge gate. Called with the receive lock held.
    // *messageRead, when given, tells whether a message was read at all (a time-out without a caller's time-out
    // gives 0 and no message).
    virtual int readInputMessage(IOHandler::ReceiveBuffer& buffer, uint32_t* code, uint32_t* type,
                                 const ACE_Time_Value* timeout, bool* messageRead = nullptr);
    virtual ACE_Reactor_Mask eventMask() const { return kBaseEventMask; }

    // The framing the peer has used (IOHandler modes); 2 until its first message.
    int peerMode() const { return peerMode_.load(); }
    // For a reconnect that moves a new connection under this messenger: holds the send lock, so that no send of
    // any thread writes while the connection changes; and, once moved, a link that a failed send had marked
    // closing is online again (its handle never left the reactor).
    std::unique_lock<std::recursive_mutex> holdSends() { return std::unique_lock<std::recursive_mutex>(sendLock_); }
    void markMovedConnectionOnline()
    {
        int closing = kClosing;
        state_.compare_exchange_strong(closing, kOnline);
    }
    bool isAuthorised() const { return authorised_.load(); }
    // Whether this link demands the challenge of its peer (a secure link with ChallengeClient on), and whether
    // its peer is still to pass it.
    bool challengesPeer() const;
    bool awaitsChallenge() const { return !isAuthorised() && challengesPeer(); }

    // Largest message a peer may send while it is still to pass the challenge; refused on its announced length,
    // so an unproven peer cannot make the agent hold more than this.
    static constexpr uint64_t kDefaultPreChallengeLimit = 65536;
    void setPreChallengeLimit(uint64_t bytes) { preChallengeLimit_ = bytes; }
    uint64_t preChallengeLimit() const { return preChallengeLimit_.load(); }

    // The session challenge. challengeResponse answers a peer's challenge request; challengeClient demands one
    // of the peer; applyChallengeGate decides for every other message whether it passes (0) or the read fails.
    int challengeResponse(const std::string& text);
    int challengeClient(IOHandler& handler);
    int applyChallengeGate(IOHandler& handler, IOHandler::ReceiveBuffer& buffer);

    // A peer that is challenged gets this long, in all, to answer; whatever it sends meanwhile is held back, at
    // most kMaxHeldMessages messages and preChallengeLimit() bytes, so an unproven peer can neither
    // keep the session thread nor make the agent hold more than one large message.
    static constexpr int kChallengeResponseTimeoutSeconds = 60;
    static constexpr size_t kMaxHeldMessages = 16;
    void setChallengeResponseTimeout(const ACE_Time_Value& timeout) { challengeResponseTimeout_ = timeout; }
    const ACE_Time_Value& challengeResponseTimeout() const { return challengeResponseTimeout_; }

    // A link this agent opened itself. Only on such a link, or on one whose peer has passed this agent's own
    // challenge, does the agent answer a peer's challenge: otherwise any connection could have the agent answer
    // the challenge that another connection was given.
    bool isOutgoingLink() const { return outgoingLink_.load(); }

protected:
    // For variants whose going online or offline involves no input registration.
    void setState(int state) { state_ = state; }
    // Marks the peer authorised; the flag goes back only when the messenger takes a new connection.
    void setAuthorised() { authorised_.exchange(true); }
    void setOutgoingLink(bool outgoing) { outgoingLink_ = outgoing; }
    // A new connection replaces the old one: its peer has proven nothing yet, and nothing held for the old peer
    // may reach the new one's observers.
    void startNewConnection();
    // Holds a message that arrived while a challenge waited; read again before the connection.
    void holdPending(PayloadPtr payload);
    // One message or file on a fresh handler in the framing the peer has used; a null code or type sends 0. Every
    // send path goes through these, whatever its own locking, state checks and log lines. 0 or -1.
    int sendMessageInPeerMode(const char* data, uint64_t length, const uint32_t* code, const uint32_t* type);
    int sendFileInPeerMode(ACE_HANDLE file, int64_t* offset, uint64_t length, const uint32_t* code,
                           const uint32_t* type);
    // What a send carries, for the log lines of the send path.
    enum class SendKind { kMessage, kFile };
    static const char* sendCallText(SendKind kind) { return kind == SendKind::kFile ? "sendFile()" : "sendMessage()"; }
    // The steps of every send, called under the send lock; variants give them their own checks and log lines.
    // An offline link is brought online first; false (logged) when it still cannot carry a send.
    virtual bool readyForSend(SendKind kind, bool makeOffline);
    // Logs a failed send and, with makeOffline, takes the link offline (takeOfflineAfterFailedSend).
    virtual void sendFailed(int result, SendKind kind, bool makeOffline);
    // Called under the send lock. On the thread that runs the reactor, the link goes offline at once. Any other
    // thread (a service's, streaming for a job) must not wait for the reactor here: the reactor's thread may be
    // inside a dispatch that waits for this thread's work, or for the send lock to send a heartbeat. The link is
    // marked closing instead, so every later send fails at once, and its connection is shut down, so the reactor's
    // thread sees it end and takes it offline itself (handle_close), as it does for a link the peer dropped.
    void takeOfflineAfterFailedSend();
    // A message of a peer still to pass the challenge was refused on its announced length (beyond
    // preChallengeLimit()), its body unread; the link closes afterwards. What the peer is told first belongs to
    // the variant: the base tells it nothing.
    virtual void refuseOversizedRequest(IOHandler& /*handler*/, uint64_t /*announcedLength*/) {}

private:
    // Reads and handles one message (held-back ones first); handle_input's result.
    int handleOneInput();
    // A handler from newIOHandler set to the peer's framing once the peer has shown it.
    std::unique_ptr<IOHandler> newPeerModeHandler();
    bool hasPending();
    int dispatchPayloads();
    void handleControlMessage(const std::string& text, uint32_t type);
    // Calls fn on every observer registered now that is still registered when its turn comes, so an observer
    // may remove itself or others from within its call.
    template <typename Fn>
    void forEachObserver(Fn fn);
    const char* makeOfflineText(bool makeOffline) const { return makeOffline ? "true" : "false"; }

    PayloadPtr popPayload();

    std::atomic<int> state_;
    std::atomic<int> peerMode_{IOHandler::kModeUnknown};
    std::vector<MessengerEventObserver*> observers_;
    std::deque<PayloadPtr> payloads_;
    std::deque<PayloadPtr> pending_;
    // Both queues; held only around queue operations, so that a send that brings the link online can empty the
    // payload queue without the receive lock (sends never take the receive lock).
    std::mutex queueLock_;
    std::recursive_mutex receiveLock_;
    std::recursive_mutex sendLock_;
    ACE_Time_Value timerInterval_;
    const void* timerArgument_ = nullptr;
    long timerId_ = -1;
    PlainSocketStream stream_;
    bool secure_ = false;
    std::atomic<bool> authorised_{false};
    std::atomic<bool> outgoingLink_{false};
    // A registration that makeOnline left to the reactor's thread has not been made yet.
    std::atomic<bool> registrationPending_{false};
    ACE_Time_Value challengeResponseTimeout_{kChallengeResponseTimeoutSeconds};
    std::atomic<uint64_t> preChallengeLimit_{kDefaultPreChallengeLimit};
};
