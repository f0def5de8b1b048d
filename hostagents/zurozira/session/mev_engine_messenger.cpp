/*
 * Lets job code send over a connection that may drop and come back. A send is first checked by
 * readyForSend, which tries to bring an offline messenger back, and a failed one goes to
 * sendFailed, which closes the connection or marks it closing. The retry loop behind rsend and
 * rsendHeartBeat relies on this, as a later attempt can pick up the connection a reconnect has
 * brought. A final failure there sets the job-end flag, after which that loop makes one attempt
 * per call. Progress, data-copied and error reports are built as XML and sent once, outside the
 * loop.
 */
#include "hostagents/zurozira/session/mev_engine_messenger.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/session_pause.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kAgentErrorElement = "agentError";
constexpr const char* kWarningMessageAttribute = "warningmessage";

const char* flagText(bool flag) { return flag ? "true" : "false"; }

// The general floating format with six significant digits (12.5, 1.23457e+06).
std::string durationText(double duration)
{
    // "%g" needs at most 13 characters, as in -1.23457e+308, so the buffer never cuts the text.
    char text[64];
    std::snprintf(text, sizeof text, "%g", duration);
    return text;
}

} // namespace

bool MevEngineMessenger::readyForSend(SendKind kind, bool makeOffline)
{
    if (kind == SendKind::kFile)
        sessionLog(SessionLogLevel::DEBUG,
                   "MevEngineMessenger::send() get_handle() = %d state %d makeoffline %s Messenger ptr: %p\n",
                   get_handle(), state(), flagText(makeOffline), static_cast<const void*>(this));
    else
        sessionLog(SessionLogLevel::DEBUG, "MevEngineMessenger::send() get_handle() = %d state %d makeoffline %s\n",
                   get_handle(), state(), flagText(makeOffline));
    // Only an offline messenger is brought back here. One in any other state that is not online is
    // refused by the next check.
    if (isOffline())
        makeOnline();
    if (!isOnline()) {
        sessionLog(SessionLogLevel::WARN,
                   "MevEngineMessenger::send() failed since Messenger is not online, get_handle() = %d state %d "
                   "makeoffline %s returning -1\n",
                   get_handle(), state(), flagText(makeOffline));
        return false;
    }
    // The state and the handle are kept apart, the handle by the stream, so being online does not
    // by itself prove there is a connection to write to.
    if (get_handle() == ACE_INVALID_HANDLE) {
        sessionLog(SessionLogLevel::WARN,
                   "MevEngineMessenger::send() failed because of invalid handle, get_handle() = %d state %d "
                   "makeoffline %s returning -1\n",
                   get_handle(), state(), flagText(makeOffline));
        return false;
    }
    return true;
}

void MevEngineMessenger::sendFailed(int result, SendKind kind, bool makeOffline)
{
    // Logged before the state changes below, so the line shows the handle and state that the
    // failed send left.
    sessionLog(SessionLogLevel::WARN,
               "MevEngineMessenger::send() %s failed with ret %d, get_handle() = %d state %d makeoffline %s\n",
               sendCallText(kind), result, get_handle(), state(), flagText(makeOffline));
    if (makeOffline) {
        sessionLog(SessionLogLevel::WARN, "MevEngineMessenger::send() %s attempting makeOffline()\n",
                   sendCallText(kind));
        takeOfflineAfterFailedSend();
    } else {
        setClosing();
    }
}

void MevEngineMessenger::refuseOversizedRequest(IOHandler& handler, uint64_t announcedLength)
{
    const ConfigKey* setting = findConfigKey(kConfigPreChallengeRequestSize);
    const std::string settingName = setting != nullptr ? setting->name : "PreChallengeRequestSize";
    const unsigned long long limit = preChallengeLimit();
    // Copied to the type that %llu expects, since uint64_t is a plain unsigned long on some
    // platforms.
    const unsigned long long length = announcedLength;
    sessionLog(SessionLogLevel::WARN,
               "Refusing a request of %llu bytes from a peer that has not passed the challenge: %s allows %llu "
               "bytes\n",
               length, settingName, limit);
    char text[512];
    std::snprintf(text, sizeof text,
                  "Talvoro Connector: The request of %llu bytes is larger than the limit of %llu bytes that the "
                  "setting %s in connector.conf sets for a request before the session challenge",
                  length, limit, settingName.c_str());
    // The reply goes first, because draining may take a while. When it fails there is no answer
    // left to protect, so the rest of the request is not read.
    if (sendError(kErrorRequestTooLarge, text) != 0)
        return;
    // An announced 1 GiB is drained for 16 MiB (16777216 bytes) at most, an announced 1 MiB for
    // just that.
    handler.discardBytes(std::min<uint64_t>(announcedLength, kMaxDiscardedBytes),
                         ACE_Time_Value(kDiscardIdleSeconds));
}

template <typename SendOnce>
int MevEngineMessenger::sendWithReconnectWaits(SendOnce sendOnce, const char* waitingText, const char* successText,
                                               const char* jobEndText)
{
    // No messenger lock is held between attempts: the reconnect that ends the wait comes on another session's
    // thread and moves its connection into this messenger.
    int result = sendOnce();
    int retries = 0;
    // The first attempt is made even when the job has ended; the flag only stops the repeats. With
    // 7 retries 5 seconds apart, a call makes up to 8 attempts and sleeps about 35 seconds in
    // total before it gives up.
    while (result != 0 && !isJobEnd() && retries < kReconnectRetries) {
        sessionLog(SessionLogLevel::INFO, "%s", waitingText);
        // The session thread may be held here while a reconnect gives this messenger its new connection.
        SessionPause::sleepParked(kReconnectWaitMs);
        result = sendOnce();
        ++retries;
    }
    // Must stay ahead of setJobEnd below, or every call that runs out of retries would report a
    // job end that it had just set itself. The line is logged even if the last attempt succeeded.
    if (jobEndText != nullptr && isJobEnd())
        sessionLog(SessionLogLevel::INFO, "%s", jobEndText);
    if (result != 0)
        setJobEnd(true);
    else if (retries > 0)
        sessionLog(SessionLogLevel::INFO, "%s", successText);
    return result;
}

int MevEngineMessenger::rsend(const std::string& text)
{
    return sendWithReconnectWaits(
        [&] { return send(text, nullptr, nullptr, true); }, "MevEngineMessenger::rsend Waiting for Reconnect to happen",
        "MevEngineMessenger::rsend - Reconnect Successful", "MevEngineMessenger::rsend job end detected");
}

int MevEngineMessenger::rsendHeartBeat()
{
    // Passed by address, so it has to outlive every attempt; the loop finishes before this method
    // returns. The null text at the end means a job end is not logged for heartbeats.
    const uint32_t heartbeat = ControlMessage::kHeartbeat;
    return sendWithReconnectWaits([&] { return sendHeartBeat(std::string(), &heartbeat, true); },
                                  "MevEngineMessenger::rsendHeartBeat Waiting for Reconnect to happen",
                                  "MevEngineMessenger::rsendHeartBeat - Reconnect Successful", nullptr);
}

int MevEngineMessenger::sendProgress(int percentage)
{
    XmlCommand report(ConnectorMgmtNames::kAgentProgress);
    report.setUIntAttribute(ConnectorMgmtNames::kPercentage, static_cast<uint32_t>(percentage));
    // The false below makes a failure mark the messenger closing instead of closing the
    // connection, and it neither retries nor ends the job.
    const uint32_t type = ControlMessage::kProgress;
    return sendHeartBeat(report.toXml(false), &type, false);
}

int MevEngineMessenger::sendDataCopied(uint64_t bytes, double duration)
{
    XmlCommand report(ConnectorMgmtNames::kAgentDataCopied);
    report.setUInt64Attribute(ConnectorMgmtNames::kBytesCopied, bytes);
    report.setAttribute(ConnectorMgmtNames::kDuration, durationText(duration));
    const uint32_t type = ControlMessage::kDataCopied;
    return sendHeartBeat(report.toXml(false), &type, false);
}

// Sent once with makeOffline set, so a failure closes the connection, but unlike rsend it does not
// wait for a reconnect or mark the job ended.
int MevEngineMessenger::sendError(int code, const std::string& errorMessage, const std::string& warningMessage)
{
    XmlCommand report(kAgentErrorElement);
    report.setIntAttribute(ConnectorMgmtNames::kErrorCode, code);
    report.setAttribute(ConnectorMgmtNames::kErrorMessage, errorMessage);
    // The element model leaves empty attributes out, so an empty warning is not written.
    report.setAttribute(kWarningMessageAttribute, warningMessage);
    return send(report.toXml(false), nullptr, nullptr, true);
}

int MevEngineMessenger::sendError(int code, const std::string& errorMessage)
{
    return sendError(code, errorMessage, std::string());
}
