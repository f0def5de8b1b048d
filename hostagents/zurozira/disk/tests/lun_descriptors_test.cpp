/*
 * Checks how LUN descriptors are turned into adapter:bus:target:lun addresses and how such an
 * address leads to a disk. The fixture simulates a PCI device tree in an in-memory registry and
 * disks whose side records name their adapters, so a conversion can be followed through to a
 * physical drive name. Failing conversions are attempted 50 times, and the tests count log lines
 * and re-enumerations to pin that down. Whether the first attempt rescans depends on a mark kept
 * per thread, which is why conversions mostly run on threads of their own.
 */
#include "hostagents/platform/testing/memory_registry.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/disk/testing/pci_host.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace disk_testing;

// Counts the re-enumerations a conversion asks for; they reach the host only while passThrough is set.
class CountingManager : public OsdepVdsManager {
public:
    int reenumerate(bool disks, bool volumes, bool lock, bool logEntry) override
    {
        // Counted before the switch is looked at, so suppressed calls count too. Those return 0,
        // which the conversion takes as success, and it carries on with the disks already known.
        ++reenumerations;
        return passThrough ? OsdepVdsManager::reenumerate(disks, volumes, lock, logEntry) : 0;
    }
    // Atomic because conversions call in from other threads than the one that reads the count.
    std::atomic<int> reenumerations{0};
    bool passThrough = true;
};

// The quit state a test gives the calling thread's session: set from the given check on.
std::atomic<int> gChecks{0};
std::atomic<int> gQuitAtCheck{0};
// With gQuitAtCheck at 4, checks 1 to 3 answer no and the fourth and later ones yes. The count
// lives in globals because a plain function has nowhere else to keep it between calls.
bool quitFromCheck() { return ++gChecks >= gQuitAtCheck.load(); }

class LunDescriptorsTest : public SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        // Every attempt reads the whole device tree again: kept in memory, the registry costs nothing.
        platform::setRegistry(&registry_);
        // Comes after setRegistry, so that anything it writes through the platform's registry
        // lands in registry_.
        writePciHost();
        // The disks behind the adapters, at the SCSI addresses their side records give.
        mbr(0, 32 * kMiB, 1, {{0x07, 2048, 4096}}, "page83=600A0000\n"); // the boot disk: no adapter known
        // Gives disk 1 the address kAdapterA:0:1:0. The other calls follow the same pattern, and
        // disk 4 ends up as b:0:0:1, in lower case for the test of upper and lower case further
        // down.
        disk(1, kAdapterA, 1);
        disk(2, kAdapterB, 2);
        disk(3, kAdapterLive, 3);
        disk(4, "b", 0, 1);
        // The manager learns the disks while re-enumeration still reaches the host. After that it
        // is switched off and the count cleared, so the many retries cost little and each test
        // counts from 0.
        manager_.rescanDisks(true, true, false);
        manager_.passThrough = false;
        manager_.reenumerations = 0;
    }
    void TearDown() override
    {
        // The hook and the registry pointer are global. Left set, they would reach into the next
        // test, and the pointer would refer to a member that is destroyed with this fixture.
        job_hooks::setQuitCheck(nullptr);
        platform::setRegistry(nullptr);
        SimHostTest::TearDown();
    }
    void disk(uint32_t n, const std::string& adapter, int target, int lun = 0)
    {
        // The third value differs per disk, 0x11 for disk 1 up to 0x14 for disk 4, so that no two
        // of them look alike. The bus is fixed at 0.
        mbr(n, 32 * kMiB, 0x10 + n, {},
            "scsiadapter=" + adapter + "\nscsibus=0\nscsitarget=" + std::to_string(target) +
                "\nscsilun=" + std::to_string(lun) + "\n");
    }
    static LunDescriptor desc(int32_t type, const std::string& localId)
    {
        LunDescriptor lun;
        lun.lunId = "600A0BEEF";
        lun.lunIdType = type;
        lun.lunLocalId = localId;
        return lun;
    }
    int count(const std::string& text)
    {
        std::string all = log_->text();
        int found = 0;
        // Moves on by one character after a hit, so overlapping hits would count separately. The
        // tests search for whole messages, where this makes no difference.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++found;
        return found;
    }
    // Runs the conversion on a thread of its own, which has not re-enumerated yet.
    int convertOnNewThread(LunDescriptor& lun, bool skipRescan)
    {
        int result = 0;
        // The join comes before the return, so result and lun, both used by reference, outlive the
        // thread and are complete when read.
        std::thread([&] { result = manager_.convertLunDesc(lun, skipRescan); }).join();
        return result;
    }

    platform::testing::MemoryRegistry registry_;
    CountingManager manager_;
};

TEST_F(LunDescriptorsTest, PciPathsResolveToTheAdaptersDisk)
{
    // In a path the three numbers after the location are bus, target and lun, which the local form
    // joins with colons. Device numbers are hexadecimal in the path but decimal in the warnings:
    // 10.0 is reported as device 16 and 17.0 as device 23.
    struct Case {
        const char* what;
        const char* path;
        std::string localForm; // empty: the conversion fails
        const char* disk;      // or, for a failure, the warning of each attempt
    } cases[] = {
        {"bridge with a prefix", "0000:00:15.0|00.0 0 1 0", std::string(kAdapterA) + ":0:1:0", "\\\\.\\PHYSICALDRIVE1"},
        {"bridge without a prefix, through its slot", "0000:00:1c.0|15.0 0 2 0", std::string(kAdapterB) + ":0:2:0",
         "\\\\.\\PHYSICALDRIVE2"},
        {"stale adapter, live one by UINumber", "0000:00:16.0|00.0 0 3 0", std::string(kAdapterLive) + ":0:3:0",
         "\\\\.\\PHYSICALDRIVE3"},
        {"stale adapter without a live one", "0000:00:16.0|01.0 0 3 0", "",
         "convertPciToHCTL - failed to find the SCSI adpater"},
        {"adapter right on the root bus", "0000:00:10.0 0 0 1", "",
         "convertPciToHCTL - findRegDevNodeByLocation failed for prefix , type 2, device 16, function 0"},
        {"no bridge there", "0000:00:17.0|00.0 0 1 0", "",
         "convertPciToHCTL - findRegDevNodeByLocation failed for prefix , type 1, device 23, function 0"},
    };
    for (const auto& c : cases) {
        // A fresh log for each case, since the counts of 50 below would otherwise include the
        // attempts of earlier cases.
        log_.emplace();
        LunDescriptor lun = desc(3, c.path);
        int result = convertOnNewThread(lun, false);
        if (c.localForm.empty()) {
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_EQ(lun.lunIdType, 3) << c.what;
            EXPECT_EQ(lun.lunLocalId, c.path) << c.what;
            // One first attempt and 49 retries. The descriptor keeps its type and path after the
            // last one, so a caller can still try it again.
            EXPECT_EQ(count("convertLunDesc - Searching scsi device with lunid"), 50) << c.what;
            EXPECT_TRUE(logged(std::string("convertLunDesc - for lunid ") + c.path + " failed even after retries: -1"))
                << c.what;
            EXPECT_EQ(count(c.disk), 50) << c.what;
            continue;
        }
        EXPECT_EQ(result, 0) << c.what << "\n" << log_->text();
        EXPECT_EQ(lun.lunIdType, 1) << c.what;
        EXPECT_EQ(lun.lunLocalId, c.localForm) << c.what;
        std::string diskName;
        // A copy, because findDiskFromLunDesc may rewrite the string it is given.
        std::string localId = lun.lunLocalId;
        EXPECT_EQ(manager_.findDiskFromLunDesc(localId, diskName), 0) << c.what;
        EXPECT_EQ(diskName, c.disk) << c.what;
        // A converted descriptor is converted no more.
        LunDescriptor again = lun;
        EXPECT_EQ(manager_.convertLunDesc(again, false), 0);
        EXPECT_EQ(again.lunLocalId, lun.lunLocalId);
    }
}

TEST_F(LunDescriptorsTest, OnWindows2003AnAdapterOnTheRootBusIsFoundWithoutPrefix)
{
    mbr(5, 32 * kMiB, 0x15, {}, std::string("scsiadapter=") + kAdapterRoot + "\nscsibus=0\nscsitarget=0\nscsilun=1\n");
    // Disk 5 was added after SetUp, so the manager needs one more rescan that really reaches the
    // host.
    manager_.passThrough = true;
    manager_.rescanDisks(true, true, false);
    manager_.passThrough = false;
    // Version 5.2 is Windows Server 2003. The same path, 0000:00:10.0 0 0 1, fails in the test
    // above, where no such version is set.
    std::ofstream(root_ + "/os_version.txt") << "Major=5\nMinor=2\n";
    LunDescriptor lun = desc(3, "0000:00:10.0 0 0 1");
    ASSERT_EQ(convertOnNewThread(lun, false), 0);
    EXPECT_EQ(lun.lunLocalId, std::string(kAdapterRoot) + ":0:0:1");
    std::string diskName;
    EXPECT_EQ(manager_.findDiskFromLunDesc(lun.lunLocalId, diskName), 0);
    EXPECT_EQ(diskName, "\\\\.\\PHYSICALDRIVE5");
}

TEST_F(LunDescriptorsTest, FormsThatNeedNoHelpAndMalformedOnes)
{
    // Types 0, 1 and 2 pass through untouched. Type 5 becomes type 1 with its spaces turned into
    // colons, and needs exactly four parts with numbers in the last three. A colon inside the name
    // is refused: X:Y 0 1 2 would otherwise turn into an address of five parts. Failures leave
    // type and text as they were.
    struct Case {
        int32_t type;
        const char* localId;
        int result;
        int32_t typeAfter;
        const char* localIdAfter;
        const char* warning;
    } cases[] = {
        {0, "", 0, 0, "", nullptr},
        {1, "a:0:1:2", 0, 1, "a:0:1:2", nullptr},
        {2, "x y", 0, 2, "x y", nullptr},
        {5, "X 0 1 2", 0, 1, "X:0:1:2", nullptr},
        {5, "X 0 1", -1, 5, "X 0 1", "convertLunDesc - invalid Hyper-V address X 0 1"},
        {5, "X  0 1 2", -1, 5, "X  0 1 2", "convertLunDesc - invalid Hyper-V address"},
        {5, "X 0 one 2", -1, 5, "X 0 one 2", "convertLunDesc - invalid Hyper-V address"},
        {5, "X:Y 0 1 2", -1, 5, "X:Y 0 1 2", "convertLunDesc - invalid Hyper-V address"},
        {3, "0000:00:15.0|00.0 0 1", -1, 3, "0000:00:15.0|00.0 0 1", "Invalid PCI format 0000:00:15.0|00.0 0 1"},
        {3, "0000:00:15.0|00.0 0 1 x", -1, 3, "0000:00:15.0|00.0 0 1 x", "Invalid PCI format"},
        {3, "0000:00:15|00.0 0 1 0", -1, 3, "0000:00:15|00.0 0 1 0", "parsePciLunDesc - invalid PCI lun desc"},
        {3, "0000:00:15.0|zz 0 1 0", -1, 3, "0000:00:15.0|zz 0 1 0", "parsePciLunDesc - invalid PCI lun desc"},
    };
    for (const auto& c : cases) {
        log_.emplace();
        LunDescriptor lun = desc(c.type, c.localId);
        EXPECT_EQ(convertOnNewThread(lun, false), c.result) << c.localId;
        EXPECT_EQ(lun.lunIdType, c.typeAfter) << c.localId;
        EXPECT_EQ(lun.lunLocalId, c.localIdAfter) << c.localId;
        if (c.warning) {
            EXPECT_TRUE(logged(c.warning)) << c.localId << "\n" << log_->text();
        }
        // A malformed path is not given up early: it runs through the same 50 attempts as a device
        // that is not there.
        if (c.type == 3) {
            EXPECT_EQ(count("pciBustoScsiHost for"), 50) << c.localId; // every attempt alike
        }
    }
    EXPECT_EQ(manager_.reenumerations.load(), 0); // a malformed path is rejected before any rescan
}

TEST_F(LunDescriptorsTest, OnlyTheFirstConversionOnAThreadRescansAtItsFirstAttempt)
{
    std::thread([&] {
        LunDescriptor first = desc(3, "0000:00:15.0|00.0 0 1 0");
        EXPECT_EQ(manager_.convertLunDesc(first, false), 0);
        // The first conversion rescans and sets the thread's mark; the second finds the mark and
        // leaves the count at 1.
        EXPECT_EQ(manager_.reenumerations.load(), 1);
        LunDescriptor second = desc(3, "0000:00:1c.0|15.0 0 2 0");
        EXPECT_EQ(manager_.convertLunDesc(second, false), 0);
        EXPECT_EQ(manager_.reenumerations.load(), 1);
        // Retries always re-enumerate: 49 after the first attempt.
        LunDescriptor missing = desc(3, "0000:00:17.0|00.0 0 1 0");
        EXPECT_EQ(manager_.convertLunDesc(missing, false), -1);
        // The mark spares the first attempt a rescan but not the 49 retries: 1 + 49 = 50.
        EXPECT_EQ(manager_.reenumerations.load(), 50);
    }).join();
    // A caller that asks to skip it never rescans at the first attempt, and leaves the thread's mark unset.
    std::thread([&] {
        LunDescriptor lun = desc(3, "0000:00:15.0|00.0 0 1 0");
        EXPECT_EQ(manager_.convertLunDesc(lun, true), 0);
        EXPECT_FALSE(OsdepVdsManager::rescanDoneOnThread());
        LunDescriptor hyperV = desc(5, "X 0 1 2");
        // A Hyper-V address sets the mark as well, though it causes no rescan: the count is still
        // 50 at the end.
        EXPECT_EQ(manager_.convertLunDesc(hyperV, false), 0);
        EXPECT_TRUE(OsdepVdsManager::rescanDoneOnThread());
    }).join();
    EXPECT_EQ(manager_.reenumerations.load(), 50);
}

TEST_F(LunDescriptorsTest, AQuitEndsTheConversionAtTheNextAttempt)
{
    job_hooks::setQuitCheck(quitFromCheck);
    // The check comes once per attempt, before the search: quitting at check 1 leaves no search in
    // the log, at check 4 it leaves three. The path has no bridge behind it, so the conversion
    // could not end early by succeeding.
    for (int quitAt : {1, 4}) {
        log_.emplace();
        gChecks = 0;
        gQuitAtCheck = quitAt;
        LunDescriptor lun = desc(3, "0000:00:17.0|00.0 0 1 0");
        EXPECT_EQ(convertOnNewThread(lun, false), -1);
        EXPECT_EQ(lun.lunIdType, 3);
        EXPECT_EQ(lun.lunLocalId, "0000:00:17.0|00.0 0 1 0");
        EXPECT_EQ(count("convertLunDesc - Searching scsi device"), quitAt - 1);
        EXPECT_TRUE(logged("convertLunDesc - Detected quit event, aborting convertLunDesc"));
        // A quit skips the closing message about exhausted retries, which tells the two kinds of
        // failure apart in the log.
        EXPECT_FALSE(logged("failed even after retries"));
    }
}

TEST_F(LunDescriptorsTest, FindDiskFromLunDescTakesTheFirstAddressThatHasADisk)
{
    // A local id may hold several addresses separated by spaces. The first one with a disk wins
    // and replaces the whole string, in the spelling that was asked for: B:0:0:1 finds the disk
    // recorded under b and stays in upper case. Without a match the string is left as it was, and
    // the result is 0x80004005, negative as an int.
    struct Case {
        std::string localId;
        int result;
        const char* disk;
        std::string localIdAfter;
    } cases[] = {
        {"A:0:0:1 B:0:0:1", 0, "\\\\.\\PHYSICALDRIVE4", "B:0:0:1"},
        {"b:0:0:1", 0, "\\\\.\\PHYSICALDRIVE4", "b:0:0:1"},
        {std::string(kAdapterA) + ":0:1:0 B:0:0:1", 0, "\\\\.\\PHYSICALDRIVE1", std::string(kAdapterA) + ":0:1:0"},
        {"A:0:0:1", static_cast<int>(0x80004005), "", "A:0:0:1"},
        // Empty addresses (leading, doubled or trailing spaces) are those of disks without a known adapter, the
        // boot disk among them: they match nothing.
        {"", static_cast<int>(0x80004005), "", ""},
        {" A:0:0:1  ", static_cast<int>(0x80004005), "", " A:0:0:1  "},
    };
    for (const auto& c : cases) {
        std::string localId = c.localId;
        std::string diskName;
        EXPECT_EQ(manager_.findDiskFromLunDesc(localId, diskName), c.result) << c.localId;
        EXPECT_EQ(diskName, c.disk) << c.localId;
        EXPECT_EQ(localId, c.localIdAfter) << c.localId;
    }
}

} // namespace
