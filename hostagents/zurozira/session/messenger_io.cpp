// Reading and sending of the messenger.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/socket_handle.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/file_receive_buffer.h"
#include "hostagents/zurozira/session/messenger_impl.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/session_reactor.h"

#include <cerrno>
#include <cstring>

namespace {

// A read that only waited too long; anything else means the connection can no longer be trusted.
bool isTimeoutError(int err) { return err == ETIME || err == ETIMEDOUT; }

} // namespace

// Picks the transport for one read or send. The messenger's stream is used only when the link's
// handle is the stream's own and not a standard one; otherwise the handler works on the bare
// handle.
std::unique_ptr<IOHandler> MessengerImpl::newIOHandler()
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger newIOHandler");
    ACE_HANDLE handle = get_handle();
    ByteStream& stream = getStream();
    if (handle != ACE_STDIN && handle != ACE_STDOUT && handle != ACE_STDERR && handle == stream.get_handle()) {
        // setSecure only stores a flag; the stream is switched to SSL here, when the first handler
        // is made after it, and stays switched for later ones.
        if (!stream.sslMode() && secure_)
            stream.setSslMode(true);
        return std::make_unique<IOHandler>(stream);
    }
    // A link that reads standard input has to write its replies to standard output, since one
    // handle cannot serve both directions.
    return std::make_unique<IOHandler>(handle, handle == ACE_STDIN ? ACE_STDOUT : handle);
}

// Returns the first message that is not a challenge request and passes the gate. Requests are
// answered inside the loop, and each pass makes a new handler, so the frame limit follows the
// peer's current standing. A result of 0 does not prove that a message came; messageRead does.
int MessengerImpl::readInputMessage(IOHandler::ReceiveBuffer& buffer, uint32_t* code, uint32_t* type,
                                    const ACE_Time_Value* timeout, bool* messageRead)
{
    if (messageRead)
        *messageRead = false;
    for (;;) {
        sessionLog(SessionLogLevel::DEBUG, "Messenger::readInputMessage get_handle() = %d state %d \n", get_handle(),
                   state_.load());
        std::unique_ptr<IOHandler> handler = newIOHandler();
        // Until the peer has proven itself, a request is small; the limit also holds for what it sends while
        // the challenge waits for its answer (read through this handler).
        if (awaitsChallenge())
            handler->setFrameLimit(preChallengeLimit());
        uint32_t messageCode = 0;
        uint32_t messageType = 0;
        PayloadPtr held;
        {
            // The lock covers only the removal from the queue. Held across the blocking read
            // below, it would stall a send on another thread that brings the link online and has
            // to empty the payload queue.
            std::lock_guard<std::mutex> queue(queueLock_);
            if (!pending_.empty()) {
                held = std::move(pending_.front());
                pending_.pop_front();
            }
        }
        // A held message was already read and framed, so it skips the connection and leaves
        // peerMode_ alone, but it still goes through the challenge check and the gate below.
        if (held) {
            buffer.append(held->text.data(), held->text.size());
            messageCode = held->code;
            messageType = held->type;
        } else {
            int result = handler->recvMessage(buffer, &messageCode, &messageType, timeout);
            // The handler's own -2 must not be passed on, because callers of this method take -2
            // to mean that their time-out passed. It becomes -1, which closes the link.
            if (result == -2)
                return -1;
            if (result == -1) {
                // Saved before logging, which may change errno; the checks below depend on the
                // value the read left.
                int err = errno;
                sessionLog(SessionLogLevel::WARN,
                           "Messenger::readInputMessage recvMessage() failed with ret %d errno %d  \n", result, err);
                // Refused for the size that an unproven peer may send: the peer may be told why before the link
                // closes (the process-wide limit, when it is the lower one, is no setting a peer could be told of).
                if (err == EMSGSIZE && handler->refusedLength() != 0 && awaitsChallenge() &&
                    handler->frameLimit() == preChallengeLimit()) {
                    refuseOversizedRequest(*handler, handler->refusedLength());
                    return -1;
                }
                // Only a read that waited too long leaves the link usable; a broken or garbled one would fail
                // again at every input event, so it closes the link.
                if (!isTimeoutError(err))
                    return -1;
                // Bytes that arrived before the time-out are dropped, so the caller does not take
                // them for a message.
                buffer.clear();
                return timeout != nullptr ? -2 : 0;
            }
            if (result == -3) {
                sessionLog(SessionLogLevel::WARN,
                           "Messenger::readInputMessage Suspecting DOS attack, terminating session");
                return -1;
            }
            int expected = IOHandler::kModeUnknown;
            // Only the first message read from the connection settles the framing. If it was text,
            // a later binary one leaves peerMode_ at text, and replies stay in text.
            peerMode_.compare_exchange_strong(expected, handler->getMode());
        }
        // Filled in before the message is judged, so they may hold values when the gate refuses
        // it. After an answered challenge request, the next message overwrites them.
        if (code)
            *code = messageCode;
        if (type)
            *type = messageType;

        // The type alone marks a challenge request; the code is not looked at.
        if (messageType == ControlMessage::kChallengeType) {
            sessionLog(SessionLogLevel::DEBUG, "readInputMessage: Received Challenge request");
            int answered = challengeResponse(buffer.toString());
            // The same buffer receives the next message, which would otherwise follow the text of
            // the request.
            buffer.clear();
            if (answered != 0)
                return answered;
            continue;
        }
        int result = applyChallengeGate(*handler, buffer);
        // Set only once the gate has let the message through, so a refused one is not reported as
        // read.
        if (result == 0 && messageRead)
            *messageRead = true;
        return result;
    }
}

// Until the peer has shown its framing, the handler keeps its initial mode. sendMessageInPeerMode
// then chooses binary, while sendFileInPeerMode leaves the choice to the handler.
std::unique_ptr<IOHandler> MessengerImpl::newPeerModeHandler()
{
    std::unique_ptr<IOHandler> handler = newIOHandler();
    int mode = peerMode_.load();
    if (mode == IOHandler::kModeText || mode == IOHandler::kModeBinary)
        handler->setMode(mode);
    return handler;
}

int MessengerImpl::sendMessageInPeerMode(const char* data, uint64_t length, const uint32_t* code, const uint32_t* type)
{
    std::unique_ptr<IOHandler> handler = newPeerModeHandler();
    // The agent sends binary frames unless the peer spoke text first.
    if (handler->getMode() == IOHandler::kModeUnknown)
        handler->setMode(IOHandler::kModeBinary);
    const uint32_t zero = 0;
    int result = handler->sendMessage(data, length, code ? code : &zero, type ? type : &zero);
    // A text peer reads lines: a reply that does not end its line gets the line feed, or the peer would wait.
    if (result == 0 && handler->getMode() == IOHandler::kModeText && (length == 0 || data[length - 1] != '\n'))
        result = handler->writeBytes("\n", 1) == 1 ? 0 : -1;
    return result;
}

int MessengerImpl::sendFileInPeerMode(ACE_HANDLE file, int64_t* offset, uint64_t length, const uint32_t* code,
                                      const uint32_t* type)
{
    std::unique_ptr<IOHandler> handler = newPeerModeHandler();
    const uint32_t zero = 0;
    return handler->sendFile(file, offset, length, code ? code : &zero, type ? type : &zero);
}

bool MessengerImpl::readyForSend(SendKind, bool makeOffline)
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::send() get_handle() = %d state %d makeoffline %s\n", get_handle(),
               state_.load(), makeOfflineText(makeOffline));
    // The result is not needed, since the check below goes by the state. A closing link is not
    // brought back here: it is not offline, so makeOnline is not tried and the send is refused.
    if (state_ == kOffline)
        makeOnline();
    if (state_ != kOnline || get_handle() == ACE_INVALID_HANDLE) {
        sessionLog(SessionLogLevel::WARN,
                   "Messenger::send() after attempting unsuccessful makeOnline(), get_handle() = %d state %d "
                   "makeoffline %s returning -1\n",
                   get_handle(), state_.load(), makeOfflineText(makeOffline));
        return false;
    }
    return true;
}

void MessengerImpl::sendFailed(int result, SendKind kind, bool makeOffline)
{
    sessionLog(SessionLogLevel::WARN,
               "Messenger::send() %s failed with ret %d, get_handle() = %d state %d makeoffline %s\n",
               sendCallText(kind), result, get_handle(), state_.load(), makeOfflineText(makeOffline));
    // Without makeOffline a failed send leaves the state alone, so the next send tries the same
    // link again.
    if (makeOffline) {
        sessionLog(SessionLogLevel::WARN, "Messenger::send() %s attempting makeOffline()\n", sendCallText(kind));
        takeOfflineAfterFailedSend();
    }
}

void MessengerImpl::takeOfflineAfterFailedSend()
{
    if (SessionReactor::isRunByCallingThread(reactor())) {
        makeOffline(false);
        return;
    }
    if (isOffline())
        return;
    // Marked before the shutdown, because the shutdown wakes the reactor's thread. In the reverse
    // order that thread could take the link offline first and the mark would overwrite it, and
    // readyForSend brings only an offline link back online.
    setClosing();
    const ACE_HANDLE handle = get_handle();
    if (handle != ACE_INVALID_HANDLE && !platform::shutdownSocketHandle(static_cast<int>(handle)))
        sessionLog(SessionLogLevel::DEBUG, "Messenger::send() could not shut down handle %d: error %u\n", handle,
                   platform::getLastError());
}

int MessengerImpl::send(const char* data, uint64_t length, const uint32_t* code, const uint32_t* type, bool makeOffline)
{
    // Held from the state check to the handling of a failure, so messages from two threads do not
    // mix on the connection and a text reply stays together with its line feed. It is recursive,
    // so a thread that holds it through holdSends can still send.
    std::lock_guard<std::recursive_mutex> lock(sendLock_);
    if (!readyForSend(SendKind::kMessage, makeOffline))
        return -1;
    int result = sendMessageInPeerMode(data, length, code, type);
    if (result != 0)
        sendFailed(result, SendKind::kMessage, makeOffline);
    return result;
}

int MessengerImpl::send(const std::string& text, const uint32_t* code, const uint32_t* type, bool makeOffline)
{
    return send(text.data(), text.size(), code, type, makeOffline);
}

int MessengerImpl::send(ACE_HANDLE file, int64_t* offset, uint64_t length, const uint32_t* code, const uint32_t* type,
                        bool makeOffline)
{
    std::lock_guard<std::recursive_mutex> lock(sendLock_);
    if (!readyForSend(SendKind::kFile, makeOffline))
        return -1;
    int result = sendFileInPeerMode(file, offset, length, code, type);
    if (result != 0)
        sendFailed(result, SendKind::kFile, makeOffline);
    return result;
}

// Opens the file, takes its size once and sends that many bytes from the start as one message. The
// handle is closed on each path after a successful open, whether or not the send worked.
int MessengerImpl::sendFile(const std::string& path, const uint32_t* code, const uint32_t* type, bool makeOffline)
{
    platform::HANDLE file = platform::openDevice(platform::fromUtf8(path));
    if (file == platform::INVALID_HANDLE_VALUE) {
        sessionLog(SessionLogLevel::WARN, "Messenger::sendFile: Cannot open %s for reading: %s", path,
                   std::strerror(errno));
        return -1;
    }
    uint64_t size = 0;
    bool sized = platform::getDeviceLengthInfo(file, size);
    int err = sized ? 0 : platform::errnoFromWsa(platform::getLastError());
    // Files of 4 GiB or more are refused as invalid: 4294967295 bytes pass, 4294967296 do not.
    if (sized && size >= (1ull << 32)) {
        sized = false;
        err = EINVAL;
    }
    if (!sized) {
        sessionLog(SessionLogLevel::WARN, "Messenger::sendFile: Cannot stat %s: %s", path, std::strerror(err));
        platform::closeHandle(file);
        return -1;
    }
    int64_t offset = 0;
    int result = send(platform::fdFromHandle(file), &offset, size, code, type, makeOffline);
    platform::closeHandle(file);
    return result;
}

// Reads the next ordinary message on the calling thread. The receive lock is held for the whole
// wait, so reactor callbacks that need it wait as well. When a read times out, code and type keep
// the values the caller gave them.
int MessengerImpl::recv(IOHandler::ReceiveBuffer& buffer, uint32_t* code, uint32_t* type, const ACE_Time_Value* timeout)
{
    sessionLog(SessionLogLevel::DEBUG, "Messenger::recv() get_handle() = %d state %d \n", get_handle(), state_.load());
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    if (state_ != kOnline || get_handle() == ACE_INVALID_HANDLE) {
        sessionLog(SessionLogLevel::WARN,
                   "Messenger::recv() failed. Session is already offline, get_handle() = %d state %d  returning -1\n",
                   get_handle(), state_.load());
        return -1;
    }
    int result = 0;
    for (;;) {
        // Messages already queued arrived before anything still on the connection, so they are
        // returned first to keep the order.
        if (PayloadPtr payload = popPayload()) {
            buffer.take(payload->text);
            if (code)
                *code = payload->code;
            if (type)
                *type = payload->type;
            result = 0;
            break;
        }
        uint32_t messageCode = 0;
        uint32_t messageType = 0;
        bool messageRead = false;
        result = readInputMessage(buffer, &messageCode, &messageType, timeout, &messageRead);
        if (result != 0)
            break;
        if (!messageRead) {
            buffer.clear();
            break;
        }
        // Control messages met here are skipped without telling the observers: a heartbeat that
        // arrives during recv does not reach onHeartbeat. The buffer is emptied so that the next
        // message starts clean.
        if (messageCode == ControlMessage::kCode) {
            buffer.clear();
            continue;
        }
        if (code)
            *code = messageCode;
        if (type)
            *type = messageType;
        break;
    }
    sessionLog(SessionLogLevel::DEBUG, "Messenger::recv() returning ret %d \n", result);
    return result;
}

int MessengerImpl::recvString(std::string& text, uint32_t* code, uint32_t* type, const ACE_Time_Value* timeout)
{
    // Cleared at the start so that a call refused because the link is offline does not leave the
    // caller's old text in place.
    text.clear();
    IOHandler::StringReceiveBuffer buffer(text);
    return recv(buffer, code, type, timeout);
}

int MessengerImpl::recvFile(FILE* file, uint64_t* written, uint32_t* code, uint32_t* type,
                            const ACE_Time_Value* timeout)
{
    FileReceiveBuffer buffer(file);
    int result = recv(buffer, code, type, timeout);
    // The count is taken from the buffer only on success, so a failed read does not report a
    // partial length.
    if (written)
        *written = result == 0 ? buffer.size() : 0;
    return result;
}

int MessengerImpl::sendHeartBeat(const std::string& text, const uint32_t* type, bool makeOffline)
{
    const uint32_t code = ControlMessage::kCode;
    const uint32_t heartbeat = ControlMessage::kHeartbeat;
    // The caller may send another control type through this method. The code stays that of a
    // control message, and only a real heartbeat is logged below.
    const uint32_t* messageType = type ? type : &heartbeat;
    int result = send(text, &code, messageType, makeOffline);
    if (*messageType == ControlMessage::kHeartbeat) {
        if (result == 0)
            sessionLog(SessionLogLevel::INFO, "Messenger::sendHeartBeat(): Sent heartbeat successfully");
        else
            sessionLog(SessionLogLevel::WARN, "Messenger::sendHeartBeat(): Failed sending heartbeat");
    }
    return result;
}

int MessengerImpl::sendAbort(const std::string& text, bool makeOffline)
{
    const uint32_t code = ControlMessage::kCode;
    // The plain abort type is sent, so a peer that handles it as handleControlMessage does calls
    // onAbort with the flag false.
    const uint32_t type = ControlMessage::kAbort;
    int result = send(text, &code, &type, makeOffline);
    if (result == 0)
        sessionLog(SessionLogLevel::INFO, "Messenger::sendAbort(): Sent abort successfully");
    else
        sessionLog(SessionLogLevel::WARN, "Messenger::sendAbort(): Failed sending abort");
    return result;
}
