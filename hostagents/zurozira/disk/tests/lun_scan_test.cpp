/*
 * Runs the LUN scans of OsdepVdsManager against simulated disks and checks the return code, the
 * disk or volume name handed back, the skip flag, the log and the number of bus rescans. A test
 * writes disk records first, then calls scanLun or scanMappedLun on a thread of its own, because a
 * scan leaves a mark on its thread that changes the next one. Disk 9 is the measuring device: its
 * record holds a countdown from which rescansRun() works out how many rescans took place. Time
 * limits are measured on the fixture's clock. The quit hook, its counters, the configuration
 * directory and the faults are shared by the whole process, so TearDown puts them back after each
 * test.
 */
#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace {

const char* const kLunScanDisk1 = "\\\\.\\PHYSICALDRIVE1";

std::atomic<int> quitChecks{0};
std::atomic<int> quitFrom{0}; // the check from which on the job has quit; 0: never

// The left side of the && is tested first, so checks are counted only while quitFrom is above 0.
// With quitFrom at 3, checks 1 and 2 answer false, and check 3 and later ones answer true.
bool quitAfterChecks() { return quitFrom > 0 && ++quitChecks >= quitFrom; }

// The per-thread rescan mark never clears: every scan of a test that depends on it runs on a thread of its own (with
// COM, as the job threads have it).
void onFreshThread(const std::function<void()>& work)
{
    // Capturing work by reference is fine only because the join below keeps the caller's object
    // alive until the thread has ended.
    std::thread thread([&work] {
        platform::coInitializeEx(0);
        work();
        platform::coUninitialize();
    });
    thread.join();
}

class LunScanTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        // A disk that never arrives counts every bus rescan that really ran.
        mbr(9, 8 * kMiB, 9, {}, "page83=60aa0009\npresent=false\npendingrescans=1000\n");
    }
    void TearDown() override
    {
        // Hook, counters, configuration directory and faults live outside the fixture object; left
        // set, they would change the scans of whichever test runs next.
        job_hooks::setQuitCheck(nullptr);
        quitFrom = 0;
        quitChecks = 0;
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    void config(const std::string& lines)
    {
        // The folder is the simulated C:\cfg. The unnamed ofstream is closed at the end of its
        // statement, so the file is complete on disk before the configuration is pointed at it.
        std::filesystem::create_directories(root_ + "/drives/C/cfg");
        std::ofstream(root_ + "/drives/C/cfg/connector.conf") << lines;
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
    }
    // Relies on each bus rescan lowering the stored count of disk 9 by one: with 995 left, 5
    // rescans have run. The 1000 here has to stay equal to the pendingrescans value written in
    // SetUp.
    uint32_t rescansRun()
    {
        platform::SimDiskRecord record;
        EXPECT_TRUE(platform::readSimDiskRecord(9, record));
        return 1000 - record.pendingRescans;
    }
    // Disk 1: an appliance LUN with one NTFS-typed partition at 1 MiB.
    void lun(const std::string& record = "")
    {
        // The partition takes 16384 sectors of 512 bytes, which is 8 MiB. The caller's record
        // lines are appended last, so each of them needs its own line end.
        mbr(1, 64 * kMiB, 0x1111, {{0x07, 2048, 16384}}, "page83=60aa0001\nscsiadapter=a\nscsitarget=3\n" + record);
    }
    // Gives the path of the first volume listed for the disk, so it is exact only for disks with a
    // single volume. "none" can't be mistaken for a volume path.
    std::string volumeOf(uint32_t disk)
    {
        for (const auto& volume : platform::listSimVolumes())
            if (volume.disk == disk)
                return platform::toUtf8(volume.guidPath);
        return "none";
    }
    // The id is in upper case while the disk records spell page83 in lower case, so a hit by
    // identifier also shows that letter case does not matter.
    static LunDescriptor byId(const std::string& id = "60AA0001")
    {
        LunDescriptor descriptor;
        descriptor.lunId = id;
        descriptor.lunIdType = 0;
        return descriptor;
    }
    // The id "x" belongs to no disk, so a hit can only come from the address. In "A:0:4:0" the A
    // meets scsiadapter=a and the 4 meets scsitarget=4.
    static LunDescriptor byAddress(const std::string& address)
    {
        LunDescriptor descriptor;
        descriptor.lunId = "x";
        descriptor.lunLocalId = address;
        descriptor.lunIdType = 1;
        return descriptor;
    }
    // The descriptor is taken by value, so rows of a const table can be passed and nothing the
    // scan does to it reaches the caller.
    int scan(OsdepVdsManager& manager, LunDescriptor lun, std::string& name, bool& skip,
             const PartitionRequest* partition, bool online, int32_t retries = 50)
    {
        return manager.scanLun(lun, name, skip, nullptr, nullptr, partition, online, true, retries);
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with a manager
    // that has not cached any disk.
    OsdepVdsManager manager_;
};

TEST_F(LunScanTest, AnUnsupportedTypeFailsSilentlyWithoutARescan)
{
    lun();
    onFreshThread([&] {
        LunDescriptor descriptor = byId();
        descriptor.lunIdType = 2;
        // The old value is there to show that the scan empties the name even when it fails at
        // once.
        std::string name = "old";
        bool skip = false;
        // Starts a new log capture, so the empty text expected below covers the scan alone.
        log_.emplace();
        EXPECT_EQ(manager_.scanLun(descriptor, name, skip, nullptr, nullptr, nullptr, true, true, 50), -1);
        EXPECT_EQ(name, "");
        EXPECT_EQ(log_->text(), "");
        EXPECT_EQ(rescansRun(), 0u);
    });
}

TEST_F(LunScanTest, TheSkipRescanFlagAndTheThreadsRescanMark)
{
    lun();
    // Flag set, disk cached: found in attempt 0 without a rescan, and the flag stays.
    manager_.rescanDisks(true, true, false);
    // Taken after the manager's own rescan, so that only rescans caused by the scans below count
    // as a difference.
    const uint32_t before = rescansRun();
    onFreshThread([&] {
        bool skip = true;
        std::string name;
        EXPECT_EQ(scan(manager_, byId(), name, skip, nullptr, true), 0) << log_->text();
        EXPECT_EQ(name, kLunScanDisk1);
        EXPECT_TRUE(skip);
        EXPECT_EQ(rescansRun(), before);
    });

    // Flag set, disk not cached yet: attempt 1 rescans and clears the flag.
    onFreshThread([&] {
        // A manager of its own has an empty cache; manager_ already knows disk 1 and would find it
        // without a rescan.
        OsdepVdsManager fresh;
        bool skip = true;
        std::string name;
        EXPECT_EQ(scan(fresh, byId(), name, skip, nullptr, true), 0) << log_->text();
        EXPECT_EQ(name, kLunScanDisk1);
        EXPECT_FALSE(skip);
        EXPECT_GT(rescansRun(), before);
    });

    // Flag clear: the first scan of a thread rescans; the second one finds the flag set at entry and looks first.
    onFreshThread([&] {
        OsdepVdsManager fresh;
        // Fills the cache beforehand, so a missing disk cannot be the cause of the rescan expected
        // below. This call does not set the thread's mark either: the scan after it still rescans.
        fresh.rescanDisks(true, true, false);
        bool skip = false;
        std::string name;
        uint32_t at = rescansRun();
        clock_.advance(std::chrono::seconds(5));
        EXPECT_EQ(scan(fresh, byId(), name, skip, nullptr, true), 0);
        EXPECT_FALSE(skip);
        EXPECT_EQ(rescansRun(), at + 1);
        at = rescansRun();
        clock_.advance(std::chrono::seconds(5));
        // The flag goes in as false, as checked after the first scan, so the true seen afterwards
        // was set by this scan on account of the thread's mark.
        EXPECT_EQ(scan(fresh, byId(), name, skip, nullptr, true), 0);
        EXPECT_TRUE(skip);
        EXPECT_EQ(rescansRun(), at);
    });
}

TEST_F(LunScanTest, LookupsByIdentifierAndByAddressAndWhatTheNameHolds)
{
    // The first partition covers sectors 2048 to 6143 and is the reserved one, without a volume.
    // The second covers 8192 to 24575, that is 16384 sectors, starting at 4 MiB and 8 MiB long.
    gpt(2, 64 * kMiB, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
        {{"e3c9e316-0b5c-4db8-817d-f92df00215ae", 2048, 6143}, {platform::testing::kBasicDataGuid, 8192, 24575}},
        "page83=60aa0002\nscsiadapter=a\nscsitarget=4\n");
    lun();
    // Start 0 and length 0 ask for whichever partition has a volume.
    const PartitionRequest any{0, 0};
    const PartitionRequest second{PartitionObject::startKeyOf(8192 * 512), 16384 * 512};
    // Sector 4096 lies inside the reserved partition but no partition starts there, so this
    // request can never be met.
    const PartitionRequest absent{PartitionObject::startKeyOf(4096 * 512), 16384 * 512};
    // Keeps the search for the absent partition down to 3 seconds; it has to be in place before
    // the first scan.
    config("DiskScanTimeout = 3\n");
    struct Case {
        const char* what;
        LunDescriptor lun;
        const PartitionRequest* partition;
        bool online;
        int result;
        std::string name;
    } cases[] = {
        {"disk by identifier", byId("60AA0002"), nullptr, true, 0, "\\\\.\\PHYSICALDRIVE2"},
        {"disk by address", byAddress("A:0:4:0"), nullptr, true, 0, "\\\\.\\PHYSICALDRIVE2"},
        {"any partition: the first with a volume (not the reserved one)", byId("60AA0002"), &any, true, 0, volumeOf(2)},
        {"the partition by start key and length", byAddress("a:0:4:0"), &second, true, 0, volumeOf(2)},
        {"not brought online: the disk, even with a partition", byId("60AA0002"), &second, false, 0,
         "\\\\.\\PHYSICALDRIVE2"},
        {"no such partition", byId("60AA0002"), &absent, true, -1, ""},
    };
    for (const Case& c : cases) {
        // One thread per case, so no case inherits the rescan mark of the one before. The manager
        // and its cache are shared by all cases.
        onFreshThread([&] {
            bool skip = false;
            std::string name = "old";
            EXPECT_EQ(scan(manager_, c.lun, name, skip, c.partition, c.online), c.result) << c.what;
            EXPECT_EQ(name, c.name) << c.what;
        });
    }
    EXPECT_TRUE(logged("scanLun - for partition of lunid 60AA0002 failed even after retries: E_FAIL"));
}

TEST_F(LunScanTest, ALunThatArrivesLateIsFoundOnTheClock)
{
    // The disk shows after 5 bus rescans, its volume after 3 volume enumerations more.
    lun("present=false\npendingrescans=5\npendingvolumescans=3\n");
    onFreshThread([&] {
        bool skip = false;
        std::string name;
        PartitionRequest any;
        EXPECT_EQ(scan(manager_, byId(), name, skip, &any, true), 0) << log_->text();
        EXPECT_EQ(name, volumeOf(1));
        // volumeOf() answers "none" when the disk has no volume, so this makes sure that the
        // comparison above was made with a real path.
        EXPECT_NE(name, "none");
    });
    EXPECT_TRUE(logged("scanLun - found the Volume " + volumeOf(1)));
    // Shows that the volume search failed at least once before it succeeded, so the late volume
    // was waited for and not found at the first look.
    EXPECT_TRUE(logged("scanLun - getVolumeFromPartitionInfo failed for lunid 60AA0001: E_FAIL"));
}

TEST_F(LunScanTest, PastTheBudgetTheScanFails)
{
    lun("present=false\npendingrescans=1000\npendingvolumescans=1000\n");
    onFreshThread([&] {
        bool skip = false;
        std::string name = "old";
        const auto start = clock_.now();
        // Four retries of 3 seconds make 12 seconds, the lower limit below; the upper limit of 13
        // leaves one second for the final attempt.
        EXPECT_EQ(scan(manager_, byId(), name, skip, nullptr, true, 4), -1);
        EXPECT_EQ(name, "");
        // 3 seconds per retry, then one attempt more.
        EXPECT_LE(clock_.now() - start, std::chrono::seconds(13));
        EXPECT_GE(clock_.now() - start, std::chrono::seconds(12));
    });
    EXPECT_TRUE(logged("scanLun - for lunid 60AA0001 failed even after retries: E_FAIL"));

    // The disk is there, its volume never comes: the partition search ends after DiskScanTimeout seconds.
    platform::testing::writeSideRecord(root_, 1, "page83=60aa0001\npendingvolumescans=1000\n");
    // The rewritten record no longer says present=false, so the disk itself is found and only its
    // volume is missing. The time now comes from this setting: the 50 retries passed by default
    // would take about 150 seconds at 3 seconds each, while the scan has to end within 10.
    config("DiskScanTimeout = 7\n");
    onFreshThread([&] {
        bool skip = false;
        std::string name = "old";
        PartitionRequest any;
        const auto start = clock_.now();
        EXPECT_EQ(scan(manager_, byId(), name, skip, &any, true), -1);
        EXPECT_EQ(name, "");
        EXPECT_LE(clock_.now() - start, std::chrono::seconds(10));
    });
    EXPECT_TRUE(logged("scanLun - Searching partition of lun 60AA0001, retrying for 7 more seconds"));
    EXPECT_TRUE(logged("scanLun - for partition of lunid 60AA0001 failed even after retries: E_FAIL"));
}

TEST_F(LunScanTest, VdsModeCountsAttemptsAndMergesForeignDisks)
{
    // A dynamic disk brings VDS in; disk 3 sits in another host's pack.
    mbr(2, 32 * kMiB, 0x22, {{0x42, 2048, 4096}}, "page83=60aa0002\n");
    mbr(3, 32 * kMiB, 0x33, {{0x42, 2048, 4096}}, "page83=60aa0003\nforeignpack=other\n");
    manager_.rescanDisks(true, true, true);
    // Without VDS the scan would count time and not attempts, and the rest of the test would mean
    // nothing, so it stops here.
    ASSERT_TRUE(manager_.isVdsInUse());

    onFreshThread([&] {
        bool skip = false;
        std::string name = "old";
        log_.emplace();
        const uint32_t before = rescansRun();
        // With VDS in use the last argument is a number of attempts. Zero attempts means failure
        // before anything is searched: no rescan and no search message, only the final one.
        EXPECT_EQ(scan(manager_, byId("60AA0003"), name, skip, nullptr, true, 0), -1);
        EXPECT_EQ(rescansRun(), before);
        EXPECT_FALSE(logged("Searching scsi device"));
        EXPECT_TRUE(logged("scanLun - for lunid 60AA0003 failed even after retries: E_FAIL"));

        // Merged in one attempt, found again in the next one.
        EXPECT_EQ(scan(manager_, byId("60AA0003"), name, skip, nullptr, true, 5), 0) << log_->text();
        EXPECT_EQ(name, "\\\\.\\PHYSICALDRIVE3");
        EXPECT_TRUE(logged("retries 1"));
        // The name now holds disk 3, so this asks whether the merge really took the disk out of
        // the other host's pack.
        EXPECT_FALSE(manager_.isForeignDisk(name));
    });

    mbr(4, 32 * kMiB, 0x44, {{0x42, 2048, 4096}}, "page83=60aa0004\nforeignpack=third\n");
    // Makes the merge itself fail. Such a failure ends the scan at once and does not use up the 5
    // attempts, which is why the message about retries must be absent.
    platform::setFault("MigrateDisks", 0x80042413);
    // The first half of the test has logged "failed even after retries" for disk 3; without a new
    // capture the check for its absence would fail.
    log_.emplace();
    onFreshThread([&] {
        bool skip = false;
        std::string name;
        EXPECT_EQ(scan(manager_, byId("60AA0004"), name, skip, nullptr, true, 5), -1);
        EXPECT_FALSE(logged("failed even after retries")) << log_->text();
        EXPECT_TRUE(logged("scanLun - mergeForeignDisk \\\\.\\PHYSICALDRIVE4 failed: "));
    });
}

TEST_F(LunScanTest, AQuitEndsEachLoop)
{
    // The volume stays away for 1000 enumerations, which keeps the partition search going long
    // enough to reach its quit check.
    lun("pendingvolumescans=1000\n");
    struct Case {
        const char* what;
        int quitFromCheck;
        bool mapped;
        // The number is the check that first answers true. At 1 the disk search is stopped right
        // away; at 3 two checks pass, the disk is found, and the quit falls into the partition
        // search.
        const char* message;
    } cases[] = {
        {"disk search", 1, false, "scanLun - Detected quit event, aborting scanLun"},
        {"partition search", 3, false, "scanLun - Detected quit event, aborting scanLun"},
        {"mapped disk search", 1, true, "scanMappedLun - Detected quit event, aborting scanMappedLun"},
    };
    job_hooks::setQuitCheck(quitAfterChecks);
    for (const Case& c : cases) {
        log_.emplace();
        // Set back for each case, because the count is compared with that case's own number
        // afterwards.
        quitChecks = 0;
        quitFrom = c.quitFromCheck;
        onFreshThread([&] {
            std::string name;
            bool skip = false;
            PartitionRequest any;
            LunDescriptor descriptor = byId();
            int result =
                c.mapped ? manager_.scanMappedLun(descriptor, name) : scan(manager_, byId(), name, skip, &any, true);
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_EQ(name, "") << c.what;
        });
        EXPECT_TRUE(logged(c.message)) << c.what << log_->text();
        // Equality shows that the scan returns on the first true answer and does not ask again on
        // its way out.
        EXPECT_EQ(quitChecks, c.quitFromCheck) << c.what;
    }
}

TEST_F(LunScanTest, MappedLunsAreBroughtOnline)
{
    lun("online=false\nreadonly=true\n");
    onFreshThread([&] {
        std::string name;
        LunDescriptor descriptor = byAddress("A:0:3:0");
        EXPECT_EQ(manager_.scanMappedLun(descriptor, name), 0) << log_->text();
        EXPECT_EQ(name, kLunScanDisk1);
        // The status is read from the manager's cache, which must follow the change; the disk's
        // own record is checked at the end of the test.
        EXPECT_EQ(cached(manager_, kLunScanDisk1)->getStatus(), 1);

        // Unlike scanLun, which rejects an unsupported type silently, scanMappedLun logs the LUN
        // id and the type.
        descriptor.lunIdType = 7;
        EXPECT_EQ(manager_.scanMappedLun(descriptor, name), -1);
        EXPECT_TRUE(logged("scanMappedLun: lunIdTypeSupported failed for x 7"));
    });
    platform::SimDiskRecord record;
    ASSERT_TRUE(platform::readSimDiskRecord(1, record));
    EXPECT_TRUE(record.online);
}

} // namespace
