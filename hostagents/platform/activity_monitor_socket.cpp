/*
 * Opens either end of a Unix stream socket, sends whole buffers over it and judges a peer by its
 * user id. Connecting and listening share one helper, which lends them an address that leads
 * through an open descriptor of the folder. When either fails, errno is carried past the clean-up
 * calls to the caller.
 */
#include "hostagents/platform/activity_monitor_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// Runs `use` with a short address for the path: the folder is opened and named through /proc/self/fd, so the
// address stays short however deep the platform root lies.
template <typename Use>
int withAddress(const std::string& path, Use use)
{
    const size_t slash = path.rfind('/');
    // A bare "s" lies in the current folder, "/s" in the root, and "/a/b/s" splits into "/a/b" and
    // "s".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    const std::string shortPath = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The closing zero must fit as well, so 108 bytes of room take a path of at most 107
    // characters.
    if (shortPath.size() >= sizeof address.sun_path) {
        ::close(dir);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, shortPath.c_str(), shortPath.size() + 1);
    // The address resolves through dir, so the descriptor must stay open until the call is over.
    int result = use(address, shortPath);
    int saved = errno;
    ::close(dir);
    errno = saved;
    return result;
}

} // namespace

int connectUnixSocket(const std::string& path)
{
    return withAddress(path, [](const sockaddr_un& address, const std::string&) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    });
}

int listenUnixSocket(const std::string& path, int backlog)
{
    return withAddress(path, [backlog](const sockaddr_un& address, const std::string& shortPath) {
        // bind() fails on a name that exists, so an old socket goes first. lstat() does not follow
        // a symbolic link, so a link or an ordinary file stays and bind() fails.
        struct stat st {};
        if (::lstat(shortPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(shortPath.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, backlog) != 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    });
}

bool peerUser(int socket, uint32_t& uid)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    uid = credentials.uid;
    return true;
}

bool mayTalkTo(uint32_t uid) { return uid == 0 || uid == static_cast<uint32_t>(::geteuid()); }

bool sendAll(int socket, const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // One call may take only part: if 4 of 10 bytes go, the next starts at byte 4 with 6 left.
        ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace platform
