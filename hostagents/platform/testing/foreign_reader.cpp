/*
 * Forks a child that gives up root, opens the paths over and over, and talks to the parent through
 * two pipes. One pipe carries the request to stop; the other brings back an "R" after the first
 * pass, then the count of opens, then the text of the held files. The constructor waits for the
 * "R", and stop asks for the rest and reaps the child, so both sides must keep to this order of
 * bytes.
 */
#include "hostagents/platform/testing/foreign_reader.h"
#include "hostagents/platform/write_all.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testing {

namespace {

// Sizes fixed arrays on the child's stack, as it must not allocate after the fork. Files beyond
// this number are counted and closed again.
constexpr int kMostHeld = 256;
constexpr size_t kMostText = 65536;

// Does not wait, so the passes follow one another without a pause. A closed write end also counts
// as a request, which ends the child if the parent dies.
bool stopAsked(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) > 0;
}

// The child: only system calls from here on (another thread of the test may have held a lock at the fork).
[[noreturn]] void readAsNobody(const std::vector<const char*>& paths, uid_t uid, gid_t gid, int stopRead,
                               int resultWrite)
{
    // Groups go first and the user last, since without root the other two calls would be refused.
    // A failure exits before the "R", which leaves the parent's ready_ false.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        ::_exit(2);
    int held[kMostHeld];
    ino_t heldInodes[kMostHeld];
    int count = 0;
    int32_t opens = 0;
    bool first = true;
    do {
        for (const char* path : paths) {
            // O_NONBLOCK keeps a pipe without a writer from stopping the pass.
            int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                continue;
            ++opens;
            struct stat st {};
            // A file whose status cannot be read is treated as known, and so is closed and not
            // held.
            bool known = ::fstat(fd, &st) != 0;
            // A held file's inode number cannot be reused while it is open, so a file newly put at
            // the same path shows as a new one.
            for (int i = 0; i < count && !known; ++i)
                known = heldInodes[i] == st.st_ino;
            if (known || count == kMostHeld) {
                ::close(fd);
                continue;
            }
            heldInodes[count] = st.st_ino;
            held[count++] = fd;
        }
        if (first) {
            first = false;
            if (!platform::writeAll(resultWrite, "R", 1))
                ::_exit(3);
        }
    } while (!stopAsked(stopRead));

    if (!platform::writeAll(resultWrite, &opens, sizeof opens))
        ::_exit(3);
    char buffer[4096];
    size_t sent = 0;
    for (int i = 0; i < count; ++i) {
        ssize_t n;
        // Reading starts only now, from the beginning, and so includes what was written after the
        // open. With 65000 bytes sent, a block of 4096 is cut to 536.
        while ((n = ::read(held[i], buffer, sizeof buffer)) > 0 && sent < kMostText) {
            const size_t part = static_cast<size_t>(n) < kMostText - sent ? static_cast<size_t>(n) : kMostText - sent;
            if (!platform::writeAll(resultWrite, buffer, part))
                ::_exit(3);
            sent += part;
        }
    }
    ::_exit(0);
}

} // namespace

std::string ForeignReader::unavailableReason()
{
    if (::geteuid() != 0)
        return "a reader running as another user needs root";
    if (::getpwnam("nobody") == nullptr)
        return "there is no user nobody to read as";
    return std::string();
}

ForeignReader::ForeignReader(const std::vector<std::string>& paths)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // Built before the fork, because the child may not allocate.
    std::vector<const char*> texts;
    for (const std::string& path : paths)
        texts.push_back(path.c_str());
    int stopPipe[2], resultPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC) != 0)
        return;
    if (::pipe2(resultPipe, O_CLOEXEC) != 0) {
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        ::close(stopPipe[1]);
        ::close(resultPipe[0]);
        readAsNobody(texts, uid, gid, stopPipe[0], resultPipe[1]);
    }
    ::close(stopPipe[0]);
    ::close(resultPipe[1]);
    stopWrite_ = stopPipe[1];
    resultRead_ = resultPipe[0];
    char ready = 0;
    // The parent has closed its own write end, so a child that dies early gives an end of file
    // here instead of a read that hangs.
    ready_ = child_ > 0 && ::read(resultRead_, &ready, 1) == 1 && ready == 'R';
    if (!ready_)
        stop();
}

ForeignReader::~ForeignReader() { stop(); }

// Each descriptor and the child id are reset once dealt with, so a second call, or the destructor
// after it, does nothing and gives an empty string.
std::string ForeignReader::stop()
{
    std::string text;
    if (stopWrite_ >= 0) {
        (void)!::write(stopWrite_, "S", 1);
        ::close(stopWrite_);
        stopWrite_ = -1;
    }
    // Read to the end before waiting for the child: with more text than the pipe holds, the child
    // would block in its write and waitpid would not return.
    if (resultRead_ >= 0) {
        int32_t opens = 0;
        if (::read(resultRead_, &opens, sizeof opens) == static_cast<ssize_t>(sizeof opens))
            opened_ = opens;
        char buffer[4096];
        for (ssize_t n; (n = ::read(resultRead_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        ::close(resultRead_);
        resultRead_ = -1;
    }
    if (child_ > 0) {
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
    }
    return text;
}

} // namespace platform::testing
