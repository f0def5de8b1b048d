/*
 * Exercises a session's state and the ways other code reaches it. A SessionRegistration makes a
 * session current for its thread, and through that the job name, log header and job_hooks checks
 * find it; when the registration ends, the thread has no current session again. Further tests
 * cover cancel notification, socket addresses and the shared messenger, which a holder may keep
 * after the session let go of it. ConnectionDeadline is tested on its own, with a socket pair and
 * real time.
 */
#include "hostagents/zurozira/session/session_context.h"

#include "hostagents/zurozira/core/job_hooks.h"

#include "hostagents/zurozira/core/cancel_notifier.h"
#include "hostagents/zurozira/session/connection_deadline.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_limits.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::string header(SessionContext::SessionRegistration& registration, size_t room = 64)
{
    // The buffer is filled with x, so the returned text ends where writeHeader put its terminator
    // and not at a zero that was there before.
    std::vector<char> buffer(room + 1, 'x');
    registration.writeHeader(0, 5, buffer.data(), room);
    return std::string(buffer.data());
}

TEST(SessionContextTest, RegistrationNamesTheJobOnceItIsKnownAndMakesTheSessionCurrent)
{
    SessionContext session;
    // A thread may still carry the name of an earlier job; registering has to clear it.
    SessionContext::setThreadJobName("left over");
    {
        SessionContext::SessionRegistration registration(&session);
        EXPECT_EQ(&session, SessionContext::getCurrent());
        EXPECT_EQ("", SessionContext::threadJobName());
        EXPECT_EQ("", header(registration)); // plain lines until the job has a name
        session.setJobName("Backup_17");
        EXPECT_EQ("Backup_17", SessionContext::threadJobName());
        EXPECT_EQ("Backup_17", header(registration));
        // A room of 5 includes the terminator, which leaves four characters of the name.
        EXPECT_EQ("Back", header(registration, 5)); // cut to the room left
        session.setJobName("Renamed");
        EXPECT_EQ("Backup_17", header(registration)); // cached for the life of the registration
    }
    EXPECT_EQ(nullptr, SessionContext::getCurrent());
    {
        // Registering without a session is allowed and yields an empty header.
        SessionContext::SessionRegistration registration(nullptr);
        EXPECT_EQ("", header(registration));
    }
}

TEST(SessionContextTest, CancelWakesTheWaitersEveryTime)
{
    SessionContext session;
    int wakeUps = 0;
    int marker = 0;
    // The address of marker serves as the key under which the callback is added and later removed.
    CancelNotifier::instance()->add(&marker, [&] { ++wakeUps; });
    session.setCancelled();
    session.setCancelled();
    CancelNotifier::instance()->remove(&marker);
    // The callback is gone by now, so this third cancel leaves the count at 2. The second one did
    // count, although the session was already cancelled.
    session.setCancelled();
    EXPECT_TRUE(session.isCancelled());
    EXPECT_EQ(2, wakeUps);
}

TEST(SessionContextTest, CodeBelowTheSessionLayerSeesTheCancelOfItsThreadsSession)
{
    SessionContext session;
    // No session is registered on this thread yet, which reads as not cancelled.
    EXPECT_FALSE(job_hooks::currentJobCancelled());
    SessionContext::SessionRegistration registration(&session);
    EXPECT_FALSE(job_hooks::currentJobCancelled());
    session.setCancelled();
    EXPECT_TRUE(job_hooks::currentJobCancelled());
}

TEST(SessionContextTest, CodeBelowTheSessionLayerSeesTheQuitOfItsThreadsSessionOnly)
{
    SessionContext session;
    session.setQuitEvent(1);
    EXPECT_FALSE(job_hooks::currentJobQuit()); // not this thread's session yet
    SessionContext::SessionRegistration registration(&session);
    EXPECT_TRUE(job_hooks::currentJobQuit());
    session.setQuitEvent(2); // only 1 means quit
    EXPECT_FALSE(job_hooks::currentJobQuit());
}

TEST(SessionContextTest, QuitMarkAndEndSession)
{
    SessionContext session;
    EXPECT_FALSE(session.isQuitEvent());
    session.setQuitEvent(2);
    EXPECT_FALSE(session.isQuitEvent());
    session.setQuitEvent(1);
    EXPECT_TRUE(session.isQuitEvent());
    EXPECT_FALSE(session.isDone());
    session.endSession();
    // Ending a session twice is allowed, and it stays done.
    session.endSession();
    EXPECT_TRUE(session.isDone());
}

TEST(SessionContextTest, AddressesOfAConnectedSocket)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one; getsockname below reads it back
    // for the connect and for the expected local address.
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 1));
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes through the listen backlog, so a single thread can connect first
    // and accept afterwards.
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
    int accepted = ::accept(listener, nullptr, nullptr);

    SessionContext session;
    std::string peer, peerAndPort, local, localAndPort;
    EXPECT_EQ(-1, session.getPeerAddress(peer, peerAndPort)); // no socket yet: outputs untouched
    EXPECT_EQ("", peer);
    // The session's stream now holds the accepted descriptor, which is closed through peer() at
    // the end.
    session.peer().set_handle(accepted);
    EXPECT_EQ(0, session.getPeerAddress(peer, peerAndPort));
    EXPECT_EQ(0, session.getLocalAddress(local, localAndPort));
    EXPECT_EQ("127.0.0.1", peer);
    EXPECT_EQ("127.0.0.1", local);
    EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(address.sin_port)), localAndPort);
    // The client's port is chosen by the system, so just the part before it is compared.
    EXPECT_EQ(0u, peerAndPort.find("127.0.0.1:"));
    session.peer().close();
    ::close(client);
    ::close(listener);
}

TEST(SessionContextTest, MessengerHandedOutOutlivesTheSessionsResources)
{
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    auto* session = new SessionContext;
    session->peer().set_handle(fds[0]);
    auto messenger = std::make_shared<MevEngineMessenger>(nullptr, session->peer());
    session->adoptMessenger(messenger);
    std::shared_ptr<MevEngineMessenger> held = session->messengerRef();
    // Leaves the session and held as the owners, so after clearResources() held alone keeps the
    // messenger alive.
    messenger.reset();
    session->clearResources();
    EXPECT_EQ(nullptr, session->getMessenger());
    // A holder's sends fail cleanly once the session let go: offline, and the stream closed.
    EXPECT_TRUE(held->isOffline());
    EXPECT_EQ(-1, held->send(std::string("late")));
    // The messenger was built on this session's peer(), so the holder lets go before the session
    // is deleted.
    held.reset();
    delete session;
    ::close(fds[1]);
}

TEST(ConnectionDeadlineTest, ShutsTheSocketDownWhenTheTimeIsUp)
{
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    {
        ConnectionDeadline deadline(fds[0], 50);
        char byte;
        // Blocks until the watchdog shuts the socket down; then reads end of file.
        EXPECT_EQ(0, ::recv(fds[0], &byte, 1, 0));
        EXPECT_TRUE(deadline.expired());
    }
    ::close(fds[0]);
    ::close(fds[1]);

    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    {
        // Destroyed at the end of this block, long before the 100 milliseconds are over.
        ConnectionDeadline deadline(fds[0], 100);
        EXPECT_FALSE(deadline.expired());
    } // disarmed before its time: the socket stays usable after it
    // Sleeps well past the cancelled deadline, so that a watchdog still running would have shut
    // the socket down by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // If the socket had been shut down, MSG_NOSIGNAL makes this a failed expectation instead of a
    // SIGPIPE that ends the process.
    EXPECT_EQ(1, ::send(fds[1], "x", 1, MSG_NOSIGNAL));
    char byte = 0;
    EXPECT_EQ(1, ::recv(fds[0], &byte, 1, 0));
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
