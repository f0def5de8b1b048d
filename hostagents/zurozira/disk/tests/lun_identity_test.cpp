/*
 * Checks how a disk's LUN identity is read from SCSI page 0x83 and used: to name a disk, to list
 * disks with their sizes, and to find a disk from an identifier or the reverse. The simulated
 * disks get their identity from side-record text. getLunUuid and getDiskMappings are called with
 * no rescan before them, while the two find methods answer from the manager's cache, so a changed
 * record counts for them only after rescanDisks.
 */
#include "hostagents/platform/file_io.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

namespace {

class LunIdentityTest : public disk_testing::SimHostTest {};

constexpr uint64_t kGiB = 1ull << 30;

TEST_F(LunIdentityTest, GetLunUuidTakesTheFirstDeviceNaaIdentifier)
{
    // Each case becomes a disk of its own, numbered from 0. A disk without a usable identifier is
    // no failure: the call still returns 0 and hands back the placeholder kNoPage83.
    struct Case {
        const char* what;
        std::string record;
        std::string lunId;
    } cases[] = {
        {"binary NAA", "page83=600A098A\n", "600A098A"},
        {"ASCII NAA after a vendor-specific one",
         "page83descriptors=0100000401020304"
         "0203000541424344 45\n",
         "ABCDE"},
        {"only other types and port NAAs", "page83descriptors=01020004AABBCCDD0113000460AA0001\n",
         OsdepVdsManager::kNoPage83},
        {"no page 0x83 at all", "caption=x\n", OsdepVdsManager::kNoPage83},
    };
    OsdepVdsManager manager;
    uint32_t n = 0;
    for (auto& c : cases) {
        // Spaces only make the descriptor strings easier to read and are removed before the record
        // is written. That is why the record is not const.
        c.record.erase(std::remove(c.record.begin(), c.record.end(), ' '), c.record.end());
        mbr(n, 8 * kMiB, n + 1, {}, c.record);
        // The starting text shows whether the output was written: success replaces it, and the
        // failed open of disk 77 below leaves it alone.
        std::string lunId = "left";
        // No open handle is passed, so getLunUuid opens the disk by its name.
        EXPECT_EQ(manager.getLunUuid("\\\\.\\PHYSICALDRIVE" + std::to_string(n), platform::INVALID_HANDLE_VALUE, lunId),
                  0)
            << c.what;
        EXPECT_EQ(lunId, c.lunId) << c.what;
        ++n;
    }
    std::string lunId = "left";
    EXPECT_EQ(manager.getLunUuid("\\\\.\\PHYSICALDRIVE77", platform::INVALID_HANDLE_VALUE, lunId), -1);
    EXPECT_EQ(lunId, "left");
    EXPECT_TRUE(logged("getLunUuid - failed to open disk \\\\.\\PHYSICALDRIVE77 Error code "));
}

TEST_F(LunIdentityTest, DiskMappingsRoundUpFromOneMebibyteAndLeaveOutLocalSystemDisks)
{
    mbr(0, 200 * kGiB, 1, {{0x07, 2048, 4096, true}}, "page83=01\n");                      // boot disk
    mbr(1, 50 * kGiB, 2, {}, "page83=02\n");                                               // \\.\PHYSICALDRIVE1
    mbr(2, 100 * kGiB, 3, {}, "page83=03\n");                                              // exactly 100 GiB
    // A remainder under 1 MiB is dropped, so this disk is listed as "100"; the next one, a full 1
    // MiB over 100 GiB, is listed as "101".
    mbr(3, 100 * kGiB + 512 * 1024, 4, {}, "page83=04\n");                                 // below 1 MiB more
    mbr(4, 100 * kGiB + kMiB, 5, {}, "page83=05\ncaption=Talvoro RevizerIde SCSI Disk\n"); // appliance disk
    // Rounding up would make this disk "1", yet it appears in neither map. The 2 GiB disk also
    // lacks page 0x83 and is listed as "2".
    mbr(5, 800 * kMiB, 6, {});                                                             // small, no page 0x83
    mbr(6, 2 * kGiB, 7, {});                                                               // larger, no page 0x83
    OsdepVdsManager manager;
    std::map<std::string, std::string> local, appliance;
    EXPECT_EQ(manager.getDiskMappings(true, "ignored", local, appliance), 0);
    EXPECT_EQ(local,
              (std::map<std::string, std::string>{
                  {"\\\\.\\PHYSICALDRIVE2", "100"}, {"\\\\.\\PHYSICALDRIVE3", "100"}, {"\\\\.\\PHYSICALDRIVE6", "2"}}));
    EXPECT_EQ(appliance, (std::map<std::string, std::string>{{"\\\\.\\PHYSICALDRIVE4", "101"}}));
    EXPECT_TRUE(logged("getDiskMappings - Skipping disk \\\\.\\PHYSICALDRIVE0 bootable 1"));
    EXPECT_TRUE(logged("getDiskMappings - Iscsi Disk \\\\.\\PHYSICALDRIVE4 Index 4 Uuid=05"));

    // PHYSICALDRIVE1 counts when it is the appliance's.
    platform::testing::writeSideRecord(root_, 1, "page83=02\ncaption=RevizerIde\n");
    // Emptied so that the entry counted below can only come from the second call.
    local.clear();
    appliance.clear();
    manager.getDiskMappings(true, "", local, appliance);
    EXPECT_EQ(appliance.count("\\\\.\\PHYSICALDRIVE1"), 1u);
}

TEST_F(LunIdentityTest, FindDiskFromLunIdPrefersAnOnlineDiskAndNeverMatchesThePlaceholder)
{
    // Two paths to one LUN, the first one offline; two disks without page 0x83 (the boot disk among them).
    mbr(0, 32 * kMiB, 1, {{0x07, 2048, 4096, true}});
    mbr(1, 32 * kMiB, 2, {}, "page83=600A098A\nonline=false\nreadonly=true\n");
    mbr(2, 32 * kMiB, 3, {}, "page83=600A098A\n");
    mbr(3, 32 * kMiB, 4, {});
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);

    std::string name;
    EXPECT_EQ(manager.findDiskFromLunId("600A098A", name, false, false), 0);
    EXPECT_EQ(name, "\\\\.\\PHYSICALDRIVE2");
    EXPECT_TRUE(logged("findDiskFromLunId - multiple disks \\\\.\\PHYSICALDRIVE1, \\\\.\\PHYSICALDRIVE2 found with "
                       "same SCSI lun id 600A098A"));
    // None of these may match. Disks 0 and 3 both carry the placeholder, so matching it could hand
    // out the boot disk; the small-letter form shows that identifiers are compared by exact case.
    for (const std::string& id : {std::string(OsdepVdsManager::kNoPage83), std::string(), std::string("600a098a")}) {
        name.clear();
        EXPECT_EQ(manager.findDiskFromLunId(id, name, true, false), static_cast<int>(0x80004005)) << id;
        EXPECT_EQ(name, "") << id;
    }
    // Nothing was brought online on the way.
    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE1")->getStatus(), 4);

    // With the online path gone, the offline one is brought online.
    platform::testing::writeSideRecord(root_, 2, "page83=600A098A\npresent=false\n");
    // The record changed only on the simulated host. This rescan drops disk 2 from the cache and
    // leaves disk 1 as the sole match.
    manager.rescanDisks(true, true, true);
    name.clear();
    EXPECT_EQ(manager.findDiskFromLunId("600A098A", name, true, false), 0);
    EXPECT_EQ(name, "\\\\.\\PHYSICALDRIVE1");
    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE1")->getStatus(), 1);
}

TEST_F(LunIdentityTest, FindLunUuidFromDeviceNameIgnoresLetterCase)
{
    mbr(2, 32 * kMiB, 3, {}, "page83=600A\nscsiadapter=3&1&0&A8\nscsibus=1\nscsitarget=2\nscsilun=3\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    std::string lunId, address;
    EXPECT_EQ(manager.findLunUuidFromDeviceName("\\\\.\\PhysicalDrive2", lunId, address), 0);
    EXPECT_EQ(lunId, "600A");
    // The address joins adapter, bus, target and LUN from the record with colons.
    EXPECT_EQ(address, "3&1&0&A8:1:2:3");
    EXPECT_EQ(manager.findLunUuidFromDeviceName("\\\\.\\PhysicalDrive9", lunId, address), -1);
}

} // namespace
