// Change-tracked copies of virtual disks on real VHDX files: the create-file item attaches both disks and plans the
// copy, the copy-blocks item writes through the attached target, the metadata item detaches them and puts the
// target's first block back.
#include "hostagents/velmor/src/create_file_work_item.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/copy_blocks_work_item.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/sparse_work_item.h"
#include "hostagents/velmor/src/testing/copy_test_fixture.h"
#include "hostagents/velmor/src/update_metadata_work_item.h"
#include "hostagents/velmor/src/verify_analyzer_work_item.h"
#include "hostagents/velmor/src/verify_blocks_work_item.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/hyperv/testing/qemu_vhdx.h"
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"
#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/hyperv/vhdx.h"
#include "hostagents/zurozira/hyperv/vhdx_allocated_ranges.h"
#include "hostagents/zurozira/hyperv/vhdx_block_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1024 * 1024;

// Builds a source disk, an earlier copy of it and the change-tracking entry that links them. Tests
// may alter the entry after makeDisks() and before the create-file item runs, because the item
// plans the copy from it.
class RctCopyTest : public CopyTestFixture {
protected:
    // A skip here leaves SetUp at once, and the test body does not run. TearDown still does, so it
    // must not depend on the lines below the check.
    void SetUp() override
    {
        CopyTestFixture::SetUp();
        if (!hyperv_testing::haveQemuTools())
            GTEST_SKIP() << "qemu-img and qemu-io are not installed";
        options->rctIds = "{instance},{vm}";
        // A host with disks: its image-management service and its disk drives are in WMI.
        fs::create_directories(root_ + "/disks");
    }
    void TearDown() override
    {
        // Takes back the record that the candidates test adds, also when a fatal assertion ended
        // that test before its own removal.
        options->removeVerifyFailure(L"C:\\data\\src.vhdx");
        CopyTestFixture::TearDown();
    }

    // The earlier copy (dst.vhdx) holds blocks 0, 1 and 3 of an 8 MiB disk; since then the source changed block 0
    // (its partition table) and block 1, gained block 5 and lost block 3. The change list names the changes of
    // blocks 0 and 1 but not the range of block 1 that a merged child brought (the entry's merge extents).
    void makeDisks()
    {
        const std::string src = hostFile("src.vhdx"), dst = hostFile("dst.vhdx");
        ASSERT_TRUE(hyperv_testing::makeQemuVhdx(src, 8 * kMiB, kMiB, {{0, 4096}, {kMiB, kMiB}, {3 * kMiB, kMiB}}));
        fs::copy_file(src, dst);
        // These writes come after the file copy, so only the source has them: 512 bytes at 0, 8192
        // bytes at 1 MiB + 4096, 4096 bytes at 1.5 MiB and 65536 bytes at 5 MiB. The fill bytes
        // differ, so data written to the wrong place shows in a comparison.
        ASSERT_EQ(
            std::system(("qemu-io -f vhdx -c 'write -P 0x77 0 512' -c 'write -P 0x33 " + std::to_string(kMiB + 4096) +
                         " 8192' -c 'write -P 0x44 " + std::to_string(kMiB + kMiB / 2) + " 4096' -c 'write -P 0x55 " +
                         std::to_string(5 * kMiB) + " 65536' '" + src + "' >/dev/null")
                            .c_str()),
            0);
        // Block 3 goes from the source's table, as a discard by the guest would take it.
        VhdxBlockIo disk(L"C:\\data\\src.vhdx");
        ASSERT_TRUE(disk.open(true));
        ASSERT_TRUE(disk.unmapBlock(3));
        hyperv_testing::writeChangeList(src, {"rct-1"}, {{0, 4096}, {kMiB + 4096, 8192}});
        entry.rctId = "rct-1";
        entry.virtualSize = 8 * kMiB;
        entry.blockSize = static_cast<uint32_t>(kMiB);
        // Both allocation lists are taken after the writes and the unmap. Read earlier, the
        // source's list would still have block 3 and lack block 5, and would not describe the disk
        // that is copied.
        ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\data\\src.vhdx", entry.sourceAllocated));
        ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\data\\dst.vhdx", entry.targetAllocated));
        entry.mergeExtents = {{kMiB + kMiB / 2, 4096}};
        // New allocations are listed in whole blocks: the guest wrote 65536 bytes at 5 MiB, but
        // the entry names the full 1 MiB block.
        entry.newAllocations = {{5 * kMiB, kMiB}};
        entry.unmappedBlocks = {{3 * kMiB, kMiB}};
    }

    // The record gets a plain pointer to the fixture's entry, not a copy. Changes to the entry
    // stay visible through it, and the entry must outlive the use of the record.
    std::shared_ptr<WorkItemData> rctData(const std::string& source = "src.vhdx",
                                          const std::string& target = "dst.vhdx")
    {
        auto data = dataFor(source, target);
        data->rctInfo = &entry;
        return data;
    }

    RctDiskEntry entry;
};

// The first 4096 bytes of a disk as it reads through its device, or of a .vhdx in its file.
std::vector<uint8_t> deviceHead(const std::string& device)
{
    // The 0xEE fill keeps a read that delivered nothing from looking like a block of zeros, which
    // is what several tests expect to find.
    std::vector<uint8_t> head(4096, 0xEE);
    platform::HANDLE handle =
        platform::createFileW(platform::fromUtf8(device), platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    uint32_t got = 0;
    EXPECT_TRUE(handle != platform::INVALID_HANDLE_VALUE && platform::readFile(handle, head.data(), 4096, &got));
    platform::closeHandle(handle);
    return head;
}

// Reads through the virtual disk format, so the bytes are those at disk offset 0 and not the
// header of the .vhdx file. With a child disk this can be data held by its parent.
std::vector<uint8_t> fileHead(const std::wstring& path)
{
    std::vector<uint8_t> head(4096, 0xEE);
    EXPECT_EQ(VhdUtils::readVirtual(path, head.data(), 4096), kVhdxSuccess);
    return head;
}

TEST_F(RctCopyTest, OnlyChangedMergedAndNewExtentsAreWrittenAndBlockZeroComesBack)
{
    makeDisks();
    // Taken before the item runs, as the reference for the end of the test. The source's first 512
    // bytes were overwritten after the earlier copy was made, so this also differs from the
    // target's old head.
    const std::vector<uint8_t> sourceHead = fileHead(L"C:\\data\\src.vhdx");
    auto data = rctData();
    CreateFileWorkItem create(data);
    create.execute();
    ASSERT_TRUE(data->useAlternatePaths) << create.copyModeReason() << log.text();
    EXPECT_EQ(data->copyMethod, 2);
    // The plan joins three lists in offset order: the two extents of the change list, the merge
    // extent at 1.5 MiB and the new block at 5 MiB. The unmapped block 3 is not among them, as
    // there is nothing to write for it.
    EXPECT_EQ(data->changedBlocks.extents,
              (ExtentList{{0, 4096}, {kMiB + 4096, 8192}, {kMiB + kMiB / 2, 4096}, {5 * kMiB, kMiB}}));
    EXPECT_EQ(platform::listAttachedDiskImages().size(), 2u);
    EXPECT_TRUE(logHas("Replaced the first 4096 bytes of C:\\data\\dst.vhdx with zeros to hide partitions"));
    EXPECT_EQ(deviceHead(data->alternateTargetPath), std::vector<uint8_t>(4096, 0)) << "hidden during the copy";

    CopyBlocksWorkItem copy(data, 0, 8 * kMiB);
    copy.execute();
    copy.finish();
    // Block 0 of an attached disk is never written by the copy: what lies beyond it is.
    EXPECT_EQ(statistics->copiedBytes.load(), 8192 + 4096 + kMiB);

    UpdateMetadataWorkItem(data).execute();
    EXPECT_TRUE(logHas("Restored the first 4096 bytes of C:\\data\\dst.vhdx")) << log.text();
    EXPECT_TRUE(platform::listAttachedDiskImages().empty());
    // The head must equal the source's present bytes. Putting back what the target held before the
    // copy would leave an outdated partition table.
    EXPECT_EQ(fileHead(L"C:\\data\\dst.vhdx"), sourceHead);
    EXPECT_TRUE(hyperv_testing::qemuCheckClean(hostFile("dst.vhdx")));
    EXPECT_TRUE(hyperv_testing::qemuCompare(hostFile("src.vhdx"), "vhdx", hostFile("dst.vhdx"), "vhdx"));
    ExtentList allocated;
    ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\data\\dst.vhdx", allocated));
    // Blocks 0 and 1 lie side by side and are reported as one extent of 2 MiB.
    EXPECT_EQ(allocated, (ExtentList{{0, 2 * kMiB}, {5 * kMiB, kMiB}})) << "block 3 unmapped, block 5 allocated";
}

// A sparse disk file gets the sparse item after its copy; its ranges are the file's, whose holes (between the
// headers, the log, the tables and the blocks) lie where the attached disk holds data.
TEST_F(RctCopyTest, TheSparseItemOfTheDiskFileLeavesTheAttachedTargetAlone)
{
    makeDisks();
    auto data = rctData();
    CreateFileWorkItem(data).execute();
    ASSERT_TRUE(data->useAlternatePaths) << log.text();
    CopyBlocksWorkItem copy(data, 0, 8 * kMiB);
    copy.execute();
    copy.finish();
    // These ranges are offsets in the .vhdx file. Read as disk offsets they would meet copied
    // data: the 8192 bytes at 1 MiB + 4096 lie inside the second range. The item must therefore
    // not apply them to the attached device.
    SparseWorkItem(data, {{0, 4096}, {kMiB, 64 * 1024}}).execute();
    UpdateMetadataWorkItem(data).execute();
    EXPECT_TRUE(platform::listAttachedDiskImages().empty());
    EXPECT_TRUE(hyperv_testing::qemuCompare(hostFile("src.vhdx"), "vhdx", hostFile("dst.vhdx"), "vhdx"));
}

TEST_F(RctCopyTest, ADifferingAllocationFailsTheMetadataItemAfterTheDisksAreFinished)
{
    makeDisks();
    // Without this list block 5 is neither planned nor copied, so the target lacks a block that
    // the source's allocation list has.
    entry.newAllocations.clear();
    auto data = rctData();
    CreateFileWorkItem(data).execute();
    ASSERT_TRUE(data->useAlternatePaths) << log.text();
    CopyBlocksWorkItem copy(data, 0, 8 * kMiB);
    copy.execute();
    copy.finish();
    try {
        UpdateMetadataWorkItem(data).execute();
        ADD_FAILURE() << "the allocations differ";
    } catch (const VL_Exc& failure) {
        EXPECT_NE(std::string(failure.what())
                      .find("extent compare failed for C:\\data\\src.vhdx: Allocated extents do not match"),
                  std::string::npos)
            << failure.what();
    }
    // The exception must come after the cleanup: even with a failed comparison the disks are
    // detached and the first block is back, so the target is not left with a hidden partition
    // table.
    EXPECT_TRUE(logHas("The allocated extents do not match:"));
    EXPECT_TRUE(platform::listAttachedDiskImages().empty());
    EXPECT_TRUE(logHas("Restored the first 4096 bytes of C:\\data\\dst.vhdx"));
}

TEST_F(RctCopyTest, FilesThatAreNoCandidatesAreNeverAttached)
{
    makeDisks();
    // The upper-case pair are files of their own beside the lower-case ones. The change list is
    // found by the disk's name, so it needs a copy under the new name too.
    fs::copy_file(hostFile("src.vhdx"), hostFile("SRC.VHDX"));
    fs::copy_file(hostFile("src.vhdx.changes"), hostFile("SRC.VHDX.changes"));
    fs::copy_file(hostFile("dst.vhdx"), hostFile("DST.VHDX"));
    makeFile("src.vhd", "old");
    makeFile("dst.vhd", "old");
    // An empty reason stands for a disk pair that is accepted and attached; any other text is the
    // reason the item gives for refusing it.
    struct Case {
        const char* name;
        const char* source;
        const char* target;
        bool withEntry;
        bool verifyFailure;
        std::string changeId;
        const char* reason;
        bool tried;
    } cases[] = {
        {"a .vhd file", "src.vhd", "dst.vhd", true, false, "rct-1", "Not VHDX", false},
        {"no change-tracking entry", "src.vhdx", "dst.vhdx", false, false, "rct-1", "No RCT info", false},
        {"a difference found by an earlier verify", "src.vhdx", "dst.vhdx", true, true, "rct-1",
         "previous verify failure", false},
        {"changes not known for the reference", "src.vhdx", "dst.vhdx", true, false, "rct-0", "Failed getting extents",
         true},
        {"upper-case name", "SRC.VHDX", "DST.VHDX", true, false, "rct-1", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The change list made by makeDisks() knows only rct-1, so a case with rct-0 passes the
        // name checks but finds no changes for its reference.
        entry.rctId = c.changeId;
        if (c.verifyFailure)
            options->addVerifyFailure(L"C:\\data\\src.vhdx");
        auto data = dataFor(c.source, c.target);
        data->rctInfo = c.withEntry ? &entry : nullptr;
        {
            // The inner scope ends the item before the record is reset below, so the item cannot
            // keep the record and its disks alive.
            CreateFileWorkItem create(data);
            create.execute();
            EXPECT_EQ(create.copyModeReason(), c.reason);
        }
        EXPECT_EQ(data->useAlternatePaths, std::string(c.reason).empty());
        if (!data->useAlternatePaths) {
            // Checked while the record still exists: a refused pair must not be attached now, not
            // merely be detached later with the record.
            EXPECT_TRUE(platform::listAttachedDiskImages().empty());
        }
        // The failure is recorded under the source's path, which later cases use again. Left in
        // place, it would replace the reason they expect.
        options->removeVerifyFailure(L"C:\\data\\src.vhdx");
        // Dropping the last reference is what detaches the disks of the accepted pair, as no
        // metadata item runs here.
        data.reset();
        EXPECT_TRUE(platform::listAttachedDiskImages().empty()) << "nothing stays attached";
    }
}

TEST_F(RctCopyTest, AFailedTargetAttachDetachesTheSourceAndPutsTheFirstBlockBackAtOnce)
{
    makeDisks();
    const std::vector<uint8_t> before = fileHead(L"C:\\data\\dst.vhdx");
    std::string held;
    // The test attaches the target itself, which makes the item's own attach of the same file fail
    // after the source was attached.
    ASSERT_TRUE(VhdUtils::attachVhd(L"C:\\data\\dst.vhdx", held, false));
    auto data = rctData();
    CreateFileWorkItem create(data);
    create.execute();
    EXPECT_EQ(create.copyModeReason(), "Failed to mount target");
    EXPECT_FALSE(data->useAlternatePaths);
    EXPECT_TRUE(logHas("Failed to attach vhdx C:\\data\\dst.vhdx in read-write mode"));
    // The one image left is the attachment held by the test; the item has given back its own.
    ASSERT_EQ(platform::listAttachedDiskImages().size(), 1u) << "the source went again";
    EXPECT_NE(fileHead(L"C:\\data\\dst.vhdx"), before) << "the source's bytes, not the hidden zeros";
    EXPECT_EQ(fileHead(L"C:\\data\\dst.vhdx"), fileHead(L"C:\\data\\src.vhdx"));
    std::vector<std::string> devices;
    // The item does not own this attachment, so the test has to end it.
    EXPECT_TRUE(VhdUtils::detachVhd(L"C:\\data\\dst.vhdx", devices));
}

TEST_F(RctCopyTest, ADifferencingTargetHidesItsParentsBlockAndAFileThatNeverFinishesStillGetsItBack)
{
    // Both children hold nothing of their own; their parents hold block 0 (the target's older bytes).
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(hostFile("base-src.vhdx"), 8 * kMiB, 2 * kMiB, {{0, 4096}}));
    // The parent starts with no blocks and then gets 4096 bytes of 0x11 at offset 0, which stand
    // for the target's older content.
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(hostFile("base-dst.vhdx"), 8 * kMiB, 2 * kMiB, {}));
    ASSERT_EQ(std::system(
                  ("qemu-io -f vhdx -c 'write -P 0x11 0 4096' '" + hostFile("base-dst.vhdx") + "' >/dev/null").c_str()),
              0);
    for (const char* name : {"src", "dst"}) {
        hyperv_testing::VhdxTestFile child;
        child.hasParent = true;
        child.relativePath = L".\\base-" + platform::fromUtf8(name) + L".vhdx";
        hyperv_testing::writeVhdxTestFile(hostFile(std::string(name) + ".vhdx"), child);
    }
    // The list is known but empty. No extent asks for block 0 to be copied, yet it must still be
    // hidden and put back.
    hyperv_testing::writeChangeList(hostFile("src.vhdx"), {"rct-1"}, {});
    entry.rctId = "rct-1";
    entry.virtualSize = 8 * kMiB;
    entry.blockSize = static_cast<uint32_t>(2 * kMiB);

    auto data = rctData();
    CreateFileWorkItem(data).execute();
    ASSERT_TRUE(data->useAlternatePaths) << log.text();
    // The child has no block 0 of its own, so zeros are written to the file that holds it. The
    // record keeps that file's path, which is where the bytes must be put back later.
    EXPECT_TRUE(logHas("Replaced the first 4096 bytes of C:\\data\\dst.vhdx with zeros by changing parent file "
                       "C:\\data\\base-dst.vhdx to hide partitions"))
        << log.text();
    EXPECT_EQ(data->virtualDiskPath, L"C:\\data\\base-dst.vhdx");
    EXPECT_EQ(fileHead(L"C:\\data\\base-dst.vhdx"), std::vector<uint8_t>(4096, 0));

    // The copy failed: no metadata item runs, and the file's record goes with its last item.
    data.reset();
    EXPECT_TRUE(platform::listAttachedDiskImages().empty());
    // The bytes put back are those of the source's parent, not the 0x11 bytes that the target's
    // parent held before.
    EXPECT_EQ(fileHead(L"C:\\data\\base-dst.vhdx"), fileHead(L"C:\\data\\base-src.vhdx"));
    EXPECT_TRUE(logHas("Restored the first 4096 bytes of C:\\data\\base-dst.vhdx"));
}

TEST_F(RctCopyTest, ASourceStartingWithZerosStillHasItsFirstBlockWrittenBack)
{
    makeDisks();
    // The source's first sector is zeros now, while the earlier copy still holds its old partition table.
    ASSERT_EQ(std::system(("qemu-io -f vhdx -c 'write -z 0 4096' -c 'write -P 0x66 1024 512' '" + hostFile("src.vhdx") +
                           "' >/dev/null")
                              .c_str()),
              0);
    auto data = rctData();
    CreateFileWorkItem(data).execute();
    ASSERT_TRUE(data->useAlternatePaths) << log.text();
    // No zeros have to be written in this case, but the block still has to be restored at the end.
    // An item that restored only what it had hidden would miss it.
    EXPECT_TRUE(logHas("The start of C:\\data\\dst.vhdx is already zeros and does not need to be hidden"));
    CopyBlocksWorkItem copy(data, 0, 8 * kMiB);
    copy.execute();
    copy.finish();
    UpdateMetadataWorkItem(data).execute();
    // The source's head is not all zeros: bytes 1024 to 1535 hold 0x66. The copy of an attached
    // disk leaves out block 0, so these bytes reach the target only if the first block is written
    // back.
    EXPECT_EQ(fileHead(L"C:\\data\\dst.vhdx"), fileHead(L"C:\\data\\src.vhdx"));
    EXPECT_TRUE(hyperv_testing::qemuCompare(hostFile("src.vhdx"), "vhdx", hostFile("dst.vhdx"), "vhdx"));
}

TEST_F(RctCopyTest, AVerifyOfAChangedDiskComparesItsBytesThroughTheAttachedDisks)
{
    makeDisks();
    options->verify = true;
    auto data = rctData();
    CreateFileWorkItem create(data);
    create.execute();
    ASSERT_TRUE(data->useAlternatePaths) << create.copyModeReason() << log.text();
    CopyBlocksWorkItem copy(data, 0, 8 * kMiB);
    copy.execute();
    VerifyBlocksWorkItem verify(data, 0, 8 * kMiB);
    verify.execute();
    // 8388608 - 4096 = 8384512 bytes. The first block is left out because the target still shows
    // zeros there until the metadata item has run.
    EXPECT_EQ(statistics->verifiedBytes.load(), 8 * kMiB - 4096) << "every byte but the hidden first block";
    EXPECT_EQ(data->verifyDifferenceCount.load(), 0);

    // A block of the attached target that no longer matches: the analyzer reads the whole disk and names it.
    {
        platform::HANDLE target =
            platform::createFileW(platform::fromUtf8(data->alternateTargetPath), platform::GENERIC_WRITE,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        ASSERT_NE(target, platform::INVALID_HANDLE_VALUE);
        // Written straight to the device at 6 MiB, past the items. Block 6 is not allocated in the
        // source and reads as zeros there, so 0xAB is sure to differ.
        std::vector<uint8_t> wrong(4096, 0xAB);
        uint32_t put = 0;
        ASSERT_TRUE(platform::setFilePointerEx(target, static_cast<int64_t>(6 * kMiB), nullptr, platform::FILE_BEGIN));
        ASSERT_TRUE(platform::writeFile(target, wrong.data(), 4096, &put));
        platform::closeHandle(target);
    }
    // A second verify item on the same record adds to its difference count, which was 0 before;
    // one wrong block of 4096 bytes counts once.
    VerifyBlocksWorkItem(data, 0, 8 * kMiB).execute();
    EXPECT_EQ(data->verifyDifferenceCount.load(), 1);
    // Both verify passes have added to this counter, so it is cleared to measure the analyzer
    // alone.
    statistics->verifiedBytes = 0;
    try {
        VerifyAnalyzerWorkItem(data).execute();
        ADD_FAILURE() << "a counted difference ends the engine";
    } catch (const ShutdownException& e) {
        EXPECT_EQ(e.exitCode(), 40);
    }
    // The block number counts units of 4096 bytes: 6291456 / 4096 = 1536.
    EXPECT_TRUE(logHas("Difference encountered at block 1536 (offset 6291456)")) << log.text();
    EXPECT_EQ(statistics->verifiedBytes.load(), 8 * kMiB - 4096) << "the analyzer compared the whole disk";
}

TEST_F(RctCopyTest, ABlockUnmappedInADifferencingTargetReadsZerosNotItsParentsOldData)
{
    // The target is a child with nothing of its own; its parent holds block 2 (0x22). The source holds nothing
    // there any more: the copy unmaps the block in the target.
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(hostFile("src.vhdx"), 8 * kMiB, 2 * kMiB, {}));
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(hostFile("base-dst.vhdx"), 8 * kMiB, 2 * kMiB, {}));
    ASSERT_EQ(std::system(("qemu-io -f vhdx -c 'write -P 0x22 " + std::to_string(4 * kMiB) + " 65536' '" +
                           hostFile("base-dst.vhdx") + "' >/dev/null")
                              .c_str()),
              0);
    hyperv_testing::VhdxTestFile child;
    child.hasParent = true;
    child.relativePath = L".\\base-dst.vhdx";
    hyperv_testing::writeVhdxTestFile(hostFile("dst.vhdx"), child);
    hyperv_testing::writeChangeList(hostFile("src.vhdx"), {"rct-1"}, {});
    entry.rctId = "rct-1";
    entry.virtualSize = 8 * kMiB;
    entry.blockSize = static_cast<uint32_t>(2 * kMiB);
    // With blocks of 2 MiB, block 2 starts at 4 MiB. It is the only work in the entry, since the
    // change list is empty and nothing is newly allocated.
    entry.unmappedBlocks = {{4 * kMiB, 2 * kMiB}};

    auto data = rctData();
    CreateFileWorkItem(data).execute();
    ASSERT_TRUE(data->useAlternatePaths) << log.text();
    CopyBlocksWorkItem(data, 0, 8 * kMiB).execute();
    data.reset(); // the disks are detached, and what the attached target holds carried back into its file
    EXPECT_TRUE(platform::listAttachedDiskImages().empty());

    VhdxBlockIo disk(L"C:\\data\\dst.vhdx");
    ASSERT_TRUE(disk.open(false));
    // Covers the whole block and starts as 0xEE, so zeros can only come from the read. If the
    // child let its parent show through, the first 65536 bytes would be 0x22.
    std::vector<uint8_t> block(2 * kMiB, 0xEE);
    ASSERT_TRUE(disk.read(4 * kMiB, block.data(), block.size()));
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), static_cast<long>(block.size()))
        << "an unmapped block reads zeros, as the source does";
}

} // namespace
