#pragma once
// A session without a connection thread: its stream is one end of a socket pair, the test holds the other end as
// the appliance. The session has its engine and job reactors and its messenger, as its thread would make them;
// the test runs the reactors with pump().
#include <memory>
#include <string>

class JobDispatcher;
class MevEngineMessenger;
class SessionContext;

namespace session_testing {

class SocketSession {
public:
    // The link is plain text; connector.conf must say so (LinkMode "plain-text") before this is made.
    explicit SocketSession(const std::string& remoteHost = "10.1.2.3");
    ~SocketSession();
    SocketSession(const SocketSession&) = delete;
    SocketSession& operator=(const SocketSession&) = delete;

    SessionContext& session() { return *session_; }
    MevEngineMessenger& messenger() { return *messenger_; }
    // Makes the session's dispatcher (it then observes the messenger and runs its request timer).
    JobDispatcher& startDispatcher();
    // The appliance's end of the link.
    int applianceFd() const { return applianceFd_; }

    // Sends one binary frame as the appliance.
    void sendRequest(const std::string& text);
    // Runs both reactors until the session is done or the time is up; whether the session is done.
    bool pumpUntilDone(int timeoutMs = 5000);
    // Runs both reactors for about this long.
    void pump(int milliseconds);
    // Reads one frame the agent sent; its body, or empty on time-out or close.
    std::string readReply(int timeoutMs = 5000);
    // Drops the session's messenger as its tear-down does (taken offline, let go).
    void dropMessenger();

private:
    SessionContext* session_;
    std::shared_ptr<MevEngineMessenger> messenger_;
    int applianceFd_ = -1;
};

} // namespace session_testing
