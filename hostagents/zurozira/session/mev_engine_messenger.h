#pragma once
// The appliance session's messenger: sends with their own log lines, replies and heartbeats that wait for the
// appliance to reconnect, and the progress, data-copied and error reports of job code.
#include "hostagents/zurozira/session/reactive_sock_messenger.h"

#include <atomic>
#include <cstdint>
#include <string>

class MevEngineMessenger : public ReactiveSockMessenger {
public:
    // A reply or heartbeat is tried once and then up to kReconnectRetries more times, kReconnectWaitMs apart.
    static constexpr int kReconnectRetries = 7;
    static constexpr int64_t kReconnectWaitMs = 5000;
    // The code of the "agentError" that answers a request refused for its size before the challenge: the request
    // was never read, let alone parsed.
    static constexpr int kErrorRequestTooLarge = 5001;
    // After that reply, what is left of the refused request is read and dropped, so that closing the link does
    // not reset it under the reply: at most this much (more than the setting can allow), and only while the peer
    // keeps sending (the session's deadline for its first request still holds).
    static constexpr uint64_t kMaxDiscardedBytes = 16ull << 20;
    static constexpr int kDiscardIdleSeconds = 2;

    MevEngineMessenger(ACE_Reactor* reactor, ByteStream& sessionStream) : ReactiveSockMessenger(reactor, sessionStream)
    {}

    virtual void setJobEnd(bool jobEnd) { jobEnd_ = jobEnd ? 1 : 0; }
    virtual bool isJobEnd() const { return jobEnd_ != 0; }

    // An ordinary message (code 0, type 0) that waits for a reconnect between attempts; a final failure marks
    // the job ended, and once it is marked a failure is not retried. The last send's result.
    virtual int rsend(const std::string& text);
    // The same for an empty heartbeat.
    virtual int rsendHeartBeat();

    // Control messages (never take the link offline): "agentProgress" and "agentDatacopied".
    virtual int sendProgress(int percentage);
    virtual int sendDataCopied(uint64_t bytes, double duration);
    // "agentError" as an ordinary message; an empty warning is left out.
    virtual int sendError(int code, const std::string& errorMessage, const std::string& warningMessage);
    virtual int sendError(int code, const std::string& errorMessage);

protected:
    // The messenger's sends keep their own log lines; a failed send with makeOffline closes the connection,
    // without it the messenger is marked closing.
    bool readyForSend(SendKind kind, bool makeOffline) override;
    void sendFailed(int result, SendKind kind, bool makeOffline) override;
    // The peer is told that its request is over the limit and which setting sets it.
    void refuseOversizedRequest(IOHandler& handler, uint64_t announcedLength) override;

private:
    template <typename SendOnce>
    int sendWithReconnectWaits(SendOnce sendOnce, const char* waitingText, const char* successText,
                               const char* jobEndText);

    std::atomic<int32_t> jobEnd_{0};
};
