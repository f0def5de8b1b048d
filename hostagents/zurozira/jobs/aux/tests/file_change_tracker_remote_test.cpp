// The bitmaps of a cluster's other nodes as the backup stores them and the copy engine merges them, and the volume
// signatures that name a volume across the nodes, against the activity monitor served in this process.
#include "hostagents/platform/activity_monitor_server.h"
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/activity_monitor_files.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/hyperv/cluster_shared_volume_lookup.h"
#include "hostagents/zurozira/jobs/aux/change_bitmap_text.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"
#include "rux/common/utils/guid_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using platform::testing::bitmapFileBytes;
using platform::testing::BitmapFileHeader;
using platform::testing::writeActivityMonitorFile;
using platform::testing::writeTrackedFiles;

namespace {

// In Unix seconds, unlike the creation times below.
constexpr int64_t kFileChangeTrackerRemoteLastBackup = 1700000000;
// Appears in the names of stored bitmaps as lower-case hexadecimal without a prefix: ab12.
constexpr uint64_t kFileId = 0xab12;
// A FILETIME: 13340000000 seconds after the start of 1601, which is Unix time 1695526400 and so
// lies before the last backup.
constexpr uint64_t kLocalCreation = 133400000000000000ull;
const wchar_t* const kTracked = L"D:\\vm.vhdx";
// The folder as the tracker is told of it. On disk it is folder_, which is drives/C/bitmaps under
// the temporary root.
const wchar_t* const kBitmapFolder = L"C:\\bitmaps";
// The volume of the tracked file on this node.
const GUID kVolume = stringToGuid("5d5d5d5d-1111-2222-3333-444455556666");

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, so an empty result does not show that
    // the file exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bitmap bytes: the header with this volume GUID, then bitBytes bytes of bits with the blocks set.
std::string bitmapBytes(BitmapFileHeader header, size_t bitBytes, const std::vector<uint64_t>& blocks,
                        const GUID& volume = kVolume)
{
    std::string bytes = bitmapFileBytes(header, bitBytes, blocks);
    // The volume GUID takes bytes 8 to 23 of the header. Its first three fields are stored
    // little-endian and the last eight bytes as they stand, so copying a GUID structure as a whole
    // would depend on the machine's byte order.
    auto* at = reinterpret_cast<uint8_t*>(bytes.data()) + 8;
    platform::storeLe(at, volume.Data1, 4);
    platform::storeLe(at + 4, volume.Data2, 2);
    platform::storeLe(at + 6, volume.Data3, 2);
    std::copy(volume.Data4, volume.Data4 + 8, at + 8);
    return bytes;
}

ChangeBitmap bitmapOf(const std::string& bytes)
{
    return ChangeBitmap(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

BitmapFileHeader remoteHeader(uint64_t id)
{
    BitmapFileHeader header;
    header.fileId = kFileId;
    header.bitmapId = id;
    // Older than the local bitmap by 100 ticks, so that a merge keeps the local creation time
    // unless a case changes this. The later of the two times is the one that survives.
    header.creationTime = kLocalCreation - 100;
    return header;
}

class FileChangeTrackerRemoteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::clearFaults();
        // The look-up of shared volumes keeps its outcome beyond a single tracker, so it is reset
        // before and after each test.
        resetClusterIsPathOnSharedVolumeForTesting();
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        folder_ = root_.path() / "drives/C/bitmaps";
        fs::create_directories(folder_);
        ASSERT_EQ(server_.start(), 0u);
    }
    void TearDown() override
    {
        server_.stop();
        platform::clearFaults();
        resetClusterIsPathOnSharedVolumeForTesting();
    }

    // This node's tracked file: an older bitmap (blocks 1, 2 and 100 of 16 bytes of bits) and a newer one.
    void trackLocally()
    {
        // A file with one bitmap has none that can be selected, hence two. The older, id 1, is the
        // one fetched, which is why the expected warnings name BitmapId 0x0000000000000001.
        BitmapFileHeader header;
        header.fileId = kFileId;
        header.bitmapId = 1;
        header.creationTime = kLocalCreation;
        writeActivityMonitorFile("old", bitmapBytes(header, 16, {1, 2, 100}));
        header.bitmapId = 2;
        header.creationTime = kLocalCreation + 1;
        // No blocks are set in the newer bitmap. If it were fetched by mistake, blocks 1, 2 and
        // 100 would be missing from the result.
        writeActivityMonitorFile("new", bitmapBytes(header, 16, {}));
        writeTrackedFiles({{"D:\\vm.vhdx", {"old", "new"}}});
    }

    // What the copy engine's tracker fetches for the tracked file once it knows the folder.
    std::shared_ptr<ChangeBitmap> fetchMerged()
    {
        // A new tracker for each call sees the folder as the test has just left it. initialize()
        // has to come before the fetch, as it is the step that finds the remote bitmaps.
        FileChangeTrackerImpl tracker;
        tracker.initialize(kBitmapFolder);
        BitmapEntry entry;
        const char* reason = nullptr;
        // Moves the last backup ten years on, to Unix time 2015360000, so that no bitmap written
        // here is refused for being too new.
        if (!tracker.selectBitmap(kTracked, entry, kFileChangeTrackerRemoteLastBackup + 86400 * 365 * 10, reason))
            return nullptr;
        return tracker.getChangedBlocks(kTracked, entry);
    }

    std::set<std::string> folderNames() const
    {
        // A directory is listed in no fixed order; the set makes the comparison independent of it.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The MountedDevices values of this host, in this order.
    void mountedDevices(const std::vector<std::pair<std::wstring, std::vector<uint8_t>>>& values)
    {
        // The values are written in the order given because two volumes may hold the same data,
        // and a test then expects the first to be found. A failed assertion in this helper ends
        // the helper, not the test that called it.
        auto root = platform::RegistryRoot::LocalMachine;
        ASSERT_EQ(platform::registry().createKey(root, L"SYSTEM\\MountedDevices"), 0u);
        for (const auto& [name, data] : values)
            ASSERT_EQ(platform::registry().setValue(root, L"SYSTEM\\MountedDevices", name, platform::REG_BINARY, data),
                      0u);
    }

    // Declared before the server so that the temporary root exists before it and is removed after
    // it.
    core_testing::TempPlatformRoot root_{"change-tracker-remote"};
    platform::ActivityMonitorServer server_;
    fs::path folder_;
};

// A usable name has at least four pieces between dots: node, volume GUID, file id and the
// extension bitmap in any capitals. A GUID, ab12 and bitmap make three pieces, and so does
// ..bitmap with its two empty ones, while a dotted node name just adds more. One usable file is
// enough for initialize() to give true.
TEST_F(FileChangeTrackerRemoteTest, InitializeKnowsOnlyFilesNamedAsBitmaps)
{
    const std::string guid = guidToString(kVolume);
    struct Case {
        const char* what;
        std::vector<std::string> files;
        bool known;
    };
    const Case cases[] = {
        {"other extensions",
         {"node1." + guid + ".ab12.bmp", "notes.txt", "node1." + guid + ".ab12.bitmap.tmp.1"},
         false},
        {"fewer than four pieces", {guid + ".ab12.bitmap", "x.bitmap", ".bitmap", "..bitmap"}, false},
        {"capital extension", {"node1." + guid + ".ab12.BITMAP"}, true},
        {"a node name with dots", {"node1.corp.example." + guid + ".ab12.bitmap"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // One byte each is enough, because initialize() goes by the names and does not need a
        // valid bitmap behind them.
        for (const std::string& name : c.files)
            std::ofstream(folder_ / name) << "x";
        core_testing::LogCapture log;
        FileChangeTrackerImpl tracker;
        EXPECT_EQ(tracker.initialize(kBitmapFolder), c.known);
        // Names that do not fit are passed over without a warning, whereas the missing folder
        // tried below is logged.
        EXPECT_EQ(log.text().find("WARN"), std::string::npos) << log.text();
    }

    core_testing::LogCapture log;
    FileChangeTrackerImpl tracker;
    EXPECT_FALSE(tracker.initialize(L"C:\\absent"));
    EXPECT_NE(log.text().find("FileChangeTracker: Remote bitmap directory C:\\absent does not exist"),
              std::string::npos);
}

// The last three pieces are taken from the right as extension, file id and GUID, and what remains
// is the node, dots included. The count of pieces decides success: a text that is no GUID becomes
// the zero GUID, and an id is read as hexadecimal up to the first character that is no digit, so
// 12zz gives 0x12. Braces, capitals and a 0x prefix are accepted.
TEST_F(FileChangeTrackerRemoteTest, RemoteNamesSplitFromTheRight)
{
    struct Case {
        const wchar_t* path;
        bool parsed;
        const char* node;
        const char* guid;
        uint64_t fileId;
    };
    const Case cases[] = {
        {L"C:\\b\\node1.5d5d5d5d-1111-2222-3333-444455556666.ab12.bitmap", true, "node1",
         "5d5d5d5d-1111-2222-3333-444455556666", 0xab12},
        {L"C:\\b\\n.corp.example.{5D5D5D5D-1111-2222-3333-444455556666}.0xFF.bitmap", true, "n.corp.example",
         "5d5d5d5d-1111-2222-3333-444455556666", 0xff},
        {L"C:\\b\\n.not-a-guid.12zz.bitmap", true, "n", "00000000-0000-0000-0000-000000000000", 0x12},
        {L"C:\\b\\guid.12.bitmap", false, "", "", 0},
    };
    for (const Case& c : cases) {
        std::string node;
        GUID guid{};
        uint64_t fileId = 0;
        // The out parameters are compared only after a success, as the refused name promises
        // nothing about them.
        ASSERT_EQ(FileChangeTrackerImpl::parseRemoteBitmapName(c.path, node, guid, fileId), c.parsed);
        if (!c.parsed)
            continue;
        EXPECT_EQ(node, c.node);
        EXPECT_EQ(guidToString(guid), c.guid);
        EXPECT_EQ(fileId, c.fileId);
    }
}

// Merging adds the other nodes' blocks to the local ones and leaves out none of the local ones.
// Whenever a node's changes are missing or cannot be used, the local bitmap still comes back but
// is marked unreliable, so that a caller does not take the gap for unchanged data.
TEST_F(FileChangeTrackerRemoteTest, TheOtherNodesBitmapsAreMergedIntoTheFetchedOne)
{
    trackLocally();
    BitmapFileHeader otherGrain = remoteHeader(7);
    // The local bitmap has blocks of 65536 bytes, so bit 5 would mean another place in the file.
    // The bits are left out instead of being converted.
    otherGrain.blockSize = 8192;
    BitmapFileHeader unreliable = remoteHeader(7);
    // Such a bitmap is still merged, block 6 included, but it passes its unreliability on to the
    // result.
    unreliable.untrackedChanges = 1;
    BitmapFileHeader sizeChanged = remoteHeader(7);
    sizeChanged.fileSizeChanged = 1;
    BitmapFileHeader later = remoteHeader(7);
    later.creationTime = kLocalCreation + 500;
    BitmapFileHeader otherFile = remoteHeader(7);
    // Differs from the tracked file by its id alone. It is stored under this node's name for the
    // file, yet the merge leaves its block 7 out and the result stays reliable, so the header is
    // checked as well as the name.
    otherFile.fileId = kFileId + 1;
    // A header that names more bits than the bitmap holds: the bits it lost must not be taken as unchanged.
    std::string overstated = bitmapBytes(remoteHeader(7), 4, {3});
    // The field at byte 64 now says 16, but 4 bytes of bits follow the header. The merge is
    // refused as a whole: block 3 is not taken over, and the result is unreliable.
    platform::storeLe(reinterpret_cast<uint8_t*>(overstated.data()) + 64, 16, 4);

    struct Remote {
        std::string node;
        std::string bytes; // empty: the empty marker of a node that gave none
    };
    struct Case {
        const char* what;
        std::vector<Remote> remotes;
        // The blocks expected after the merge, in a bitmap that keeps the local length whatever
        // the remote one has.
        std::vector<uint64_t> blocks;
        bool reliable;
        uint64_t creationTime;
        const char* warning; // null: none
        bool fileSizeChanged = false;
    };
    // The local bitmap has 16 bytes of bits, which is blocks 0 to 127. A longer remote one adds
    // block 127, while its blocks 128 and 400 lie beyond the end and are dropped without making
    // the result unreliable.
    const std::vector<uint64_t> local = {1, 2, 100};
    const Case cases[] = {
        {"two nodes, one named with dots",
         {{"node1", bitmapBytes(remoteHeader(7), 16, {5})},
          {"node2.corp.example", bitmapBytes(remoteHeader(8), 16, {9})}},
         {1, 2, 5, 9, 100},
         true,
         kLocalCreation,
         nullptr},
        {"another block size",
         {{"node1", bitmapBytes(otherGrain, 16, {5})}},
         local,
         false,
         kLocalCreation,
         "Bitmaps of different grain sizes cannot be merged for BitmapId 0x0000000000000001: 65536 vs. 8192"},
        // Blocks 0 to 31 from the shorter one; the local block 100 beyond it stays set.
        {"a shorter bitmap",
         {{"node1", bitmapBytes(remoteHeader(7), 4, {0, 31})}},
         {0, 1, 2, 31, 100},
         true,
         kLocalCreation,
         nullptr},
        {"a longer bitmap",
         {{"node1", bitmapBytes(remoteHeader(7), 64, {127, 128, 400})}},
         {1, 2, 100, 127},
         true,
         kLocalCreation,
         nullptr},
        {"an empty marker",
         {{"node3", ""}},
         local,
         false,
         kLocalCreation,
         "A bitmap from node node3 for VolumeGuid 5d5d5d5d-1111-2222-3333-444455556666, FileId 0x000000000000ab12 "
         "could not be retrieved, Bitmap 0x0000000000000001 will not be reliable"},
        {"an unreliable bitmap",
         {{"node1", bitmapBytes(unreliable, 16, {6})}},
         {1, 2, 6, 100},
         false,
         kLocalCreation,
         "Merging unreliable bitmap into local BitmapId 0x0000000000000001"},
        {"a later bitmap", {{"node1", bitmapBytes(later, 16, {})}}, local, true, kLocalCreation + 500, nullptr},
        {"a changed file size",
         {{"node1", bitmapBytes(sizeChanged, 16, {})}},
         local,
         true,
         kLocalCreation,
         nullptr,
         true},
        {"another file's bitmap", {{"node1", bitmapBytes(otherFile, 16, {7})}}, local, true, kLocalCreation, nullptr},
        {"bits missing", {{"node1", overstated}}, local, false, kLocalCreation, "Failed merging remote bitmap "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied for each case, since a file left from the case before would be
        // merged too.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        {
            // One tracker stores and another one fetches, so nothing but the files passes between
            // them. The block also ends before logging is captured, which keeps messages of the
            // storing step out of the warning checks.
            FileChangeTrackerImpl backup;
            for (const Remote& remote : c.remotes) {
                if (remote.bytes.empty())
                    ASSERT_TRUE(backup.writeEmptyRemoteBitmap(kBitmapFolder, remote.node, kTracked));
                else
                    ASSERT_TRUE(backup.writeRemoteBitmap(kBitmapFolder, remote.node, kTracked,
                                                         compressToBase64(bitmapOf(remote.bytes))));
            }
        }
        core_testing::LogCapture log;
        std::shared_ptr<ChangeBitmap> merged = fetchMerged();
        ASSERT_TRUE(merged);
        BitmapFileHeader expectedHeader;
        const std::string expected = bitmapFileBytes(expectedHeader, 16, c.blocks);
        // Headers differ in ids and times, so the comparison starts behind the first 512 bytes.
        // That is also why a default header is enough for the expected bitmap.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(merged->data()) + 512, merged->size() - 512),
                  expected.substr(512));
        EXPECT_EQ(merged->size(), 512u + 16u);
        EXPECT_EQ(merged->isReliable(), c.reliable);
        EXPECT_EQ(merged->creationTime(), c.creationTime);
        EXPECT_EQ(merged->fileSizeChanged(), c.fileSizeChanged);
        if (c.warning)
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text().find("WARN"), std::string::npos) << log.text();
    }

    // Entries named as bitmaps that are no files: the fetch neither hangs on a pipe nor takes them for no change.
    for (const std::string kind : {"folder", "pipe"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // Built the way stored bitmaps are named, from node, this node's volume GUID and file id,
        // so that the tracker takes it for a bitmap of the tracked file.
        const fs::path entry = folder_ / ("node4." + guidToString(kVolume) + ".ab12.bitmap");
        if (kind == "folder")
            fs::create_directory(entry);
        else
            ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
        core_testing::LogCapture log;
        std::shared_ptr<ChangeBitmap> merged = fetchMerged();
        ASSERT_TRUE(merged);
        // The local bits are still returned, and the missing node shows in this flag and in the
        // log.
        EXPECT_FALSE(merged->isReliable());
        EXPECT_NE(log.text().find("BitmapId 0x0000000000000001 will not be reliable"), std::string::npos);
    }
}

TEST_F(FileChangeTrackerRemoteTest, AStoredBitmapIsTheSentBitmapByteForByte)
{
    // Tracking the file is what lets the tracker turn its path into this node's volume GUID and
    // file id for the stored name.
    trackLocally();
    // Another node's bitmap of the file, under that node's own volume GUID: it is stored under this node's.
    const std::string bytes =
        bitmapBytes(remoteHeader(77), 4096, {0, 9, 4000, 32767}, stringToGuid("99999999-0000-0000-0000-000000000009"));
    // Blocks 0 and 32767 are the first and last of 4096 bytes of bits (4096 times 8 is 32768), so
    // bytes lost at either end would show.
    const std::string text = compressToBase64(bitmapOf(bytes));
    FileChangeTrackerImpl tracker;
    ASSERT_TRUE(tracker.writeRemoteBitmap(kBitmapFolder, "node2", kTracked, text));
    const std::string name = "node2." + guidToString(kVolume) + ".ab12.bitmap";
    // Comparing the whole set of names also shows that no temporary file stayed behind.
    EXPECT_EQ(folderNames(), std::set<std::string>{name});

    // What cmp, base64 and zlib of the system say of the file and the text.
    const fs::path expected = root_.path() / "expected", sent = root_.path() / "sent.txt";
    // The unnamed streams close at the end of their statements, so both files are complete before
    // the commands read them.
    std::ofstream(expected, std::ios::binary) << bytes;
    std::ofstream(sent, std::ios::binary) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(std::system(("cmp " + expected.string() + " " + (folder_ / name).string()).c_str()), 0);
    // The status of a pipeline is that of its last command. A failure in base64 or python3
    // therefore shows as a difference found by cmp.
    const std::string inflate = "base64 -d " + sent.string() +
                                " | python3 -c 'import sys,zlib;sys.stdout.buffer.write(zlib.decompress("
                                "sys.stdin.buffer.read()))' | cmp - " +
                                expected.string();
    EXPECT_EQ(std::system(inflate.c_str()), 0);

    // A file this node does not track is named by the sent header's volume GUID.
    ASSERT_TRUE(tracker.writeRemoteBitmap(kBitmapFolder, "node2", L"D:\\other.vhdx", text));
    EXPECT_TRUE(folderNames().count("node2.99999999-0000-0000-0000-000000000009.ab12.bitmap"));
}

// For a tracked file, text that cannot be decoded or written leaves a marker of zero bytes, which
// a later merge reads as a node whose changes are unknown. A node name that could lead out of the
// folder, or is empty, leaves nothing at all. The call gives false and logs a warning in each row,
// even where the marker was written.
TEST_F(FileChangeTrackerRemoteTest, WhatCannotBeStoredLeavesTheEmptyMarkerOrNothing)
{
    trackLocally();
    const std::string good = compressToBase64(bitmapOf(bitmapBytes(remoteHeader(7), 16, {5})));
    // One byte short of the 512-byte header. It decodes and inflates correctly, so the size check
    // is what refuses it.
    const std::string shortBitmap = compressToBase64(bitmapOf(std::string(511, '\x01')));
    const std::string marker = "node2." + guidToString(kVolume) + ".ab12.bitmap";
    struct Case {
        const char* what;
        std::string node;
        const wchar_t* path;
        std::string text;
        bool failWrite;
        std::map<std::string, uint64_t> files; // name and size left in the folder
    };
    const Case cases[] = {
        {"not Base64", "node2", kTracked, "%%%", false, {{marker, 0}}},
        {"not zlib", "node2", kTracked, "aGVsbG8=", false, {{marker, 0}}},
        {"fewer bytes than a header", "node2", kTracked, shortBitmap, false, {{marker, 0}}},
        {"a failed write", "node2", kTracked, good, true, {{marker, 0}}},
        {"not tracked here, undecodable", "node2", L"D:\\other.vhdx", "%%%", false, {}},
        {"a parent folder in the name", "..", kTracked, good, false, {}},
        {"dots in a row", "a..b", kTracked, good, false, {}},
        {"a separator", "x\\..\\..\\evil", kTracked, good, false, {}},
        {"a slash", "x/y", kTracked, good, false, {}},
        {"a drive or stream", "c:x", kTracked, good, false, {}},
        {"no name", "", kTracked, good, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The last argument limits the fault to one write: the bitmap fails, and the marker
        // written in its place still goes through.
        if (c.failWrite)
            platform::setFault("WriteFileAtomically", 28 /* no space */, 1);
        core_testing::LogCapture log;
        FileChangeTrackerImpl tracker;
        EXPECT_FALSE(tracker.writeRemoteBitmap(kBitmapFolder, c.node, c.path, c.text));
        EXPECT_NE(log.text().find("WARN"), std::string::npos);
        std::map<std::string, uint64_t> files;
        for (const auto& entry : fs::directory_iterator(folder_))
            files[entry.path().filename().string()] = fs::file_size(entry.path());
        EXPECT_EQ(files, c.files);
        platform::clearFaults();
    }
    // Nothing was written beside the folder either.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.path() / "drives/C"), fs::directory_iterator()), 2);

    // The empty marker of a node that gave no bitmap names the file as this node tracks it; for a file not tracked
    // here there is nothing to mark.
    FileChangeTrackerImpl tracker;
    EXPECT_TRUE(tracker.writeEmptyRemoteBitmap(kBitmapFolder, "node2", kTracked));
    EXPECT_EQ(fs::file_size(folder_ / marker), 0u);
    EXPECT_FALSE(tracker.writeEmptyRemoteBitmap(kBitmapFolder, "node2", L"D:\\other.vhdx"));
    EXPECT_FALSE(tracker.writeEmptyRemoteBitmap(kBitmapFolder, "../node2", kTracked));
}

TEST_F(FileChangeTrackerRemoteTest, AVolumeSignatureIsItsMountedDeviceDataInLowerCaseHex)
{
    // Twelve bytes make 24 digits, with a zero byte written as 00 rather than shortened or
    // skipped.
    const std::vector<uint8_t> dataE = {0xAB, 0xCD, 0x01, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0};
    // Signatures come from the values named by a volume GUID, whose capitals do not matter; the
    // value for drive E: is there to be passed over. A volume without a value has an empty
    // signature.
    mountedDevices({{L"\\DosDevices\\E:", {0x01}},
                    {L"\\??\\Volume{0E0E0E0E-0000-0000-0000-00000000000E}", dataE},
                    {L"\\??\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}", {0x11, 0x22}}});
    FileChangeTrackerImpl tracker;
    EXPECT_EQ(tracker.getVolumeSignature(stringToGuid("0e0e0e0e-0000-0000-0000-00000000000e")),
              "abcd0100007e0000000000f0");
    EXPECT_EQ(tracker.getVolumeSignature(stringToGuid("0c0c0c0c-0000-0000-0000-00000000000c")), "1122");
    EXPECT_EQ(tracker.getVolumeSignature(stringToGuid("0f0f0f0f-0000-0000-0000-00000000000f")), "");
}

TEST_F(FileChangeTrackerRemoteTest, ACsvVolumeHasNoSignatureAndIsTrackedUnderTheSentGuid)
{
    // A cluster-shared volume: one GUID on every node, and the cluster's library on this one.
    ASSERT_EQ(platform::writeFileAtomically(
                  (root_.path() / "volumes.xml").string(),
                  "<volumes>\n"
                  "  <volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\" device=\"1\"/>\n"
                  "  <volume guid=\"{c5c5c5c5-0000-0000-0000-0000000000c5}\" letter=\"V\" device=\"7\" csv=\"true\"/>\n"
                  "</volumes>\n"),
              0);
    const GUID csv = stringToGuid("c5c5c5c5-0000-0000-0000-0000000000c5");
    // The shared volume has data here as well. The empty signature further down therefore comes
    // from its being shared and not from a missing value.
    mountedDevices({{L"\\??\\Volume{c5c5c5c5-0000-0000-0000-0000000000c5}", {0x44, 0x55}},
                    {L"\\??\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}", {0x66}}});

    // Without ResUtils.dll the look-up fails once, and the volume's data is its signature.
    {
        core_testing::LogCapture log;
        FileChangeTrackerImpl tracker;
        // Asked twice through the same tracker, to show that the second call gives the same answer
        // without another attempt to load the library.
        EXPECT_EQ(tracker.getVolumeSignature(csv), "4455");
        EXPECT_EQ(tracker.getVolumeSignature(csv), "4455");
        const std::string text = log.text();
        const size_t first = text.find("ResUtils: LoadLibrary ResUtils.dll failed: ");
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("ResUtils: LoadLibrary", first + 1), std::string::npos);
    }

    // The failed attempt above is remembered beyond its tracker; without this reset the library
    // created next would go unnoticed.
    resetClusterIsPathOnSharedVolumeForTesting();
    fs::create_directories(root_.path() / "drives/C/Windows/System32");
    // One byte is enough for the library to count as present. Which volumes are shared comes from
    // the csv attribute in volumes.xml.
    std::ofstream(root_.path() / "drives/C/Windows/System32/ResUtils.dll").put('x');
    FileChangeTrackerImpl sender;
    const std::string signature = sender.getVolumeSignature(csv);
    EXPECT_EQ(signature, "");
    // A volume that is not shared keeps its signature.
    EXPECT_EQ(sender.getVolumeSignature(stringToGuid("0c0c0c0c-0000-0000-0000-00000000000c")), "66");

    // The receiving node tracks the file under the GUID sent, with the sender's file id.
    FileChangeTrackerImpl receiver;
    ASSERT_TRUE(receiver.queryTrackedFiles());
    // With an empty signature there is nothing to look up, so the GUID is used as sent. The
    // sender's file id is taken over too, which gives the bitmaps of both nodes the same volume
    // and file in their headers.
    const uint64_t id = receiver.startTrackingById(L"V:\\vm.vhdx", csv, signature, kFileId, 1ull << 30, 65536);
    ASSERT_NE(id, 0u);
    char name[40];
    // Bitmap files are named by their id in 16 hexadecimal digits; with the extension and the
    // closing null that is 24 of the 40 characters.
    std::snprintf(name, sizeof name, "%016llx.bitmap", static_cast<unsigned long long>(id));
    const std::string header = readFile(root_.path() / "activity_monitor" / name);
    ASSERT_GE(header.size(), 512u);
    const ChangeBitmap bitmap(std::vector<uint8_t>(header.begin(), header.end()));
    EXPECT_EQ(bitmap.volumeGuid(), csv);
    EXPECT_EQ(bitmap.fileId(), kFileId);
    // The list was read before this file was tracked, so startTrackingById() has to add the file
    // to the tracker's own list as well.
    EXPECT_TRUE(receiver.isTracked(L"V:\\vm.vhdx"));
}

TEST_F(FileChangeTrackerRemoteTest, ASignatureNamesTheVolumeOfThisHostThatCarriesIt)
{
    // The sender's volume GUID; on this host the same disk is mounted as another volume.
    const GUID sent = stringToGuid("77777777-0000-0000-0000-000000000007");
    const GUID here = stringToGuid("a1a1a1a1-0000-0000-0000-0000000000a1");
    // A match needs a value named by a volume and the whole of its data. Drive F: has the right
    // bytes but names no volume, and 0c0c0c0c holds just the first two of them. Both a1a1a1a1 and
    // 0e0e0e0e match, and the first is taken, with its other spelling of volume and its capitals
    // ignored.
    mountedDevices({{L"\\DosDevices\\F:", {0xde, 0xad, 0xbe, 0xef}},
                    {L"\\??\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}", {0xde, 0xad}},
                    {L"\\??\\volume{A1A1A1A1-0000-0000-0000-0000000000A1}", {0xde, 0xad, 0xbe, 0xef}},
                    {L"\\??\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}", {0xde, 0xad, 0xbe, 0xef}}});
    struct Case {
        const char* what;
        std::string signature;
        uint64_t started; // 0: refused before the service is asked
        GUID volume;
        const char* warning;
    };
    // The signature is read as pairs of digits. deadbe gives three bytes, the beginning of a
    // volume's data but not all of it, so no volume matches and the sent GUID stands. An odd count
    // or a character that is no digit refuses the request instead of falling back to that GUID.
    const Case cases[] = {
        {"carried by a volume here", "deadbeef", 1, here, nullptr},
        {"upper-case digits", "DEADBEEF", 1, here, nullptr},
        {"carried by none", "deadbe", 1, sent, nullptr},
        {"none at all", "", 1, sent, nullptr},
        {"odd length", "deadbee", 0, {}, "FileChangeTracker: Unable to decode volumeSignature 'deadbee'"},
        {"one digit", "d", 0, {}, "FileChangeTracker: Unable to decode volumeSignature 'd'"},
        {"not hexadecimal", "deadbeeg", 0, {}, "FileChangeTracker: Unable to decode volumeSignature 'deadbeeg'"},
        {"a prefix", "0xdeadbeef", 0, {}, "FileChangeTracker: Unable to decode volumeSignature '0xdeadbeef'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, as the accepted ones add to the service's list. A refused
        // request has to leave that list exactly as it was.
        const std::string before = readFile(root_.path() / "activity_monitor/tracked.txt");
        core_testing::LogCapture log;
        FileChangeTrackerImpl receiver;
        const uint64_t id = receiver.startTrackingById(L"C:\\vm.vhdx", sent, c.signature, kFileId, 1ull << 30, 65536);
        if (c.started == 0) {
            EXPECT_EQ(id, 0u);
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
            EXPECT_EQ(readFile(root_.path() / "activity_monitor/tracked.txt"), before);
            continue;
        }
        ASSERT_NE(id, 0u);
        char name[40];
        std::snprintf(name, sizeof name, "%016llx.bitmap", static_cast<unsigned long long>(id));
        const std::string bytes = readFile(root_.path() / "activity_monitor" / name);
        EXPECT_EQ(ChangeBitmap(std::vector<uint8_t>(bytes.begin(), bytes.end())).volumeGuid(), c.volume);
    }

    // Without the mounted devices no signature can be resolved, nor made.
    ASSERT_EQ(platform::registry().deleteKey(platform::RegistryRoot::LocalMachine, L"SYSTEM\\MountedDevices", true),
              0u);
    core_testing::LogCapture log;
    FileChangeTrackerImpl tracker;
    // Without the key the signature cannot be looked up at all, and the request is refused with 0.
    // That differs from a signature that was looked up and matched no volume, where the sent GUID
    // is used.
    EXPECT_EQ(tracker.startTrackingById(L"C:\\vm.vhdx", sent, "deadbeef", kFileId, 1ull << 30, 65536), 0u);
    // This volume had data until the key was deleted, so the empty signature comes from the failed
    // enumeration.
    EXPECT_EQ(tracker.getVolumeSignature(here), "");
    EXPECT_NE(log.text().find("FileChangeTracker: Failed to enumerate devices in HKLM\\SYSTEM\\MountedDevices: "),
              std::string::npos);
}

} // namespace
