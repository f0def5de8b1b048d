#include "hostagents/platform/file_io.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"

#include <cstdio>
#include <fstream>
#include <functional>

namespace {

using platform::testing::GptPartition;
using platform::testing::MbrPartition;

class DiskLayoutsTest : public disk_testing::SimHostTest {
protected:
    // Adds a logical partition chain of `count` entries behind an extended partition of disk n (sectors 4096 on).
    void logicalPartitions(uint32_t n, int count)
    {
        // Opened for reading and writing so that the image made by mbr() is kept; the chain is
        // written into it.
        std::fstream image(root_ + "/disks/" + std::to_string(n) + ".img",
                           std::ios::in | std::ios::out | std::ios::binary);
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> ebr(512, 0);
            // Each link takes 2048 sectors: entry 0 has its boot record at sector 4096, entry 5 at
            // 14336. Six links therefore fill an extended partition of 2048 * 6 sectors.
            uint32_t at = 4096 + 2048 * static_cast<uint32_t>(i);
            ebr[446 + 4] = 0x07;
            // The start of a logical partition counts from its own boot record, so the first one
            // lies at 4096 + 64 = 4160.
            platform::storeLe(&ebr[446 + 8], 64, 4);
            platform::storeLe(&ebr[446 + 12], 1024, 4);
            if (i + 1 < count) {
                // The second table entry links to the next boot record, and its start counts from
                // the beginning of the extended partition, not from this record. For entry 0 it is
                // 2048, which leads to sector 4096 + 2048 = 6144. The last record leaves this
                // entry zero, which ends the chain.
                ebr[462 + 4] = 0x05;
                platform::storeLe(&ebr[462 + 8], 2048 * static_cast<uint32_t>(i + 1), 4);
                platform::storeLe(&ebr[462 + 12], 2048, 4);
            }
            ebr[510] = 0x55;
            ebr[511] = 0xAA;
            // Widened before the multiplication, so that the byte offset is not computed in 32
            // bits.
            image.seekp(static_cast<std::streamoff>(at) * 512);
            image.write(reinterpret_cast<const char*>(ebr.data()), 512);
        }
    }
};

TEST_F(DiskLayoutsTest, DriveLayoutReportsStyleIdentifierSystemAndDynamicPartitions)
{
    // Each case builds its own disk under the number it is given, so no case sees the table of
    // another.
    struct Case {
        const char* what;
        std::function<void(uint32_t)> make;
        int32_t style;
        bool system;
        bool dynamic;
        int32_t status;
    } cases[] = {
        {"MBR with an active partition",
         [&](uint32_t n) {
             // The active flag of the partition is what should make this a system disk.
             mbr(n, 32 * kMiB, 0xABCD, {{0x07, 2048, 2048, true}});
         },
         0, true, false, 1},
        {"MBR with an LDM partition, offline",
         [&](uint32_t n) {
             // An offline disk and the read-only one further down are both expected with status 4,
             // the others with 1.
             mbr(n, 32 * kMiB, 0xABCD, {{0x42, 2048, 2048}}, "online=false\n");
         },
         0, false, true, 4},
        {"MBR with six logical partitions",
         [&](uint32_t n) {
             // The extended partition takes a single slot of the table, but with its six logical
             // ones the layout has more entries than the four an MBR itself can hold.
             mbr(n, 64 * kMiB, 0xABCD, {{0x0f, 4096, 2048 * 6}});
             logicalPartitions(n, 6);
         },
         0, false, false, 1},
        {"GPT with an EFI system partition, read-only",
         [&](uint32_t n) {
             gpt(n, 32 * kMiB, "11112222-3333-4444-5555-666677778888",
                 {{platform::testing::kEfiSystemGuid, 2048, 4095}}, "readonly=true\n");
         },
         1, true, false, 4},
        {"GPT with an LDM data partition",
         [&](uint32_t n) {
             gpt(n, 32 * kMiB, "11112222-3333-4444-5555-666677778888", {{platform::testing::kLdmDataGuid, 2048, 4095}});
         },
         1, false, true, 1},
        {"RAW",
         [&](uint32_t n) {
             platform::testing::writeMbrDisk(root_, n, 8 * kMiB, 0, {});
             std::fstream f(root_ + "/disks/" + std::to_string(n) + ".img",
                            std::ios::in | std::ios::out | std::ios::binary);
             // Clearing bytes 510 and 511 removes the 0x55 0xAA mark, without which the sector
             // does not count as a partition table.
             f.seekp(510);
             f.put(0);
             f.put(0);
         },
         2, false, false, 1},
    };
    // Made before the disks exist and never told to rescan: getDriveLayout reads the disk itself
    // and not the cache.
    OsdepVdsManager manager;
    uint32_t n = 0;
    for (const auto& c : cases) {
        c.make(n);
        int32_t style = -1, status = -1;
        uint32_t signature = 7;
        VdsObjectId gptId{};
        bool system = true, dynamic = true;
        // No open handle is passed, so the disk has to be opened by its name.
        ASSERT_EQ(manager.getDriveLayout("\\\\.\\PHYSICALDRIVE" + std::to_string(n), platform::INVALID_HANDLE_VALUE,
                                         style, signature, gptId, system, status, dynamic),
                  0)
            << c.what;
        // The results started as -1 and true, values that style, status and most of the flags must
        // not keep, so an output that was never written shows up.
        EXPECT_EQ(style, c.style) << c.what;
        EXPECT_EQ(system, c.system) << c.what;
        EXPECT_EQ(dynamic, c.dynamic) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        if (c.style == 0) {
            EXPECT_EQ(signature, 0xABCDu) << c.what;
        }
        if (c.style == 1) {
            EXPECT_EQ(gptId[0], 0x22) << c.what; // the first group is stored little-endian
        }
        ++n;
    }
    int32_t style = -1, status = -1;
    uint32_t signature = 0;
    VdsObjectId gptId{};
    bool system = true, dynamic = true;
    EXPECT_EQ(manager.getDriveLayout("\\\\.\\PHYSICALDRIVE99", platform::INVALID_HANDLE_VALUE, style, signature, gptId,
                                     system, status, dynamic),
              -1);
    // Both values were set otherwise before the call, so they are written even when the disk
    // cannot be opened.
    EXPECT_FALSE(system);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(logged("getDriveLayout - failed to open disk \\\\.\\PHYSICALDRIVE99 Error code "));
}

TEST_F(DiskLayoutsTest, IdentifierUniquenessSkipsOtherPathsToTheSameLun)
{
    const std::string guid = "0000aaaa-0000-4000-8000-000000000001";
    mbr(0, 32 * kMiB, 0x1111, {}, "page83=01\n");
    mbr(1, 32 * kMiB, 0x1111, {}, "page83=01\n"); // another path to LUN 01
    mbr(2, 32 * kMiB, 0x2222, {}, "page83=02\n");
    mbr(3, 32 * kMiB, 0x2222, {}, "page83=03\n"); // a copy of disk 2
    gpt(4, 32 * kMiB, guid, {}, "page83=04\n");
    gpt(5, 32 * kMiB, guid, {}, "page83=05\n");
    gpt(6, 32 * kMiB, "0000aaaa-0000-4000-8000-000000002222", {}, "page83=06\n");
    // Two disks without a page-0x83 identifier: nothing says they are one LUN.
    mbr(7, 32 * kMiB, 0x3333, {});
    mbr(8, 32 * kMiB, 0x3333, {});
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // Disk 0 counts as unique although disk 1 has the same signature, because both report LUN 01.
    // Disks 7 and 8 carry the same "no page 0x83" text as their LUN id, so equal ids alone must
    // not be taken as one LUN.
    struct Case {
        const char* disk;
        bool unique;
    } cases[] = {
        {"\\\\.\\PHYSICALDRIVE0", true},
        {"\\\\.\\PHYSICALDRIVE2", false},
        {"\\\\.\\PHYSICALDRIVE3", false},
        {"\\\\.\\PHYSICALDRIVE4", false},
        {"\\\\.\\PHYSICALDRIVE6", true},
        {"\\\\.\\PHYSICALDRIVE7", false},
        {"\\\\.\\PHYSICALDRIVE8", false},
        {"\\\\.\\PHYSICALDRIVE9", true},
        // Another letter case is another name to this check: not cached, so unique.
        {"\\\\.\\physicaldrive2", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manager.isDriveLayoutIdUnique(c.disk), c.unique) << c.disk;
    // Logged while disk 2 is asked about: the message names the other disk first, then the one in
    // question.
    EXPECT_TRUE(logged("isDriveLayoutIdUnique - found unrelated disk \\\\.\\PHYSICALDRIVE3 with same signature as "
                       "\\\\.\\PHYSICALDRIVE2"));
    EXPECT_TRUE(logged("dumpObjectCache - Enter"));

    int32_t style = -1;
    uint32_t signature = 0;
    // For an MBR disk the GPT id must not be written at all, which this start value makes visible.
    std::string gptId = "untouched";
    EXPECT_EQ(manager.getLunLayoutInformation("\\\\.\\PHYSICALDRIVE3", style, signature, gptId), 0);
    EXPECT_EQ(style, 0);
    EXPECT_EQ(signature, 0x2222u);
    EXPECT_EQ(gptId, "untouched");
    EXPECT_EQ(manager.getLunLayoutInformation("\\\\.\\PHYSICALDRIVE9", style, signature, gptId), -1);
}

} // namespace

namespace {

using disk_testing::commandOutput;

// Fixture for the tests that change a disk: it puts a diskpart program on the tool path and gives
// the manager a directory for its scripts.
class UniqueSignatureTest : public DiskLayoutsTest {
protected:
    void SetUp() override
    {
        DiskLayoutsTest::SetUp();
        // diskpart runs as a real child process, whose wait must run on the real clock.
        platform::setClock(nullptr);
        // The diskpart stand-in, built beside this test program, first on the tool path.
        std::filesystem::path built = std::filesystem::path(platform::moduleFileName()).parent_path() / "zur-diskpart";
        ASSERT_TRUE(std::filesystem::exists(built)) << built;
        std::filesystem::create_directories(root_ + "/tools");
        std::filesystem::copy_file(built, root_ + "/tools/diskpart");
        // The paths object is shared by the whole program, so TearDown empties this entry again.
        // It is a Windows path; the directory behind it is the one made below under drives/C.
        InstallationPaths::instance()->tmpDataDir = "C:\\Program Files\\Talvoro\\tmpdata";
        std::filesystem::create_directories(root_ + "/drives/C/Program Files/Talvoro/tmpdata");
    }
    void TearDown() override
    {
        InstallationPaths::instance()->tmpDataDir.clear();
        platform::clearFaults();
        DiskLayoutsTest::TearDown();
    }
    std::string image(uint32_t n) { return root_ + "/disks/" + std::to_string(n) + ".img"; }
    // Lists the script files still in the diskpart directory. The iterator throws if that
    // directory is missing, so call this only after a run that got as far as creating it.
    std::vector<std::string> scriptsLeft()
    {
        std::vector<std::string> left;
        for (const auto& entry :
             std::filesystem::directory_iterator(root_ + "/drives/C/Program Files/Talvoro/tmpdata/diskpart"))
            left.push_back(entry.path().string());
        return left;
    }
};

TEST_F(UniqueSignatureTest, AnMbrDiskGetsANewSignatureUnlikeEveryCachedOne)
{
    mbr(0, 32 * kMiB, 0x1111, {{0x07, 2048, 4096}}, "page83=01\n");
    mbr(1, 32 * kMiB, 0x1111, {{0x07, 2048, 4096}}, "page83=02\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // Makes sure that the signatures really clash; otherwise the check after the change would
    // prove nothing.
    ASSERT_FALSE(manager.isDriveLayoutIdUnique("\\\\.\\PHYSICALDRIVE1"));
    ASSERT_EQ(manager.setUniqueDiskSignature("\\\\.\\PHYSICALDRIVE1"), 0) << log_->text();

    // Read without another rescan: setUniqueDiskSignature has to bring the cached record up to
    // date itself.
    uint32_t now = cached(manager, "\\\\.\\PHYSICALDRIVE1")->getMbrSignature();
    EXPECT_NE(now, 0u);
    EXPECT_NE(now, 0x1111u);
    EXPECT_TRUE(manager.isDriveLayoutIdUnique("\\\\.\\PHYSICALDRIVE1"));
    char label[32];
    // sfdisk prints the label id as 0x and eight lower-case digits. Looking for the cached value
    // in its output shows that the image and the cache agree.
    std::snprintf(label, sizeof label, "label-id: 0x%08x", now);
    EXPECT_NE(commandOutput("sfdisk --dump '" + image(1) + "'").find(label), std::string::npos);
    EXPECT_TRUE(logged("setUniqueDiskSignature - changing signature of \\\\.\\PHYSICALDRIVE1 from 1111 to "));
    EXPECT_TRUE(scriptsLeft().empty()); // the script is gone
}

TEST_F(UniqueSignatureTest, AGptDiskGetsANewGuidWithValidHeaders)
{
    if (commandOutput("sgdisk --version").find("GPT fdisk") == std::string::npos)
        GTEST_SKIP() << "sgdisk (gdisk) is not installed";
    const std::string guid = "0000aaaa-0000-4000-8000-000000000001";
    gpt(0, 32 * kMiB, guid, {{platform::testing::kBasicDataGuid, 2048, 4095}}, "page83=01\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // No second disk shares the GUID here: the change is made on request and does not depend on a
    // clash.
    ASSERT_EQ(manager.setUniqueDiskSignature("\\\\.\\PHYSICALDRIVE0"), 0) << log_->text();
    std::string gptId;
    int32_t style = -1;
    uint32_t signature = 0;
    manager.getLunLayoutInformation("\\\\.\\PHYSICALDRIVE0", style, signature, gptId);
    // 36 characters of GUID text and two braces. The substr(1, 36) calls below drop the braces,
    // which neither sgdisk nor the log message prints.
    ASSERT_EQ(gptId.size(), 38u);
    EXPECT_NE(gptId, "{0000AAAA-0000-4000-8000-000000000001}");
    // The GPT headers are protected by checksums that also cover the disk GUID, so writing a new
    // GUID alone would break them. sgdisk verifies that they were recomputed.
    std::string verify = commandOutput("sgdisk -v '" + image(0) + "'");
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    EXPECT_NE(commandOutput("sgdisk -p '" + image(0) + "'").find(gptId.substr(1, 36)), std::string::npos);
    EXPECT_TRUE(logged("setUniqueDiskSignature - changing signature of GPT disk \\\\.\\PHYSICALDRIVE0 to " +
                       gptId.substr(1, 36)));
}

TEST_F(UniqueSignatureTest, NothingRunsForARawOrUnknownDiskOrAnUnwrittenScript)
{
    mbr(0, 8 * kMiB, 0x1111, {}, "page83=01\n");
    // Cutting the file to nothing drops the table, and growing it again gives back only zeros.
    std::filesystem::resize_file(image(0), 0);
    std::filesystem::resize_file(image(0), 8 * kMiB); // no table: RAW
    mbr(1, 8 * kMiB, 0x2222, {}, "page83=02\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // Disk 0 is cached but has no table that could hold an identifier, and disk 7 is not cached;
    // both are refused alike.
    EXPECT_EQ(manager.setUniqueDiskSignature("\\\\.\\PHYSICALDRIVE0"), -1);
    EXPECT_EQ(manager.setUniqueDiskSignature("\\\\.\\PHYSICALDRIVE7"), -1);
    // The script cannot be made: diskpart is never run, the disk keeps its signature.
    platform::setFault("CreatePrivateTempFile", 5);
    EXPECT_EQ(manager.setUniqueDiskSignature("\\\\.\\PHYSICALDRIVE1"), -1);
    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE1")->getMbrSignature(), 0x2222u);
    // This is text that diskpart itself prints, so its absence from the log shows that the program
    // did not run.
    EXPECT_FALSE(logged("Disk 1 is now the selected disk"));
    EXPECT_TRUE(logged("setUniqueDiskSignature - cannot create the diskpart script for \\\\.\\PHYSICALDRIVE1"));
    platform::clearFaults();

    // A failing diskpart leaves the cache as it was and reports its exit code.
    std::filesystem::remove(root_ + "/tools/diskpart");
    std::ofstream(root_ + "/tools/diskpart") << "#!/bin/sh\nexit 4\n";
    // The new file is created without the execute bit, which the manager needs to start it.
    std::filesystem::permissions(root_ + "/tools/diskpart", std::filesystem::perms::owner_all);
    // The caller gets -1; the exit code 4 is found only in the log message.
    EXPECT_EQ(manager.setUniqueDiskSignature("\\\\.\\PHYSICALDRIVE1"), -1);
    EXPECT_TRUE(logged("setUniqueDiskSignature - changing signature of \\\\.\\PHYSICALDRIVE1 failed, error 4"));
    // The script is removed after a failed run as well.
    EXPECT_TRUE(scriptsLeft().empty());
}

TEST_F(UniqueSignatureTest, TheScriptIsPrivateAndNamedAtRandom)
{
    mbr(0, 8 * kMiB, 0x1111, {}, "page83=01\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // A diskpart that keeps a copy of what it was given, with the file's mode.
    std::filesystem::remove(root_ + "/tools/diskpart");
    // The script is named by its Windows path; drive C is drives/C under the root.
    std::ofstream(root_ + "/tools/diskpart")
        << "#!/bin/sh\np=$(printf '%s' \"$2\" | sed -e 's|^C:|" << root_ << "/drives/C|' -e 's|\\\\|/|g')\n"
        << "stat -c '%a' \"$p\" > '" << root_ << "/seen'\nbasename \"$p\" >> '" << root_ << "/seen'\n"
        << "cat \"$p\" >> '" << root_ << "/seen'\n";
    // This script ends with cat, whose status 0 makes the run count as a success although the disk
    // was not touched. The script path arrives as the second argument and is turned into a path of
    // the real file system first.
    std::filesystem::permissions(root_ + "/tools/diskpart", std::filesystem::perms::owner_all);
    ASSERT_EQ(manager.setUniqueDiskSignature("\\\\.\\PHYSICALDRIVE0"), 0);
    // The manager deletes its script after the run, so the copy taken by the child is what can be
    // examined: the mode, the file name, then the script's own lines.
    std::ifstream in(root_ + "/seen");
    std::string mode, name, select, uniqueId;
    std::getline(in, mode);
    std::getline(in, name);
    std::getline(in, select);
    std::getline(in, uniqueId);
    // Only the owner may read and write the script.
    EXPECT_EQ(mode, "600");
    EXPECT_EQ(name.size(), 20u); // 16 random hexadecimal digits and ".txt"
    EXPECT_EQ(select, "Select disk 0");
    // The prefix has 17 characters and the signature 8 digits, so small values must be padded with
    // zeros. The assertion stops the test before substr could throw on a shorter line.
    ASSERT_EQ(uniqueId.size(), 25u);
    EXPECT_EQ(uniqueId.substr(0, 17), "uniqueid disk id=");
    EXPECT_EQ(uniqueId.substr(17).find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

} // namespace
