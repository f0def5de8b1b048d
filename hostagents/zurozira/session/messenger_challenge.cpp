// The session challenge: a peer proves it holds the agent's HMAC key by returning the HMAC-SHA-256 of a random
// value. The gate demands it once per connection of a secure link; the same code answers a peer's challenge on
// links where answering cannot be abused.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/hmac.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/messenger_impl.h"
#include "hostagents/zurozira/session/session_log.h"
#include "rux/common/utils/hex_text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// The challenge's element and attributes.
constexpr const char* kChallengeElement = "challenge";
constexpr const char* kRequestAttribute = "request";
constexpr const char* kResponseAttribute = "response";
constexpr const char* kMessageAttribute = "message";
constexpr const char* kFailedChallengeText = "Challenge response was not valid";
// A reply is taken for the challenge's answer when it starts with these bytes; anything else is held back.
constexpr std::string_view kChallengeReplyPrefix = "<challenge ";
// How much of a message's start the gate looks at: the declaration, the blanks after it and the request name.
constexpr size_t kGateLookahead = 4096;

// The text after one leading XML declaration and the white space that follows it (only when it was there).
std::string_view withoutDeclaration(std::string_view text)
{
    std::string_view declaration = JobProtocolNames::kXmlDeclaration;
    if (!text.starts_with(declaration))
        return text;
    text.remove_prefix(declaration.size());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    return text;
}

bool isChallengeFree(std::string_view text)
{
    for (const char* prefix : JobProtocolNames::kChallengeFreePrefixes) {
        if (text.starts_with(prefix))
            return true;
    }
    return false;
}

// Wipes a buffer of key-derived bytes when it goes out of scope.
struct Cleansed {
    unsigned char* bytes;
    size_t size;
    ~Cleansed() { OPENSSL_cleanse(bytes, size); }
};

} // namespace

bool MessengerImpl::challengesPeer() const
{
    // The cheap test first: a plain-text link never reads the configuration.
    return isSecure() && ConnectorConfig::instance()->getBool(kConfigChallengeClient);
}

int MessengerImpl::applyChallengeGate(IOHandler& handler, IOHandler::ReceiveBuffer& buffer)
{
    // The cheap tests first: an authorised or plain-text link never reads the configuration.
    if (!awaitsChallenge())
        return 0;
    // Every request is challenged, uploads included; only the hello exchange, with which the appliance learns
    // what it is talking to, comes first.
    // Only the start of the message decides; the body is not copied for it.
    std::string text = buffer.head(kGateLookahead);
    if (isChallengeFree(withoutDeclaration(text)))
        return 0;
    sessionLog(SessionLogLevel::DEBUG,
               "readInputMessage: Connection is not yet authorized, starting challenge protocol");
    if (challengeClient(handler) == 0)
        return 0;
    buffer.clear();
    return -1;
}

int MessengerImpl::challengeClient(IOHandler& handler)
{
    unsigned char value[kChallengeBytes];
    Cleansed valueGuard{value, sizeof value};
    if (RAND_bytes(value, sizeof value) != 1) {
        sessionLog(SessionLogLevel::WARN, "challengeClient: Unable to draw a random challenge value");
        return -1;
    }
    XmlCommand request(kChallengeElement);
    request.setAttribute(kRequestAttribute, bytesToHex(value, sizeof value));
    std::string requestText = request.toXml(true);
    sessionLog(SessionLogLevel::DEBUG, "Sending Challenge request: %s", requestText);
    const uint32_t code = 0;
    const uint32_t challengeType = ControlMessage::kChallengeType;
    int sent = send(requestText, &code, &challengeType, false);
    if (sent != 0) {
        sessionLog(SessionLogLevel::WARN, "challengeClient: Failed sending heartbeat challenge message: %d", sent);
        return -1;
    }
    sessionLog(SessionLogLevel::DEBUG, "Waiting for challenge response");

    const int64_t deadline = platform::steadyMs() + challengeResponseTimeout_.msec();
    size_t heldMessages = 0;
    uint64_t heldBytes = 0;
    std::vector<std::string> peerChallenges;
    std::string response;
    for (;;) {
        int64_t remaining = deadline - platform::steadyMs();
        int received = -1;
        uint32_t responseCode = 0;
        uint32_t responseType = 0;
        response.clear();
        if (remaining > 0) {
            ACE_Time_Value wait;
            wait.msec(static_cast<long>(remaining));
            received = handler.recvString(response, &responseCode, &responseType, &wait);
        }
        if (received != 0) {
            sessionLog(SessionLogLevel::WARN,
                       "challengeClient: Failed to receive a response to the challenge request: %d", received);
            return -1;
        }
        bool peerChallenge = responseType == ControlMessage::kChallengeType;
        if (!peerChallenge && std::string_view(response).starts_with(kChallengeReplyPrefix))
            break;
        ++heldMessages;
        heldBytes += response.size();
        if (heldMessages > kMaxHeldMessages || heldBytes > preChallengeLimit()) {
            sessionLog(SessionLogLevel::WARN,
                       "challengeClient: The peer sent %d messages (%d bytes) without answering the challenge; "
                       "the socket will be closed",
                       heldMessages, heldBytes);
            return -1;
        }
        // A challenge of the peer's own is no answer to ours: it is answered once the peer has proven itself.
        if (peerChallenge) {
            peerChallenges.push_back(std::move(response));
            continue;
        }
        auto payload = std::make_shared<MessagePayload>();
        payload->text = std::move(response);
        payload->code = responseCode;
        payload->type = responseType;
        holdPending(std::move(payload));
    }

    sessionLog(SessionLogLevel::DEBUG, "Received challenge response");
    XmlCommand reply;
    if (!response.empty())
        reply.parse(response);
    if (response.empty() || reply.name.empty()) {
        sessionLog(SessionLogLevel::WARN, "challengeClient: Challenge response could not be parsed as XML: %s",
                   response);
        return -1;
    }
    if (reply.name != kChallengeElement) {
        sessionLog(SessionLogLevel::WARN, "challengeClient: Challenge response is '%s' but '%s' is expected",
                   reply.name, kChallengeElement);
        return -1;
    }
    std::string answerText;
    if (!reply.lookupAttribute(kResponseAttribute, answerText)) {
        sessionLog(SessionLogLevel::WARN, "challengeClient: Challenge response is missing the %s attribute",
                   kResponseAttribute);
        return -1;
    }
    // Fewer digits than a digest leave the rest zero, so a short answer fails the comparison below.
    unsigned char answer[kSha256Bytes] = {};
    Cleansed answerGuard{answer, sizeof answer};
    if (!hexToBytes(answerText, answer, sizeof answer)) {
        sessionLog(SessionLogLevel::WARN, "challengeClient: Unable to decode the response attribute (%s)", answerText);
        return -1;
    }
    unsigned char expected[kSha256Bytes];
    Cleansed expectedGuard{expected, sizeof expected};
    if (hmacSha256Buffer(value, expected) != 0) {
        sessionLog(SessionLogLevel::WARN, "challengeClient: Unable to calculate the HMAC-SHA2 of the random value");
        return -1;
    }
    // Constant time, so the time of a refusal says nothing about how much of a guess was right.
    if (CRYPTO_memcmp(answer, expected, sizeof expected) != 0) {
        sessionLog(SessionLogLevel::WARN,
                   "challengeClient: The challange failed, this client will not be trusted and the socket will be "
                   "closed");
        XmlCommand notice(kChallengeElement);
        notice.setAttribute(kMessageAttribute, kFailedChallengeText);
        notice.setAttribute(JobProtocolNames::kValue, JobProtocolNames::kFailed);
        const uint32_t noticeType = 0;
        int noticeSent = send(notice.toXml(true), &code, &noticeType, false);
        if (noticeSent != 0)
            sessionLog(SessionLogLevel::WARN,
                       "challengeClient: Failed sending message about failed challenge to client: %d", noticeSent);
        return -1;
    }
    sessionLog(SessionLogLevel::INFO, "The session has successfully passed the challenge protocol");
    setAuthorised();
    // Answered now rather than held: the peer waits for the answer and may send nothing else meanwhile.
    for (const std::string& peerChallenge : peerChallenges) {
        if (challengeResponse(peerChallenge) != 0)
            return -1;
    }
    return 0;
}

int MessengerImpl::challengeResponse(const std::string& text)
{
    // Answering on a link whose peer proved nothing would make the agent an oracle: a connection could hand it
    // the challenge another connection (to this or another agent with the same key) was given.
    if (!isOutgoingLink() && !isAuthorised()) {
        sessionLog(SessionLogLevel::WARN,
                   "challengeResponse: Refusing to answer a challenge from a peer that has not passed this agent's "
                   "challenge");
        return -1;
    }
    XmlCommand challenge;
    if (!text.empty())
        challenge.parse(text);
    if (text.empty() || challenge.name != kChallengeElement) {
        sessionLog(SessionLogLevel::WARN, "challengeResponse: Input message for challenge is not valid: %s", text);
        return -1;
    }
    std::string requestText;
    if (!challenge.lookupAttribute(kRequestAttribute, requestText)) {
        sessionLog(SessionLogLevel::WARN, "challengeResponse: Unable to find %s element in challenge: %s",
                   kRequestAttribute, text);
        return -1;
    }
    sessionLog(SessionLogLevel::DEBUG, "Got challenge request: %s", requestText);
    unsigned char value[kChallengeBytes] = {};
    if (!hexToBytes(requestText, value, sizeof value)) {
        sessionLog(SessionLogLevel::WARN, "challengeResponse: Unable to decode the request value: %s", requestText);
        return -1;
    }
    unsigned char digest[kSha256Bytes];
    Cleansed digestGuard{digest, sizeof digest};
    if (hmacSha256Buffer(value, digest) != 0) {
        sessionLog(SessionLogLevel::WARN,
                   "challengeResponse: Unable to calculate the HMAC-SHA2 of the request value %s", requestText);
        return -1;
    }
    XmlCommand response(kChallengeElement);
    response.setAttribute(kResponseAttribute, bytesToHex(digest, sizeof digest));
    std::string responseText = response.toXml(true);
    sessionLog(SessionLogLevel::DEBUG, "Sending Challenge Response: %s", responseText);
    const uint32_t code = 0;
    const uint32_t type = 0;
    int sent = send(responseText, &code, &type, false);
    if (sent != 0) {
        sessionLog(SessionLogLevel::WARN, "challengeResponse: Failed sending challenge respone: %d", sent);
        return -1;
    }
    return 0;
}
