/*
 * Tests the client side of a filter port over a Unix packet socket, with the test playing the
 * driver in the same process. A connection is two sockets opened one after the other, first for
 * messages and then for commands, and each starts with an opening packet that the driver answers
 * with a 4-byte code. Messages then complete the OVERLAPPED records posted for them, while
 * commands are answered on the second socket. The client waits for the answers, so the driver's
 * part runs on another thread, which is joined before its results are read. A file control uses a
 * single connection of its own and passes a descriptor along.
 */
#include "hostagents/platform/filter_port.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/filter_port_wire.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;
namespace wire = filter_port_wire;

// The driver's end of the port, driven step by step by the test: it takes connections as they come and answers
// each opening packet with the code the test gives.
class DriverEnd {
public:
    explicit DriverEnd(const std::string& socketPath)
    {
        // SOCK_SEQPACKET keeps packet boundaries, so one receive yields one whole opening, message
        // or reply and no length prefix is needed.
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must fit sun_path with its final zero, which holds for the fixture's short
        // root. The test with a long root binds through PortAddress instead.
        std::strcpy(address.sun_path, socketPath.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Once this returns, a client can connect even before accept() runs; it then waits for the
        // answer to its opening packet.
        EXPECT_EQ(::listen(listener_, 8), 0);
    }
    ~DriverEnd()
    {
        // Closing the descriptors is what the client sees as the driver leaving. The socket's file
        // is not removed, so a dead socket stays at the path.
        for (int fd : accepted_)
            ::close(fd);
        ::close(listener_);
    }
    // Takes the next connection and its opening packet (and a descriptor passed with it), answering `code`.
    int accept(std::vector<char>* opening = nullptr, int* passed = nullptr, uint32_t code = 0)
    {
        // Blocks until a client connects, so it is called from a second thread whenever the client
        // runs on the test's own thread.
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        char bytes[64];
        msghdr message{};
        iovec part{bytes, sizeof bytes};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // Room for one descriptor in the ancillary data, aligned so that it can be read as a
        // cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        EXPECT_GT(n, 0);
        // A failed receive gives -1; the lower bound of 0 keeps the range from running backwards.
        if (opening)
            opening->assign(bytes, bytes + std::max<ssize_t>(n, 0));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        // Gives -1 when no descriptor came. One that did come belongs to the caller, who has to
        // close it.
        if (passed)
            *passed = header && header->cmsg_type == SCM_RIGHTS ? *reinterpret_cast<int*>(CMSG_DATA(header)) : -1;
        ::send(fd, &code, sizeof code, MSG_NOSIGNAL);
        // The connection stays owned by this object: callers may send, receive and shut down on
        // the returned descriptor but must not close it.
        accepted_.push_back(fd);
        return fd;
    }

private:
    int listener_ = -1;
    std::vector<int> accepted_;
};

class FilterPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-filter-port-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        // Binding a socket does not create folders, so the port folder has to be there before a
        // DriverEnd is built.
        fs::create_directories(root_ + "/" + wire::kPortFolder);
        fs::create_directories(root_ + "/drives/C");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // The path is worked out from the platform root, so the variable must be set first.
        socket_ = wire::portSocketPath(wire::kActivityPortName);
    }
    void TearDown() override
    {
        // The port goes first, since closing it completes pending receives, and that signals their
        // events; the events must still be open then.
        if (port_ != INVALID_HANDLE_VALUE)
            closeFilterPort(port_);
        for (HANDLE event : events_)
            closeHandle(event);
        fs::remove_all(root_);
    }
    // Connects with the driver's end taking both channels; the message and command channels' descriptors there.
    void connect(DriverEnd& driver, int& messages, int& commands)
    {
        // Connecting does not return until both openings are answered, so the driver's accepts
        // need a thread of their own. The first one taken is the message channel, the second the
        // command channel.
        std::thread taking([&] {
            messages = driver.accept();
            commands = driver.accept();
        });
        ASSERT_EQ(filterConnectCommunicationPort(L"\\TalvoroActivityFilterPort", 0, nullptr, 0, nullptr, &port_), 0);
        // The thread writes the caller's two variables through references, so they may be read
        // only after this join.
        taking.join();
    }
    OVERLAPPED* newRecord()
    {
        // A posted record is written to later, from its address. Each one is allocated separately
        // so that it does not move when the vector grows.
        records_.push_back(std::make_unique<OVERLAPPED>());
        events_.push_back(createEventW(true, false));
        records_.back()->hEvent = events_.back();
        return records_.back().get();
    }

    std::string root_;
    std::string socket_;
    // INVALID_HANDLE_VALUE tells TearDown that there is nothing to close; a test that closes the
    // port itself must put it back.
    HANDLE port_ = INVALID_HANDLE_VALUE;
    std::vector<std::unique_ptr<OVERLAPPED>> records_;
    std::vector<HANDLE> events_;
};

TEST_F(FilterPortTest, PortNamesMapOnlyToAPlainNameInThePortFolder)
{
    EXPECT_EQ(socket_, root_ + "/activity_monitor/port/TalvoroActivityFilterPort");
    // Refused are an empty name, a missing leading backslash, nothing after it, a further
    // separator and the two dot names. The last ones could lead to a path other than a file
    // directly in the port folder.
    for (const char* bad : {"", "\\", "Name", "\\a/b", "\\a\\b", "\\..", "\\."})
        EXPECT_EQ(wire::portSocketPath(bad), "") << bad;
}

TEST_F(FilterPortTest, ARootTooLongForASocketAddressStillReachesThePort)
{
    // 120 more characters push the path past the 108 bytes that sun_path has on Linux. The folder
    // lies below root_, so TearDown removes it too.
    const std::string longRoot = root_ + "/" + std::string(120, 'r');
    fs::create_directories(longRoot + "/" + wire::kPortFolder);
    setenv("ZUROZIRA_PLATFORM_ROOT", longRoot.c_str(), 1);
    const wire::PortAddress address(wire::kActivityPortName);
    ASSERT_TRUE(address.valid());
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, address.address(), address.size()), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The socket's file appears in the long folder itself, so the address leads to the usual place
    // and not to a substitute path.
    EXPECT_TRUE(fs::exists(longRoot + "/" + wire::kPortFolder + "/TalvoroActivityFilterPort"));
    std::thread taking([&] {
        // One round for each channel. The zero code accepts it, and the connection can be closed
        // at once because only the connecting is tested.
        for (int i = 0; i < 2; ++i) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char opening = 0;
            ::recv(fd, &opening, 1, 0);
            const uint32_t taken = 0;
            ::send(fd, &taken, sizeof taken, MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    EXPECT_EQ(filterConnectCommunicationPort(L"\\TalvoroActivityFilterPort", 0, nullptr, 0, nullptr, &port_), 0);
    taking.join();
    ::close(listener);
    setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
}

TEST_F(FilterPortTest, WithoutAListenerTheConnectionFailsAsAMissingPort)
{
    // Starts as null so that the INVALID_HANDLE_VALUE seen afterwards must have been written by
    // the failed call.
    HANDLE port = nullptr;
    EXPECT_EQ(filterConnectCommunicationPort(L"\\TalvoroActivityFilterPort", 0, nullptr, 0, nullptr, &port),
              static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(port, INVALID_HANDLE_VALUE);
    // A socket left behind by a listener that is gone.
    {
        // Bound and closed straight away, which leaves the file without a listener. The connection
        // is then refused rather than not found, but callers must get the same code, 2 (file not
        // found) in HRESULT form.
        DriverEnd gone(socket_);
    }
    EXPECT_EQ(filterConnectCommunicationPort(L"\\TalvoroActivityFilterPort", 0, nullptr, 0, nullptr, &port),
              static_cast<HRESULT>(0x80070002));
    // A malformed name gets a code of its own, so it is not mistaken for a port that is absent.
    EXPECT_EQ(filterConnectCommunicationPort(L"\\Talvoro/../x", 0, nullptr, 0, nullptr, &port),
              hresultFromWin32(ERROR_INVALID_NAME));
}

TEST_F(FilterPortTest, AListenerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    // The child binds as an unprivileged user and must be able to pass through these folders and
    // create a file in the last one.
    fs::permissions(root_, fs::perms::all);
    fs::permissions(root_ + "/activity_monitor", fs::perms::all);
    fs::permissions(root_ + "/" + wire::kPortFolder, fs::perms::all);
    // The pipe tells the parent when the child is listening, so the connection is not tried too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        ::chmod(socket_.c_str(), 0777);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child exits early this read returns 0 and
    // the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    HANDLE port = nullptr;
    // 0x80070005 is access denied. The child listens but never accepts or answers, so the refusal
    // is the client's own decision.
    EXPECT_EQ(filterConnectCommunicationPort(L"\\TalvoroActivityFilterPort", 0, nullptr, 0, nullptr, &port),
              static_cast<HRESULT>(0x80070005));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(FilterPortTest, AConnectionIsAMessageChannelAndACommandChannel)
{
    DriverEnd driver(socket_);
    std::vector<char> first, second;
    std::thread taking([&] {
        driver.accept(&first);
        driver.accept(&second);
    });
    ASSERT_EQ(filterConnectCommunicationPort(L"\\TalvoroActivityFilterPort", 0, nullptr, 0, nullptr, &port_), 0);
    taking.join();
    // Each opening is exactly one byte, the kind of channel, with messages before commands.
    EXPECT_EQ(first, std::vector<char>{wire::kMessages});
    EXPECT_EQ(second, std::vector<char>{wire::kCommands});

    // A listener that refuses the channel (one connection at a time) refuses the connection.
    std::thread refusing([&] { driver.accept(nullptr, nullptr, 1238); });
    // A single accept is enough: the code answered to the first opening ends the attempt before a
    // second channel is opened, and it comes back as an HRESULT.
    HANDLE second_port = nullptr;
    EXPECT_EQ(filterConnectCommunicationPort(L"\\TalvoroActivityFilterPort", 0, nullptr, 0, nullptr, &second_port),
              hresultFromWin32(1238));
    refusing.join();
}

TEST_F(FilterPortTest, ReceivesArePendingAndFilledInTheOrderTheyWerePosted)
{
    DriverEnd driver(socket_);
    int messages = -1, commands = -1;
    connect(driver, messages, commands);
    std::vector<uint8_t> first(4096), second(4096), small(32);
    OVERLAPPED* a = newRecord();
    OVERLAPPED* b = newRecord();
    OVERLAPPED* c = newRecord();
    // Pending is the normal result of a posted receive. Buffer and record must stay alive until
    // the event is signalled.
    ASSERT_EQ(filterGetMessage(port_, first.data(), 4096, a), HRESULT_IO_PENDING);
    ASSERT_EQ(filterGetMessage(port_, second.data(), 4096, b), HRESULT_IO_PENDING);
    // With nothing sent yet, the event stays unsignalled for 50 ms and Internal keeps its pending
    // status.
    EXPECT_EQ(waitForSingleObject(a->hEvent, 50), WAIT_TIMEOUT_);
    EXPECT_EQ(a->Internal, STATUS_PENDING_);

    // Different letters and lengths show which message landed in which buffer: the 80 bytes belong
    // to the record posted first, the 100 to the second.
    const std::string one(80, 'a'), two(100, 'b'), three(100, 'c');
    ::send(messages, one.data(), one.size(), 0);
    ::send(messages, two.data(), two.size(), 0);
    ASSERT_EQ(waitForSingleObject(a->hEvent, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(waitForSingleObject(b->hEvent, 5000), WAIT_OBJECT_0);
    // On completion Internal holds the status, 0 for success, and InternalHigh the number of bytes
    // stored.
    EXPECT_EQ(a->Internal, 0u);
    EXPECT_EQ(a->InternalHigh, 80u);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 80), one);
    EXPECT_EQ(b->InternalHigh, 100u);
    EXPECT_EQ(std::string(second.begin(), second.begin() + 100), two);

    // An empty message is one, not the end.
    OVERLAPPED* empty = newRecord();
    // Receiving an empty packet returns 0, just as the end of the connection does, so the client
    // has to tell the two apart.
    ASSERT_EQ(filterGetMessage(port_, first.data(), 4096, empty), HRESULT_IO_PENDING);
    ::send(messages, "", 0, 0);
    ASSERT_EQ(waitForSingleObject(empty->hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(empty->Internal, 0u);
    EXPECT_EQ(empty->InternalHigh, 0u);

    // A message larger than the buffer fills it and says so; nothing is written past it.
    std::vector<uint8_t> guarded(64, 0xEE);
    // The call is told of 32 bytes although 64 are allocated, so a write past the limit would show
    // as a changed 0xEE at index 32.
    ASSERT_EQ(filterGetMessage(port_, guarded.data(), 32, c), HRESULT_IO_PENDING);
    ::send(messages, three.data(), three.size(), 0);
    ASSERT_EQ(waitForSingleObject(c->hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(c->Internal, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(c->InternalHigh, 32u);
    EXPECT_EQ(std::string(guarded.begin(), guarded.begin() + 32), std::string(32, 'c'));
    EXPECT_EQ(guarded[32], 0xEE);
}

TEST_F(FilterPortTest, ADriverThatGoesFailsThePendingReceiveAndEveryLaterOneAtOnce)
{
    DriverEnd driver(socket_);
    int messages = -1, commands = -1;
    connect(driver, messages, commands);
    std::vector<uint8_t> buffer(4096);
    OVERLAPPED* a = newRecord();
    ASSERT_EQ(filterGetMessage(port_, buffer.data(), 4096, a), HRESULT_IO_PENDING);
    ::shutdown(messages, SHUT_RDWR);
    // The shutdown ended both directions, which wakes the waiting receive although the descriptor
    // itself stays open until the DriverEnd closes it.
    ASSERT_EQ(waitForSingleObject(a->hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(a->Internal, ERROR_BROKEN_PIPE);
    // The failure now comes from the call itself: nothing is left pending, so a caller must not
    // wait for this record's event.
    EXPECT_EQ(filterGetMessage(port_, buffer.data(), 4096, newRecord()), hresultFromWin32(ERROR_BROKEN_PIPE));
}

TEST_F(FilterPortTest, ClosingThePortAbortsPendingReceivesAndInvalidatesTheHandle)
{
    DriverEnd driver(socket_);
    int messages = -1, commands = -1;
    connect(driver, messages, commands);
    std::vector<uint8_t> buffer(4096);
    OVERLAPPED* a = newRecord();
    ASSERT_EQ(filterGetMessage(port_, buffer.data(), 4096, a), HRESULT_IO_PENDING);
    ASSERT_TRUE(closeFilterPort(port_));
    // A timeout of 0 is enough because closeFilterPort completes the pending records before it
    // returns; their buffers may be freed right after it.
    EXPECT_EQ(waitForSingleObject(a->hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(a->Internal, ERROR_OPERATION_ABORTED);
    // A message arriving now finds no buffer to write into.
    ::send(messages, "late", 4, MSG_NOSIGNAL);
    uint8_t request[64] = {};
    EXPECT_EQ(filterSendMessage(port_, request, 64, nullptr, 0, nullptr), E_HANDLE_);
    EXPECT_EQ(filterGetMessage(port_, buffer.data(), 4096, newRecord()), E_HANDLE_);
    // Closing reports a stale handle through its bool and the last error, while the two calls
    // above return an HRESULT.
    EXPECT_FALSE(closeFilterPort(port_));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    // Keeps TearDown from closing the same handle again.
    port_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(filterSendMessage(INVALID_HANDLE_VALUE, request, 64, nullptr, 0, nullptr), E_HANDLE_);
}

TEST_F(FilterPortTest, CommandsGetTheirReplies)
{
    DriverEnd driver(socket_);
    int messages = -1, commands = -1;
    connect(driver, messages, commands);
    std::thread answering([&] {
        char request[128];
        // 1: 48 bytes of reply; 2: a failure; 3: a reply longer than the caller's buffer.
        for (int i = 0; i < 3; ++i) {
            ssize_t n = ::recv(commands, request, sizeof request, 0);
            EXPECT_EQ(n, 64);
            // A reply is a 4-byte code followed by the data: 52 bytes in all for the first and
            // third commands, the code alone for the failure.
            std::vector<uint8_t> reply(4 + (i == 1 ? 0 : 48));
            const uint32_t code = i == 1 ? 0x80070057u : 0;
            std::memcpy(reply.data(), &code, 4);
            // Byte j of the packet is j plus the first request byte, 2. The caller's data starts
            // at j = 4, so its first byte is 6 and its last, at j = 51, is 53.
            for (size_t j = 4; j < reply.size(); ++j)
                reply[j] = static_cast<uint8_t>(j + request[0]);
            ::send(commands, reply.data(), reply.size(), 0);
        }
    });
    uint8_t request[64] = {2};
    uint8_t reply[48] = {};
    uint32_t returned = 0;
    EXPECT_EQ(filterSendMessage(port_, request, 64, reply, 48, &returned), 0);
    // The count covers the data only, 48 of the 52 bytes sent.
    EXPECT_EQ(returned, 48u);
    EXPECT_EQ(reply[0], 6);
    EXPECT_EQ(reply[47], 53);
    // The code in the reply is already an HRESULT and is returned as it is, unlike the answer to
    // an opening, which is a Win32 code to be converted.
    EXPECT_EQ(filterSendMessage(port_, request, 64, reply, 48, &returned), static_cast<HRESULT>(0x80070057));
    // 48 bytes of data come for a buffer of 16, and the call reports that instead of success.
    EXPECT_EQ(filterSendMessage(port_, request, 64, reply, 16, &returned), hresultFromWin32(ERROR_INSUFFICIENT_BUFFER));
    answering.join();
}

TEST_F(FilterPortTest, TheVerifyControlHandsTheFileToTheListener)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened below.
    std::ofstream(root_ + "/drives/C/tracked.bin") << "data";
    HANDLE file = createFileW(L"C:\\tracked.bin", FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    // No listener: the file system does not know the control.
    EXPECT_FALSE(deviceIoControlFile(file, kActivityVerifyControlCode));
    EXPECT_EQ(getLastError(), ERROR_INVALID_FUNCTION);

    DriverEnd driver(socket_);
    std::vector<char> opening;
    int passed = -1;
    // One accept only: the control makes a connection of its own with a single opening, and the
    // zero answer becomes the call's success.
    std::thread taking([&] { driver.accept(&opening, &passed); });
    EXPECT_TRUE(deviceIoControlFile(file, kActivityVerifyControlCode));
    taking.join();
    // One byte for the kind and four for the control code; the file itself travels beside them as
    // a descriptor.
    ASSERT_EQ(opening.size(), 5u);
    EXPECT_EQ(opening[0], wire::kControl);
    uint32_t code = 0;
    std::memcpy(&code, opening.data() + 1, 4);
    EXPECT_EQ(code, kActivityVerifyControlCode);
    struct stat mine {
    }, theirs{};
    ASSERT_EQ(::stat((root_ + "/drives/C/tracked.bin").c_str(), &mine), 0);
    ASSERT_EQ(::fstat(passed, &theirs), 0);
    // Equal inode numbers show that the listener was handed the very file behind the handle,
    // without being given its path.
    EXPECT_EQ(mine.st_ino, theirs.st_ino);
    ::close(passed);

    // Other codes never reach it.
    EXPECT_FALSE(deviceIoControlFile(file, 0x00090018));
    // The driver is still listening here, yet the result is the same as without one.
    EXPECT_EQ(getLastError(), ERROR_INVALID_FUNCTION);
    closeHandle(file);
    // The handle is judged before the control: even the known code gives the error for a bad
    // handle.
    EXPECT_FALSE(deviceIoControlFile(INVALID_HANDLE_VALUE, kActivityVerifyControlCode));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
} // namespace platform
