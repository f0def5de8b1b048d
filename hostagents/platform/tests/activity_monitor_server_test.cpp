/*
 * Tests the activity monitor's wire format, then its server through client connections over a Unix
 * socket. A call travels as a request frame to the server, which runs the matching procedure and
 * sends a reply; a copied bitmap arrives in pieces handed to a callback. The fixture supplies the
 * platform root, and tests that list or copy existing bitmaps write those files there before
 * starting the server. The last test swaps in procedures that block, to watch stop() wait for
 * them.
 */
#include "hostagents/platform/activity_monitor_server.h"

#include "hostagents/platform/activity_monitor_client.h"
#include "hostagents/platform/activity_monitor_socket.h"
#include "hostagents/platform/activity_monitor_wire.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/testing/activity_monitor_files.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace wire = platform::activity_monitor_wire;
using platform::testing::bitmapFileBytes;
using platform::testing::BitmapFileHeader;
using platform::testing::writeActivityMonitorFile;
using platform::testing::writeTrackedFiles;

namespace {

// Returns an empty string when the file cannot be opened, so a missing file and an empty one look
// the same to the caller.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ActivityMonitorWireTest, FramesAreReadWholeInAnyPiecesAndBoundedBeforeAnythingIsKept)
{
    const std::vector<uint8_t> ping = wire::encodeFrame({wire::Kind::Request, wire::Ping, {}});
    const std::vector<uint8_t> piece =
        wire::encodeFrame({wire::Kind::Piece, wire::CopyBitmap, std::vector<uint8_t>(wire::kMaxPieceBytes, 7)});
    std::vector<uint8_t> stream = ping;
    stream.insert(stream.end(), piece.begin(), piece.end());
    wire::FrameReader reader;
    for (uint8_t byte : stream)
        reader.feed(&byte, 1);
    // Each declarator is finished before the next begins, so the frames are taken in stream order.
    auto first = reader.next(), second = reader.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, wire::Kind::Request);
    EXPECT_EQ(second->body.size(), wire::kMaxPieceBytes);
    EXPECT_FALSE(reader.next());

    struct Case {
        const char* what;
        uint32_t length;
        uint16_t kind;
    };
    // Each row becomes a bare 8-byte head, little endian: body length in 4 bytes, kind in 2,
    // procedure in 2. No body follows, so the reader has to refuse on the head alone; bad() tells
    // that refusal from a frame that is merely incomplete.
    const Case bad[] = {
        {"a body past the bound", wire::kMaxFrameBody + 1, 3}, {"an unknown kind", 0, 9}, {"no kind", 0, 0}};
    for (const Case& c : bad) {
        uint8_t head[8];
        platform::storeLe(head, c.length, 4);
        platform::storeLe(head + 4, c.kind, 2);
        platform::storeLe(head + 6, 0, 2);
        wire::FrameReader hostile;
        hostile.feed(head, sizeof head);
        EXPECT_FALSE(hostile.next()) << c.what;
        EXPECT_TRUE(hostile.bad()) << c.what;
    }
}

TEST(ActivityMonitorWireTest, BodyReadsStopAtTheBodysEnd)
{
    // Three ways for a text to fail. tooLong carries all the bytes it claims but is one unit over
    // the bound; claimsMore announces 10 units and holds one; the third body is shorter than the
    // 4-byte count itself. The output text has to stay empty in each case.
    std::vector<uint8_t> tooLong = wire::BodyWriter().u32(wire::kMaxNameUnits + 1).take();
    tooLong.resize(tooLong.size() + (wire::kMaxNameUnits + 1) * 2, 'a');
    std::vector<uint8_t> claimsMore = wire::BodyWriter().u32(10).u16('a').take();
    for (const std::vector<uint8_t>& body : {tooLong, claimsMore, std::vector<uint8_t>{1, 2, 3}}) {
        std::wstring text;
        wire::BodyReader reader(body);
        reader.text(text);
        EXPECT_FALSE(reader.ok());
        EXPECT_TRUE(text.empty());
    }
    wire::BitmapInfo info{512, 133, 8192, 9, {1, 2, 3, {4}}, 77};
    std::vector<uint8_t> body = wire::BodyWriter().bitmapInfo(info).text(L"D:\\\u00e9").take();
    // The four characters take a 4-byte count and 4 * 2 = 8 bytes of text, because a unit is 16
    // bits on the wire.
    EXPECT_EQ(body.size(), wire::kBitmapInfoSize + 4 + 8);
    wire::BitmapInfo back;
    std::wstring name;
    wire::BodyReader reader(body);
    reader.bitmapInfo(back).text(name);
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(back.bitmapId, 9u);
    EXPECT_EQ(back.volumeGuid, info.volumeGuid);
    EXPECT_EQ(back.fileId, 77u);
    EXPECT_EQ(name, L"D:\\\u00e9");
}

// Holds a root folder and a server that is not started: a test calls start() itself once the files
// it needs are in place. TearDown stops the server even in tests that did not start it.
class ActivityMonitorServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
    }
    void TearDown() override
    {
        // Stopped first, so that no call is still working in the folder while it is deleted.
        server_.stop();
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }

    // A client bound and authenticated to the server.
    void connect(platform::ActivityMonitorClient& client)
    {
        std::wstring binding;
        // A failed ASSERT here leaves this helper, not the calling test. The timeout set at the
        // end keeps a call without an answer from hanging the test.
        ASSERT_EQ(platform::ActivityMonitorClient::composeBinding(binding), 0u);
        ASSERT_EQ(client.bind(binding), 0u);
        ASSERT_EQ(client.setAuthInfo(), 0u);
        ASSERT_EQ(client.setCallTimeout(10000), 0u);
    }

    // Deep on purpose: the socket's path is longer than a socket address holds.
    fs::path root_ = fs::temp_directory_path() /
                     ("zur-activity-monitor-server-" + std::to_string(::getpid()) + "-" + std::string(80, 'x'));
    platform::ActivityMonitorServer server_;
};

TEST_F(ActivityMonitorServerTest, WithoutTheServerNothingIsBound)
{
    std::wstring binding;
    // Composing a binding needs no server; its absence first shows in bind. The client stays
    // unbound after both failures, so ping is refused as well.
    ASSERT_EQ(platform::ActivityMonitorClient::composeBinding(binding), 0u);
    platform::ActivityMonitorClient client;
    EXPECT_EQ(client.bind(binding), platform::RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(client.bind(L"ncacn_ip_tcp:[x]"), 1700u);
    EXPECT_EQ(client.ping(), platform::RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ActivityMonitorServerTest, ListsFilesAndBitmapsWithACursorPerConnection)
{
    BitmapFileHeader header;
    header.bitmapId = 5;
    header.creationTime = 100;
    writeActivityMonitorFile("a", bitmapFileBytes(header, 8, {1}));
    header.bitmapId = 6;
    header.creationTime = 200;
    writeActivityMonitorFile("b", bitmapFileBytes(header, 8, {}));
    writeTrackedFiles({{"\\\\?\\D:\\vm.vhdx", {"a", "b"}}, {"D:\\other.vhdx", {}}});
    ASSERT_EQ(server_.start(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "activity_monitor").c_str(), &st), 0);
    // The folder was already there when the server started, and has to be open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    platform::ActivityMonitorClient client, other;
    connect(client);
    connect(other);
    EXPECT_EQ(client.ping(), 0u);
    uint64_t context = 0, otherContext = 0, fileId = 0;
    GUID volume{};
    std::wstring name;
    // A context of 0 begins an enumeration, and the call replaces it with a nonzero one that is
    // passed back for the next entry. At the end the context returns to 0 along with
    // ERROR_NO_MORE_ITEMS; listBitmaps follows the same pattern.
    ASSERT_EQ(client.listFiles(context, fileId, volume, 32767, name), 0u);
    EXPECT_NE(context, 0u);
    EXPECT_EQ(name, L"\\\\?\\D:\\vm.vhdx");
    EXPECT_EQ(fileId, 1u);
    // Another connection's enumeration starts afresh and does not move this one.
    ASSERT_EQ(other.listFiles(otherContext, fileId, volume, 32767, name), 0u);
    EXPECT_EQ(name, L"\\\\?\\D:\\vm.vhdx");

    uint64_t bitmaps = 0;
    platform::BitmapInfo info;
    std::wstring bitmapPath;
    ASSERT_EQ(client.listBitmaps(volume, 1, bitmaps, info, 32767, bitmapPath), 0u);
    EXPECT_EQ(info.bitmapId, 5u);
    // The size counts the header too: 512 + 8 bytes of bits = 520.
    EXPECT_EQ(info.size, 520u);
    EXPECT_EQ(info.creationDate, 100u);
    ASSERT_EQ(client.listBitmaps(volume, 1, bitmaps, info, 32767, bitmapPath), 0u);
    EXPECT_EQ(info.bitmapId, 6u);
    EXPECT_EQ(client.listBitmaps(volume, 1, bitmaps, info, 32767, bitmapPath), platform::ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(bitmaps, 0u);

    // The walk through the bitmaps has not moved the file cursor, so this gives the second file.
    ASSERT_EQ(client.listFiles(context, fileId, volume, 32767, name), 0u);
    EXPECT_EQ(name, L"D:\\other.vhdx");
    EXPECT_EQ(client.listFiles(context, fileId, volume, 32767, name), platform::ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(context, 0u);
    uint64_t stale = 12345;
    EXPECT_EQ(client.listFiles(stale, fileId, volume, 32767, name), platform::ERROR_INVALID_HANDLE);
}

TEST_F(ActivityMonitorServerTest, CopiesABitmapInBoundedPiecesThenAnEmptyOne)
{
    BitmapFileHeader header;
    header.bitmapId = 9;
    // The bits lie at both ends of the map: 200 * 1024 * 8 - 1 = 1,638,399 is the last bit of the
    // last byte. With the 512-byte header the file has 205,312 bytes.
    const std::string bytes = bitmapFileBytes(header, 200 * 1024, {0, 7, 1000, 200 * 1024 * 8 - 1});
    writeActivityMonitorFile("big", bytes);
    writeTrackedFiles({{"D:\\big.vhdx", {"big"}}});
    ASSERT_EQ(server_.start(), 0u);
    platform::ActivityMonitorClient client;
    connect(client);
    std::vector<size_t> pieces;
    std::string received;
    ASSERT_EQ(client.copyBitmap(9,
                                [&](const uint8_t* data, size_t size) {
                                    pieces.push_back(size);
                                    received.append(reinterpret_cast<const char*>(data), size);
                                }),
              0u);
    EXPECT_GE(pieces.size(), 4u);
    for (size_t size : pieces)
        EXPECT_LE(size, wire::kMaxPieceBytes);
    // The file as it lies (its file id filled in when it was listed), byte for byte.
    EXPECT_TRUE(received == readFile(root_ / "activity_monitor/big"));
    EXPECT_EQ(received.size(), bytes.size());
    // Emptied so that the check below sees only calls made for the unknown id 10: a failed copy
    // hands no piece to the callback.
    pieces.clear();
    EXPECT_EQ(client.copyBitmap(10, [&](const uint8_t*, size_t size) { pieces.push_back(size); }),
              platform::ERROR_NOT_FOUND);
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(client.ping(), 0u); // the binding goes on
}

TEST_F(ActivityMonitorServerTest, StartTrackingWritesAHeaderAndClearBitsForTheFile)
{
    const fs::path file = root_ / "drives/C/big.vhdx";
    std::ofstream(file).close();
    // 1 GiB in blocks of 8192 bytes is 131,072 blocks at one bit each, hence the 16,384 bytes of
    // bits expected after the 512-byte header.
    fs::resize_file(file, 1ull << 30);
    std::ofstream(root_ / "drives/C/small").write("0123456789", 10);
    ASSERT_EQ(server_.start(), 0u);
    platform::ActivityMonitorClient client;
    connect(client);

    platform::BitmapInfo info;
    ASSERT_EQ(client.startTracking(L"C:\\big.vhdx", 8192, info), 0u);
    EXPECT_NE(info.bitmapId, 0u);
    EXPECT_EQ(info.size, 512u + 16384u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file id is the inode number of the Linux file behind the drive path.
    EXPECT_EQ(info.fileId, static_cast<uint64_t>(st.st_ino));
    GUID volumeC{};
    volumeC.Data1 = 0x0c0c0c0c;
    volumeC.Data4[7] = 0x0c;
    EXPECT_EQ(info.volumeGuid, volumeC);
    const std::string tracked = readFile(root_ / "activity_monitor/tracked.txt");
    // A line of tracked.txt is the path, a tab and the bitmap's file name. The path has 11
    // characters and the tab is at index 11, so the name starts at 12; a length of size - 13
    // leaves out the final line break.
    ASSERT_EQ(tracked.substr(0, 13), "C:\\big.vhdx\t0");
    const std::string bitmap = readFile(root_ / "activity_monitor" / tracked.substr(12, tracked.size() - 13));
    ASSERT_EQ(bitmap.size(), 512u + 16384u);
    EXPECT_EQ(bitmap.substr(0, 4), "EBRb");
    EXPECT_EQ(bitmap.find_first_not_of('\0', 512), std::string::npos);

    // A second one for the same file is a new bitmap with a new id.
    platform::BitmapInfo second;
    ASSERT_EQ(client.startTracking(L"C:\\big.vhdx", 8192, second), 0u);
    EXPECT_GT(second.bitmapId, info.bitmapId);

    platform::BitmapInfo none;
    // The file has 10 bytes, less than one block of 8192. After a refusal the caller's bitmapId is
    // still 0.
    EXPECT_EQ(client.startTracking(L"C:\\small", 8192, none), platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(none.bitmapId, 0u);
    EXPECT_EQ(client.startTracking(L"C:\\missing", 8192, none), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(client.startTracking2(L"C:\\big.vhdx", volumeC, 1, 1ull << 30, 0, none),
              platform::ERROR_INVALID_PARAMETER);

    EXPECT_EQ(client.deleteBitmap(info.bitmapId), 0u);
    EXPECT_EQ(client.deleteBitmap(info.bitmapId), 0u); // unknown ids too
    EXPECT_EQ(client.synchronize(1), 0u);
    // The second bitmap still exists here. Stopping finds the path in any case, drops its entry
    // and deletes that bitmap, as the folder scan below confirms.
    EXPECT_EQ(client.stopTracking(L"C:\\BIG.VHDX"), 0u);
    EXPECT_EQ(client.stopTracking(L"C:\\big.vhdx"), platform::ERROR_FILE_NOT_FOUND);
    for (const auto& entry : fs::directory_iterator(root_ / "activity_monitor"))
        EXPECT_NE(entry.path().extension(), ".bitmap") << entry.path();
    EXPECT_EQ(readFile(root_ / "activity_monitor/tracked.txt"), "");
}

TEST_F(ActivityMonitorServerTest, AMalformedStreamEndsOnlyItsOwnConnection)
{
    ASSERT_EQ(server_.start(), 0u);
    platform::ActivityMonitorClient good;
    connect(good);
    int hostile = platform::connectUnixSocket(platform::activityMonitorSocketPath());
    ASSERT_GE(hostile, 0);
    // The head claims the longest body four bytes can express, and none is sent. The server has to
    // hang up on the head alone: if it waited for the body, the read loop below would block
    // instead of seeing the end of the connection.
    uint8_t head[8];
    platform::storeLe(head, 0xffffffffu, 4);
    platform::storeLe(head + 4, 2, 2);
    platform::storeLe(head + 6, 0, 2);
    ASSERT_EQ(::write(hostile, head, sizeof head), 8);
    // The hello, then the end of the connection.
    std::string rest;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(hostile, buffer, sizeof buffer)) > 0)
        rest.append(buffer, static_cast<size_t>(got));
    ::close(hostile);
    EXPECT_EQ(rest.size(), wire::kHeadSize + 4);
    EXPECT_EQ(good.ping(), 0u);
    // An unknown procedure is answered, and the connection stays.
    int raw = platform::connectUnixSocket(platform::activityMonitorSocketPath());
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(platform::sendAll(raw, wire::encodeFrame({wire::Kind::Request, 42, {}})));
    wire::FrameReader reader;
    std::vector<wire::Frame> frames;
    // One read may bring part of a frame or several, so the reader is drained after each. The
    // first frame is the hello the server sends unasked, the second the reply, whose body begins
    // with the 4-byte result code.
    while (frames.size() < 2 && (got = ::read(raw, buffer, sizeof buffer)) > 0) {
        reader.feed(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(got));
        while (auto frame = reader.next())
            frames.push_back(*frame);
    }
    ::close(raw);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].kind, wire::Kind::Reply);
    EXPECT_EQ(platform::loadLe(frames[1].body.data(), 4), platform::RPC_S_PROCNUM_OUT_OF_RANGE);
}

TEST_F(ActivityMonitorServerTest, AFolderOfAnotherUserIsNotTakenOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    fs::create_directories(root_ / "activity_monitor");
    ASSERT_EQ(::chown((root_ / "activity_monitor").c_str(), 65534, 65534), 0);
    // The refusal has to come before the socket is made, so nothing is left in the other user's
    // folder.
    EXPECT_EQ(server_.start(), platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(root_ / "activity_monitor/rpc.sock"));
}

} // namespace

namespace activity_monitor_stop_test {

// Procedures whose Synchronize blocks until the test lets it end.
class BlockingProcedures final : public platform::ActivityMonitorProcedures {
public:
    uint32_t listFiles(std::vector<platform::ListedFile>&) override { return 0; }
    uint32_t listBitmaps(const GUID&, uint64_t, std::vector<platform::ListedBitmap>&) override { return 0; }
    uint32_t copyBitmap(uint64_t, const platform::BytePipePush&) override { return platform::ERROR_NOT_FOUND; }
    uint32_t startTracking(const std::wstring&, uint32_t, platform::BitmapInfo&) override { return 1; }
    uint32_t startTracking2(const std::wstring&, const GUID&, uint64_t, uint64_t, uint32_t,
                            platform::BitmapInfo&) override
    {
        return 1;
    }
    uint32_t stopTracking(const std::wstring&) override { return 2; }
    uint32_t deleteBitmap(uint64_t) override { return 0; }
    uint32_t dumpDriverInfo() override { return 0; }
    // Announces that the call has arrived, then holds its thread until release(). The flags are
    // guarded by lock_ and checked as wait predicates, so a notification sent before the other
    // side starts waiting is not lost. ended_ is set last, so it tells that the wait is over.
    uint32_t synchronize(uint64_t) override
    {
        std::unique_lock<std::mutex> hold(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
        ended_ = true;
        return 0;
    }

    void awaitEntered()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return entered_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }
    bool ended()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return ended_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false, ended_ = false;
};

// What the server serves is gone once stop() returns: a call in progress ends first.
TEST_F(ActivityMonitorServerTest, StopReturnsOnlyAfterTheCallsInProgressHaveEnded)
{
    // Declared before the server, so it is destroyed after it: the server works on this very
    // object, not on a copy, since a mutex member rules copying out.
    BlockingProcedures procedures;
    platform::ActivityMonitorServer server(procedures);
    ASSERT_EQ(server.start(), 0u);
    platform::ActivityMonitorClient client;
    connect(client);
    auto call = std::async(std::launch::async, [&] { return client.synchronize(1); });
    // Without this, stop() could run before the call is inside synchronize and would have nothing
    // to wait for.
    procedures.awaitEntered();
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    // A stop that does not wait would be back long before this.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Has to be reached even when the check above fails, which is why that is an EXPECT. The
    // futures of std::async wait for their tasks when destroyed, so leaving the test without this
    // release would hang it.
    procedures.release();
    stopped.get();
    EXPECT_TRUE(procedures.ended());
    call.get();
}

} // namespace activity_monitor_stop_test
