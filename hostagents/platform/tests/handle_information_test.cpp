#include "hostagents/platform/handle_information.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace platform {
namespace {

bool closesOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(HandleInformationTest, TheInheritFlagIsTheOppositeOfCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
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
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // The listener inheritable on purpose: the accepted socket must not take its flag from it.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);

    int accepted = acceptNotInherited(listener);
    ASSERT_GE(accepted, 0) << std::strerror(errno);
    EXPECT_TRUE(closesOnExec(accepted));
    ::close(accepted);

    // Nothing waiting on a listener that does not block: -1 with accept's errno.
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    errno = 0;
    EXPECT_EQ(acceptNotInherited(listener), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(client);
    ::close(listener);
}

} // namespace
} // namespace platform
