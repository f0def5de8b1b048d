/*
 * Brings simulated disks online and offline through OsdepVdsManager and checks the outcome from
 * several sides. A test writes a disk image with a side record, calls the manager, then compares
 * the return code, the captured log, the record read back from its file and the manager's cached
 * disk. Failing system calls are produced by faults armed by call name, which live outside the
 * fixture and so have to be cleared after each test. The remaining tests cover the refresh of a
 * single cached disk and the spread of random disk signatures.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <fstream>
#include <set>

namespace {

class DiskOnlineTest : public disk_testing::SimHostTest {
protected:
    void TearDown() override
    {
        // A fault left armed would reach the next test, so faults are dropped before the base
        // class takes the host down.
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    // Reads the file afresh, so a check sees what was really written and not what the manager has
    // cached. A missing file gives an empty string, in which has() finds no line.
    std::string record(uint32_t n)
    {
        std::ifstream in(root_ + "/disks/" + std::to_string(n) + ".conf");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }
};

TEST_F(DiskOnlineTest, Win32WayChangesBothAttributesAndRefreshesTheRecord)
{
    // A request counts as already met only when both attributes fit: online with read-write, or
    // offline with read-only. The first and the last case have the online flag right and the other
    // one wrong, and a change is still expected.
    struct Case {
        const char* what;
        std::string state; // side record
        bool online;       // the request
        const char* line;  // what the log says
        bool onlineAfter;
        bool readOnlyAfter;
    } cases[] = {
        {"online but read-only, brought online", "online=true\nreadonly=true\n", true,
         "onlineDisk - Succeeded for \\\\.\\PHYSICALDRIVE0, changed from read-only online to read-write online", true,
         false},
        {"offline, brought online", "online=false\nreadonly=true\n", true,
         "changed from read-only offline to read-write online", true, false},
        {"already online", "online=true\nreadonly=false\n", true,
         "onlineDisk - Disk \\\\.\\PHYSICALDRIVE0 is already online", true, false},
        {"online, taken offline", "online=true\nreadonly=false\n", false,
         "offlineDisk - Succeeded for \\\\.\\PHYSICALDRIVE0, changed from read-write online to read-only offline",
         false, true},
        {"already offline", "online=false\nreadonly=true\n", false,
         "offlineDisk - Disk \\\\.\\PHYSICALDRIVE0 is already offline", false, true},
        {"offline but writable, taken offline", "online=false\nreadonly=false\n", false,
         "changed from read-write offline to read-only offline", false, true},
    };
    for (const auto& c : cases) {
        // A fresh capture keeps a line logged by an earlier case from satisfying this one.
        log_.emplace();
        mbr(0, 32 * kMiB, 1, {}, c.state);
        OsdepVdsManager manager;
        // The cache is filled before the change, so the cached() check below can pass only if the
        // manager also refreshed its entry afterwards.
        manager.rescanDisks(true, true, true);
        int result = c.online ? manager.onlineDisk("\\\\.\\PHYSICALDRIVE0", false)
                              : manager.offlineDisk("\\\\.\\PHYSICALDRIVE0", false);
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what << "\n" << log_->text();
        std::string after = record(0);
        EXPECT_TRUE(has(after, c.onlineAfter ? "online=true" : "online=false")) << c.what;
        EXPECT_TRUE(has(after, c.readOnlyAfter ? "readonly=true" : "readonly=false")) << c.what;
        // Status 1 goes with online and writable, 4 with the offline, read-only end state.
        EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE0")->getStatus(), c.onlineAfter && !c.readOnlyAfter ? 1 : 4)
            << c.what;
        EXPECT_EQ(manager.isDiskOnline("\\\\.\\PHYSICALDRIVE0"), c.onlineAfter && !c.readOnlyAfter) << c.what;
    }
}

TEST_F(DiskOnlineTest, AFailedAttributeQueryCountsAsOnline)
{
    mbr(0, 32 * kMiB, 1, {}, "online=false\n");
    OsdepVdsManager manager;
    // The fault has to outlast several calls. onlineDisk takes the unknown state for online and
    // leaves the record alone, while offlineDisk goes ahead and writes it; its log line then has a
    // bracketed text where the old state would be.
    platform::setFault("IOCTL_DISK_GET_DISK_ATTRIBUTES", 5);
    EXPECT_EQ(manager.onlineDisk("\\\\.\\PHYSICALDRIVE0", false), 0);
    EXPECT_TRUE(logged("onlineDisk - Disk \\\\.\\PHYSICALDRIVE0 is already online"));
    EXPECT_TRUE(has(record(0), "online=false")); // nothing was changed
    EXPECT_EQ(manager.offlineDisk("\\\\.\\PHYSICALDRIVE0", false), 0);
    EXPECT_TRUE(logged("offlineDisk - Succeeded for \\\\.\\PHYSICALDRIVE0, changed from <"));
    EXPECT_TRUE(has(record(0), "readonly=true"));
    EXPECT_FALSE(manager.isDiskOnlineWin32("\\\\.\\PHYSICALDRIVE0", platform::INVALID_HANDLE_VALUE));
}

TEST_F(DiskOnlineTest, AnUnopenableDiskIsRetriedForTenSecondsOnTheClock)
{
    OsdepVdsManager manager;
    int result = manager.onlineDisk("\\\\.\\PHYSICALDRIVE9", false);
    EXPECT_EQ(result, static_cast<int>(0x80070002)); // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
    EXPECT_TRUE(logged("onlineDisk - CreateFile failed for disk \\\\.\\PHYSICALDRIVE9: "));
    // The clock records the pauses asked for, so the retry schedule is checked from that list and
    // not from elapsed time.
    auto sleeps = clock_.sleeps();
    ASSERT_FALSE(sleeps.empty());
    for (auto pause : sleeps)
        EXPECT_EQ(pause, std::chrono::milliseconds(250));
    EXPECT_EQ(sleeps.size(), 40u); // ten seconds of 250-ms pauses
    // offlineDisk answers the same missing disk with a plain -1, not an HRESULT, so the two
    // results can't be compared with each other.
    EXPECT_EQ(manager.offlineDisk("\\\\.\\PHYSICALDRIVE9", false), -1);

    // A disk that becomes openable during the retries is changed.
    mbr(0, 32 * kMiB, 1, {}, "online=false\n");
    platform::clearFaults(); // uses count from here
    // The third argument picks which use of the call fails. The first two opens meet 32, a sharing
    // violation, and a later one can get through well within the retry limit.
    platform::setFault("CreateFile", 32, 1);
    platform::setFault("CreateFile", 32, 2);
    EXPECT_EQ(manager.onlineDisk("\\\\.\\PHYSICALDRIVE0", false), 0);
    EXPECT_TRUE(has(record(0), "online=true"));
}

TEST_F(DiskOnlineTest, RefreshDiskOfAnUncachedNameChangesNothing)
{
    OsdepVdsManager manager;
    // Nothing has been scanned yet, so the name is not in the cache and the answer is E_FAIL.
    EXPECT_EQ(manager.refreshDisk("\\\\.\\PHYSICALDRIVE0", false), static_cast<int>(0x80004005));
    mbr(0, 32 * kMiB, 1, {});
    manager.rescanDisks(true, true, true);
    // The image is rewritten after the scan with another signature and a partition flagged true,
    // so these values can reach the cache only through refreshDisk.
    platform::testing::writeMbrDisk(root_, 0, 32 * kMiB, 0xFEEDu, {{0x07, 2048, 2048, true}});
    EXPECT_EQ(manager.refreshDisk("\\\\.\\PHYSICALDRIVE0", false), 0);
    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE0")->getMbrSignature(), 0xFEEDu);
    EXPECT_TRUE(cached(manager, "\\\\.\\PHYSICALDRIVE0")->getBootable());
}

TEST_F(DiskOnlineTest, RandomSignaturesNeverRepeatASeed)
{
    // The set drops repeats: of 1000 draws at least 991 must differ, which tolerates nine chance
    // collisions. A generator reseeded from a coarse clock on each call would fall far below that.
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; ++i)
        seen.insert(OsdepVdsManager::randomDiskSignature());
    EXPECT_GT(seen.size(), 990u);
}

} // namespace
