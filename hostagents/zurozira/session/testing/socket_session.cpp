/*
 * Runs a session on one end of a local socket pair while the test plays the appliance on the
 * other. The session's two reactors run on the calling thread, and only while a pump method is
 * active. A request test therefore starts the dispatcher, sends a request, pumps, and then reads
 * the reply from its own end.
 */
#include "hostagents/zurozira/session/testing/socket_session.h"

#include "hostagents/zurozira/session/job_dispatcher.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_list.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/wire.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace session_testing {

SocketSession::SocketSession(const std::string& remoteHost) : session_(new SessionContext)
{
    int fds[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    applianceFd_ = fds[1];
    session_->peer().set_handle(fds[0]);
    // The true argument makes each ACE_Reactor own and delete its select implementation. The
    // reactors must be in place before the messenger is built from one of them below.
    session_->adoptReactors(std::make_unique<ACE_Reactor>(new ACE_Select_Reactor, true),
                            std::make_unique<ACE_Reactor>(new ACE_Select_Reactor, true));
    messenger_ = std::make_shared<MevEngineMessenger>(session_->getReactor(), session_->peer());
    session_->adoptMessenger(messenger_);
    session_->setRemoteHost(remoteHost);
}

SocketSession::~SocketSession()
{
    // A test may have listed the session by hand; the list must never outlive it.
    SessionList::instance().remove(session_);
    session_->clearResources();
    // The messenger was built from the session's reactor and peer, so this reference is dropped
    // while the session still exists.
    messenger_.reset();
    delete session_;
    if (applianceFd_ >= 0)
        ::close(applianceFd_);
}

JobDispatcher& SocketSession::startDispatcher()
{
    session_->setDispatcher(std::make_unique<JobDispatcher>(*session_));
    return *session_->dispatcher();
}

void SocketSession::sendRequest(const std::string& text) { writeAll(applianceFd_, binaryFrame(0, 0, text)); }

void SocketSession::pump(int milliseconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        // handle_events reduces the time value it is given by the time spent, so each round needs
        // a fresh one. A round with no events waits about 40 ms, so the pump can overrun its end
        // by that much.
        ACE_Time_Value slice(0, 20000);
        session_->getJobReactor()->handle_events(slice);
        ACE_Time_Value slice2(0, 20000);
        session_->getReactor()->handle_events(slice2);
    }
}

bool SocketSession::pumpUntilDone(int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!session_->isDone() && std::chrono::steady_clock::now() < end) {
        ACE_Time_Value slice(0, 20000);
        session_->getJobReactor()->handle_events(slice);
        ACE_Time_Value slice2(0, 20000);
        session_->getReactor()->handle_events(slice2);
    }
    // Asked again after the loop, so a session that finishes in the last round still counts as
    // done.
    return session_->isDone();
}

std::string SocketSession::readReply(int timeoutMs)
{
    RawFrame frame;
    // An empty result means either a failed read or a frame with an empty body.
    if (!readRawFrame(applianceFd_, frame, timeoutMs))
        return std::string();
    return frame.body;
}

void SocketSession::dropMessenger()
{
    std::shared_ptr<MevEngineMessenger> none;
    // The messenger goes offline before the session lets go of it; messenger_ keeps its own
    // reference until the destructor.
    messenger_->makeOffline(false);
    session_->adoptMessenger(none);
}

} // namespace session_testing
