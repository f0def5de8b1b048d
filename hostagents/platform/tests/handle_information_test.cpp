/*
 * Checks the descriptor calls that stand behind Windows handle flags, mostly against the kernel's
 * own view of the process. The tests cover the inherit flag, accepting connections, counting
 * descriptors, refusing a connection when none is left, and growing the descriptor table ahead of
 * need. Several of them lower the soft descriptor limit, which the whole process shares, so they
 * put it back or work in a forked child.
 */
#include "hostagents/platform/handle_information.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace platform {
namespace {

// Needs an open descriptor: for a closed one fcntl gives -1, whose bits are all set, and the
// answer would be true.
bool closesOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(HandleInformationTest, TheInheritFlagIsTheOppositeOfCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The second argument selects the flags to change and the third gives their values, so passing
    // 0 as the third clears the flag. A fresh pipe is inheritable already; only the later clearing
    // changes its state.
    ASSERT_TRUE(setHandleInformation(fds[0], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    uint32_t flags = 0;
    ASSERT_TRUE(getHandleInformation(fds[0], flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    EXPECT_FALSE(closesOnExec(fds[0]));
    ASSERT_TRUE(setHandleInformation(fds[0], HANDLE_FLAG_INHERIT, 0));
    EXPECT_TRUE(closesOnExec(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(setHandleInformation(fds[0], HANDLE_FLAG_INHERIT, 0));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST(HandleInformationTest, AnAcceptedConnectionIsNeverInheritable)
{
    // An abstract socket name: nothing on disk to clean up.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "zur-accept-test-" + std::to_string(::getpid());
    // The first byte of sun_path stays zero, which is what makes the name abstract on Linux.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Each byte within the length is part of an abstract name, so the unused rest of sun_path must
    // not be counted. A name of 20 characters gives 2 + 1 + 20 = 23.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // The listener inheritable on purpose: the accepted socket must not take its flag from it.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The backlog takes the connection before anyone accepts it, so one thread can play both
    // sides.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);

    int accepted = acceptNotInherited(listener);
    ASSERT_GE(accepted, 0) << std::strerror(errno);
    EXPECT_TRUE(closesOnExec(accepted));
    ::close(accepted);

    // Nothing waiting on a listener that does not block: -1 with accept's errno.
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    // Cleared so that the value checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(acceptNotInherited(listener), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(client);
    ::close(listener);
}

// Takes every descriptor the process may still open (up to a lowered soft limit) and gives them back at the end.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(unsigned headroom)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        unsigned open = 0;
        unsigned limit = 0;
        descriptorUse(open, limit);
        // Only the soft limit is lowered. A lowered hard limit could not be raised again without
        // privilege.
        rlimit lowered = saved_;
        lowered.rlim_cur = open + headroom;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // The limit bounds descriptor numbers, not their count, so gaps may remain below it. With
        // 0, 1, 2 and 7 open and no headroom the limit is 4, and number 3 is still free until this
        // loop takes it.
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            taken_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp()
    {
        for (int fd : taken_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(HandleInformationTest, DescriptorUseCountsWhatIsOpenAndReadsTheLimitAnew)
{
    unsigned open = 0;
    unsigned limit = 0;
    ASSERT_TRUE(descriptorUse(open, limit));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    unsigned openAfter = 0;
    ASSERT_TRUE(descriptorUse(openAfter, limit));
    // Counting must leave nothing open itself, or the difference would not be exactly the two pipe
    // ends.
    EXPECT_EQ(open + 2, openAfter);
    ::close(fds[0]);
    ::close(fds[1]);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // A limit changed between two calls has to show at once: with 7 counted above, the next call
    // must report 17.
    lowered.rlim_cur = openAfter + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_TRUE(descriptorUse(open, limit));
    EXPECT_EQ(openAfter + 10, limit);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(HandleInformationTest, AConnectionThatFindsNoDescriptorIsRefusedOnTheReserve)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // The port was left at 0 for the kernel to choose, so the real one is read back for the client
    // to connect to.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in clientAddress{};
    length = sizeof clientAddress;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);

    // Must come before the descriptors are used up, while there is still one to hold back.
    ASSERT_TRUE(reserveDescriptor());
    std::string peer;
    {
        DescriptorsUsedUp none(0);
        // The failed accept leaves the connection in the queue, where the refusal then finds it.
        EXPECT_EQ(acceptNotInherited(listener), -1);
        EXPECT_EQ(errno, EMFILE);
        EXPECT_TRUE(refuseWithReserveDescriptor(listener, peer));
        // The reserve is held again: the refusal can be repeated while nothing is left.
        EXPECT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), -1);
    }
    // The peer is reported by the client's own address, not the listener's; the port is turned
    // into host byte order for the text.
    EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(clientAddress.sin_port)), peer);
    // The peer hears the end of its connection at once.
    char byte = 0;
    // 0 means an orderly end of the stream. Were the connection still open, this blocking call
    // would wait.
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    // Nothing pending: nothing is refused, and the listener is left as it was.
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    // The listener has to be non-blocking here, since a blocking accept on an empty queue would
    // wait for the next client.
    EXPECT_FALSE(refuseWithReserveDescriptor(listener, peer));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(client);
    ::close(listener);
}


// How many descriptors the process's table holds now ("FDSize" of /proc/self/status); 0 when it cannot be read.
unsigned descriptorTableSize()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        // The number is the next word after the label, so "FDSize: 256" gives 256.
        if (word == "FDSize:") {
            unsigned size = 0;
            status >> size;
            return size;
        }
    }
    return 0;
}

// What a child below found wrong; 0 when nothing.
enum TableCheck { kTableFine = 0, kTableSetUp, kTableAlreadyLarge, kTableNotGrown, kTableDescriptorsChanged,
                  kTableOccupantTouched };

TEST(HandleInformationTest, TheDescriptorTableIsGrownAheadWithinTheSoftLimitAndNoDescriptorIsTouched)
{
    rlimit limits{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    struct Case {
        rlim_t softLimit;
        unsigned count;
        bool occupied; // a descriptor already open at count - 1
    };
    for (Case c : {Case{4096, 2048, false}, Case{300, 2048, false}, Case{4096, 2048, true}}) {
        // The soft limit may not exceed the hard one, so a host with a low hard limit runs the
        // case with what it allows.
        rlim_t soft = std::min(c.softLimit, limits.rlim_max);
        // Growth stops at the soft limit: a count of 2048 under a limit of 4096 expects 2048, and
        // under a limit of 300 it expects 300.
        unsigned expected = static_cast<unsigned>(std::min<rlim_t>(c.count, soft));
        SCOPED_TRACE("soft limit " + std::to_string(soft) + ", count " + std::to_string(c.count) +
                     (c.occupied ? ", occupied" : ""));
        // In a child of its own: the table only ever grows, and this process's may be large already.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit lowered = limits;
            lowered.rlim_cur = soft;
            int occupant = -1;
            struct stat before {};
            if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
                ::_exit(kTableSetUp);
            if (c.occupied) {
                int file = ::open("/proc/self/exe", O_RDONLY);
                // Puts a descriptor on the last slot of the requested range, 2047 when the limits
                // allow it. Growing the table by claiming that number would replace it.
                occupant = file < 0 ? -1 : ::dup2(file, static_cast<int>(expected - 1));
                if (occupant < 0 || ::close(file) != 0 || ::fstat(occupant, &before) != 0)
                    ::_exit(kTableSetUp);
            } else if (descriptorTableSize() >= expected) {
                ::_exit(kTableAlreadyLarge);
            }
            unsigned openBefore = 0, openAfter = 0, limit = 0;
            if (!descriptorUse(openBefore, limit))
                ::_exit(kTableSetUp);
            reserveDescriptorTable(c.count);
            // Compared with "less than" because the kernel may round the table up beyond what was
            // asked.
            if (descriptorTableSize() < expected)
                ::_exit(kTableNotGrown);
            if (!descriptorUse(openAfter, limit) || openAfter != openBefore)
                ::_exit(kTableDescriptorsChanged);
            struct stat after {};
            // Device and inode identify the file, so a descriptor closed and reopened on something
            // else is noticed. dup2 leaves close-on-exec off, so finding it set would mean the
            // slot was altered.
            if (c.occupied && (::fstat(occupant, &after) != 0 || after.st_ino != before.st_ino ||
                               after.st_dev != before.st_dev || closesOnExec(occupant)))
                ::_exit(kTableOccupantTouched);
            ::_exit(kTableFine);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // False when a signal ended the child, in which case its exit status would mean nothing.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(kTableFine, WEXITSTATUS(status));
    }
}

} // namespace
} // namespace platform
