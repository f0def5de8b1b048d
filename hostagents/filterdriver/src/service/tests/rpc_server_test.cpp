/*
 * Runs the service in the test process and drives it through the same client class over its
 * socket, checking return codes, the service's log, its count of open cursors and the bitmap files
 * on disk against each other. The fixture starts the service and connects one shared client before
 * each test body. Tests then make sparse files on the seeded C: drive, start tracking them, and
 * read the results back through helpers that walk an enumeration to its end. Enumerations carry a
 * context value from call to call, starting at 0, and that value stands for a cursor held by the
 * server.
 */
#include "hostagents/filterdriver/src/service/rpc_server.h"

#include "hostagents/filterdriver/src/service/tests/service_fixture.h"
#include "hostagents/platform/activity_monitor_client.h"
#include "hostagents/platform/activity_monitor_wire.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace rpc_server_test {

using platform::BitmapInfo;
using namespace std::chrono_literals;

// The longest path Windows allows in its extended form, so listings that use it never run out of
// room. The count includes the terminating zero.
constexpr uint32_t kNameLength = 32767;

// The service running with the minifilter stand-in, and clients of its socket.
class RpcServerTest : public ebr_testing::EbrServiceTest {
protected:
    // Order matters: the base class prepares the root first, then the service starts, and the
    // client can bind only once the service is there to answer. The running state is asserted
    // before connecting, so a failed start shows the service log instead of a connection error.
    void SetUp() override
    {
        // A fatal assertion inside this call ends only the base SetUp; the lines below still run.
        EbrServiceTest::SetUp();
        ASSERT_EQ(platform::uuidFromString(L"0c0c0c0c-0000-0000-0000-00000000000c", volume_), 0u);
        startService();
        ASSERT_EQ(scm_.statuses().back().currentState, platform::SERVICE_RUNNING) << log_;
        connect(client_);
    }

    // Takes the client by reference so that tests can connect further clients beside the shared
    // one. It returns void because the ASSERT macros need that, and a failure leaves only this
    // helper, not its caller.
    static void connect(platform::ActivityMonitorClient& client)
    {
        std::wstring binding;
        ASSERT_EQ(platform::ActivityMonitorClient::composeBinding(binding), 0u);
        ASSERT_EQ(client.bind(binding), 0u);
        ASSERT_EQ(client.setAuthInfo(), 0u);
    }

    // A file of C:\data of that size (sparse); its Windows path.
    std::wstring makeFile(const std::string& name, uint64_t size)
    {
        const fs::path file = root_.path() / "drives" / "C" / "data" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file).close();
        // Growing the empty file leaves a hole, so even the file of about 3.26 GB in the large
        // bitmap test takes almost no disk space.
        fs::resize_file(file, size);
        return L"C:\\data\\" + platform::fromUtf8(name);
    }

    // Starts at context 0 and passes the updated context back until a call fails. Any nonzero
    // status ends the loop, so an unexpected error cannot make it spin; it is reported by EXPECT,
    // since ASSERT cannot be used in a function that returns a value. A regular end must also have
    // set the context back to 0.
    std::vector<platform::ListedFile> listFiles()
    {
        std::vector<platform::ListedFile> files;
        uint64_t context = 0;
        for (;;) {
            platform::ListedFile file;
            const uint32_t status = client_.listFiles(context, file.fileId, file.volumeGuid, kNameLength, file.path);
            if (status != 0) {
                EXPECT_EQ(status, platform::ERROR_NO_MORE_ITEMS);
                EXPECT_EQ(context, 0u);
                return files;
            }
            files.push_back(file);
        }
    }

    // Works like listFiles, but for the bitmaps of one file on the fixture's volume. A file id
    // without bitmaps gives an empty list through the same regular end.
    std::vector<platform::ListedBitmap> listBitmaps(uint64_t fileId)
    {
        std::vector<platform::ListedBitmap> bitmaps;
        uint64_t context = 0;
        for (;;) {
            platform::ListedBitmap bitmap;
            const uint32_t status = client_.listBitmaps(volume_, fileId, context, bitmap.info, kNameLength, bitmap.path);
            if (status != 0) {
                EXPECT_EQ(status, platform::ERROR_NO_MORE_ITEMS);
                EXPECT_EQ(context, 0u);
                return bitmaps;
            }
            bitmaps.push_back(bitmap);
        }
    }

    // Keeps each chunk handed to the callback as its own string, so that tests can check where the
    // transfer was split as well as the joined content.
    std::vector<std::string> copy(uint64_t bitmapId, uint32_t& status)
    {
        std::vector<std::string> pieces;
        status = client_.copyBitmap(bitmapId, [&](const uint8_t* bytes, size_t count) {
            pieces.emplace_back(reinterpret_cast<const char*>(bytes), count);
        });
        return pieces;
    }

    // The bitmap folder tree, as names below the root.
    std::vector<std::string> cbtTree() const
    {
        std::vector<std::string> names;
        if (fs::exists(install() / "cbt"))
            for (const auto& entry : fs::recursive_directory_iterator(install() / "cbt"))
                names.push_back(entry.path().lexically_relative(install() / "cbt").string());
        // Directory iteration has no fixed order, so the names are sorted to make results
        // comparable. A missing folder gives an empty list, the same as an empty one.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The volume id that the service is expected to report for files on C:, used as the key for
    // listing bitmaps.
    GUID volume_{};
    platform::ActivityMonitorClient client_;
};

TEST_F(RpcServerTest, EnumerationsOfNothingEndAtOnce)
{
    EXPECT_TRUE(listFiles().empty());
    EXPECT_TRUE(listBitmaps(0x1234).empty());
    // Both listings above ran to their end, so neither may leave a cursor behind.
    EXPECT_EQ(ebr::OpenRpcCursors(), 0u);
    uint32_t status = 0;
    EXPECT_TRUE(copy(0x1234, status).empty());
    EXPECT_EQ(status, platform::ERROR_NOT_FOUND);
    EXPECT_EQ(client_.stopTracking(L"C:\\data\\never"), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(client_.synchronize(platform::getSystemTimeAsFileTime()), 0u);
    EXPECT_EQ(client_.ping(), 0u);
}

TEST_F(RpcServerTest, StartTrackingMakesBitmapsListedAndCopiedAsTheirFiles)
{
    // Too small to track: nothing changes.
    BitmapInfo info;
    // 4095 bytes is one byte short of a single 4096-byte block; the 4096-byte file below is the
    // smallest one accepted.
    EXPECT_EQ(client_.startTracking(makeFile("small", 4095), 4096, info), platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(listFiles().empty());
    EXPECT_TRUE(cbtTree().empty());

    // One block: a bitmap of one byte; the driver verified the new file.
    const std::wstring path = makeFile("one", 4096);
    const std::string first = logOf([&] { ASSERT_EQ(client_.startTracking(path, 4096, info), 0u); });
    EXPECT_NE(first.find("Notified filter driver"), std::string::npos) << first;
    // One block needs one bit, rounded up to 1 byte, and the file carries 512 bytes besides the
    // bits: 512 + 1 = 513.
    EXPECT_EQ(info.size, 513u);
    EXPECT_EQ(info.blockSize, 4096u);
    EXPECT_EQ(info.volumeGuid, volume_);
    const auto files = listFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, path);
    EXPECT_EQ(files[0].fileId, info.fileId);

    // A second start of a tracked file: another bitmap, and the driver is not asked again.
    BitmapInfo second;
    const std::string lines = logOf([&] { ASSERT_EQ(client_.startTracking(path, 4096, second), 0u); });
    EXPECT_NE(second.bitmapId, info.bitmapId);
    EXPECT_EQ(lines.find("Notified filter driver"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("verify FSCTL"), std::string::npos) << lines;

    const auto bitmaps = listBitmaps(info.fileId);
    ASSERT_EQ(bitmaps.size(), 2u);
    // The listing is expected in order of creation, the older bitmap first.
    EXPECT_EQ(bitmaps[0].info.bitmapId, info.bitmapId);
    EXPECT_EQ(bitmaps[1].info.bitmapId, second.bitmapId);
    EXPECT_EQ(bitmaps[0].info.creationDate, info.creationDate);
    uint32_t status = 1;
    const auto pieces = copy(info.bitmapId, status);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], readFile(hostOf(bitmaps[0].path)));
}

TEST_F(RpcServerTest, ALargeBitmapComesInPiecesThatMakeItsFile)
{
    // 99,488 bytes of bits: a 100,000-byte bitmap file.
    const std::wstring path = makeFile("large", 99488ull * 8 * 4096);
    BitmapInfo info;
    ASSERT_EQ(client_.startTracking(path, 4096, info), 0u);
    ASSERT_EQ(info.size, 100000u);
    uint32_t status = 1;
    const auto pieces = copy(info.bitmapId, status);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(pieces.size(), 2u);
    // The first piece is a full 64 KiB, which leaves 100,000 - 65,536 = 34,464 bytes for the
    // second.
    EXPECT_EQ(pieces[0].size(), 65536u);
    const auto bitmaps = listBitmaps(info.fileId);
    ASSERT_EQ(bitmaps.size(), 1u);
    EXPECT_EQ(pieces[0] + pieces[1], readFile(hostOf(bitmaps[0].path)));
}

TEST_F(RpcServerTest, BlockSizesThatMakeNoBitmapAreRefusedAndChangeNothing)
{
    struct Case {
        const char* what;
        uint64_t fileSize;
        uint32_t blockSize;
    };
    // With a block size of 1 the block count equals the file size. 2^32 is one more than 32 bits
    // can hold; 2^32 - 1 still fits, but its bits round up to 2^29 = 536,870,912 bytes.
    const Case cases[] = {
        {"block size 0", 8192, 0},
        {"2^32 blocks", 1ull << 32, 1},
        {"a bitmap of 2^29 bytes", (1ull << 32) - 1, 1},
    };
    const std::wstring path = makeFile("any", 8192);
    for (const Case& c : cases) {
        BitmapInfo info;
        // This call takes the file size from the caller, so the huge sizes need no matching file;
        // the real one has 8192 bytes.
        EXPECT_EQ(client_.startTracking2(path, volume_, 77, c.fileSize, c.blockSize, info),
                  platform::ERROR_INVALID_PARAMETER)
            << c.what;
        EXPECT_TRUE(listFiles().empty()) << c.what;
        EXPECT_TRUE(cbtTree().empty()) << c.what;
    }
}

TEST_F(RpcServerTest, ANameLongerThanTheBufferIsNotSentAndTheCursorStays)
{
    const std::wstring path = makeFile("named", 8192);
    BitmapInfo info;
    ASSERT_EQ(client_.startTracking(path, 4096, info), 0u);

    uint64_t context = 0, fileId = 0;
    GUID volume{};
    std::wstring name;
    // The path C:\data\named has 13 characters, so a buffer of 13 is refused and one of 14 is
    // enough.
    const uint32_t exact = static_cast<uint32_t>(path.size()); // no room for the terminating zero
    EXPECT_EQ(client_.listFiles(context, fileId, volume, exact, name), platform::ERROR_MORE_DATA);
    EXPECT_TRUE(name.empty());
    // A nonzero context shows that the cursor is still open. The retry with one more character
    // must therefore return the same entry instead of skipping it.
    ASSERT_NE(context, 0u);
    EXPECT_EQ(client_.listFiles(context, fileId, volume, exact + 1, name), 0u);
    EXPECT_EQ(name, path);
    EXPECT_EQ(client_.listFiles(context, fileId, volume, exact + 1, name), platform::ERROR_NO_MORE_ITEMS);

    const auto bitmaps = listBitmaps(info.fileId);
    ASSERT_EQ(bitmaps.size(), 1u);
    const uint32_t bitmapExact = static_cast<uint32_t>(bitmaps[0].path.size());
    context = 0;
    BitmapInfo listed;
    EXPECT_EQ(client_.listBitmaps(volume_, info.fileId, context, listed, bitmapExact, name), platform::ERROR_MORE_DATA);
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(client_.listBitmaps(volume_, info.fileId, context, listed, bitmapExact + 1, name), 0u);
    EXPECT_EQ(name, bitmaps[0].path);
    EXPECT_EQ(listed.bitmapId, info.bitmapId);
}

TEST_F(RpcServerTest, StopAndDeleteOfWhatIsThereAndWhatIsNot)
{
    const std::wstring path = makeFile("stopped", 8192);
    BitmapInfo info;
    ASSERT_EQ(client_.startTracking(path, 4096, info), 0u);
    BitmapInfo second;
    ASSERT_EQ(client_.startTracking(path, 4096, second), 0u);

    EXPECT_EQ(client_.deleteBitmap(info.bitmapId), 0u);
    ASSERT_EQ(listBitmaps(info.fileId).size(), 1u);
    // Deleting an unknown id still succeeds, and the log line then shows a zero volume and file
    // id.
    const std::string logged = logOf([&] { EXPECT_EQ(client_.deleteBitmap(0x5555), 0u); });
    EXPECT_NE(logged.find("Deleted BitmapId 0x0000000000005555, Volume 00000000-0000-0000-0000-000000000000, "
                          "FileId 0x0000000000000000"),
              std::string::npos)
        << logged;

    // Stopping is by path, in any case.
    std::wstring upper = path;
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    EXPECT_EQ(client_.stopTracking(upper), 0u);
    EXPECT_TRUE(listFiles().empty());
    EXPECT_TRUE(listBitmaps(info.fileId).empty());
    EXPECT_EQ(client_.stopTracking(path), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(RpcServerTest, ACursorOfAClientThatWentAwayIsFreed)
{
    const std::wstring path = makeFile("cursor", 8192);
    BitmapInfo info;
    ASSERT_EQ(client_.startTracking(path, 4096, info), 0u);
    // The second bitmap leaves an entry unread after the single listing call below, so the
    // enumeration is unfinished when its client goes away.
    ASSERT_EQ(client_.startTracking(path, 4096, info), 0u);
    {
        platform::ActivityMonitorClient leaving;
        connect(leaving);
        uint64_t context = 0;
        BitmapInfo listed;
        std::wstring name;
        ASSERT_EQ(leaving.listBitmaps(volume_, info.fileId, context, listed, kNameLength, name), 0u);
        EXPECT_EQ(ebr::OpenRpcCursors(), 1u);
    }
    // The client is destroyed at the end of the block above, but the server notices the closed
    // connection on its own time. The count is therefore polled for up to 10 seconds instead of
    // being checked once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ebr::OpenRpcCursors() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ebr::OpenRpcCursors(), 0u);
}

TEST_F(RpcServerTest, AClientOfAnotherUserIsRefused)
{
    const std::wstring path = makeFile("guarded", 8192);
    BitmapInfo info;
    ASSERT_EQ(client_.startTracking(path, 4096, info), 0u);
    // The folder's mode keeps other users out already; opened here so that the peer check itself is what refuses.
    const fs::path folder = root_.path() / "activity_monitor";
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    ASSERT_EQ(::chmod((folder / "rpc.sock").c_str(), 0777), 0);
    // The child reports only through its exit status: 100 to 102 name the step that failed, 103 an
    // unexpected frame, and otherwise the status is the error code the server sent. It leaves by
    // _exit so that none of the parent's test teardown or exit handlers run in it. The group ids
    // are dropped before the user ids, because without root the process could no longer change
    // them.
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe after a fork: the server's first frame is its verdict.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::chdir(folder.c_str()) != 0)
            ::_exit(100);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name is relative to the folder entered above, which keeps it within the short
        // sun_path field however deep the test root lies. Nine bytes are the eight characters and
        // the terminating zero.
        std::memcpy(address.sun_path, "rpc.sock", 9);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(101);
        uint8_t hello[12];
        size_t got = 0;
        // A stream socket may deliver the 12 bytes in several parts, so reading goes on until all
        // have arrived.
        while (got < sizeof hello) {
            const ssize_t n = ::recv(fd, hello + got, sizeof hello - got, 0);
            if (n <= 0)
                ::_exit(102);
            got += static_cast<size_t>(n);
        }
        ::_exit(hello[4] == 1 ? hello[8] : 103);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(platform::ERROR_ACCESS_DENIED));
    // The refusal must not disturb the client already connected or what it tracks.
    ASSERT_EQ(listFiles().size(), 1u);
    EXPECT_EQ(listBitmaps(info.fileId).size(), 1u);
}

} // namespace rpc_server_test
