/*
 * Checks how leftover device nodes are counted and removed, and when the background pass does so.
 * StaleDeviceCleanup turns the StaleCheckType setting into a mode, CleanStaleStorageKeys walks the
 * simulated device tree in that mode, and staleDevicePass runs the installed work when its
 * interval has elapsed on the test clock. The tree is the text file nodes.conf, which tests extend
 * with phantom nodes and read back afterwards. What was done is read from that file and from
 * counted log lines, which add up until log_ is replaced.
 */
#include "hostagents/zurozira/disk/stale_device_cleanup.h"

#include "hostagents/platform/device_installation.h"
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/disk/stale_device_thread.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// In nodes.conf each line pairs a device class like these with an instance id, separated by a
// blank.
constexpr const char* kDiskClass = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kVolumeClass = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr const char* kSnapshotClass = "{533C5B84-EC70-11D2-9505-00C04F79DEAF}";
constexpr const char* kForeignDisk = "SCSI\\DISK&VEN_OTHER&PROD_ARRAY\\5&1&0&1";
constexpr const char* kSnapshot = "STORAGE\\VOLUMESNAPSHOT\\HARDDISKVOLUMESNAPSHOT7";
// Has to equal the id the simulation builds for disk 2 from its side record: the blank in the
// product I-LUN 7 becomes an underscore, and the last number is the disk's.
constexpr const char* kApplianceDisk = "SCSI\\DISK&VEN_SCST_BIO&PROD_I-LUN_7\\1&0&0&2";

class StaleDeviceCleanupTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        std::filesystem::create_directories(root_ + "/drives/C/cfg");
        // An output stream does not create directories, so this one has to exist before phantoms
        // writes its file.
        std::filesystem::create_directories(root_ + "/devnodes");
        config("");
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
        // A live disk with a volume: its nodes are present and never stale.
        mbr(0, 32 * kMiB, 1, {{0x07, 2048, 4096}});
    }
    void TearDown() override
    {
        // The work that installStaleDeviceCleanup sets up is not part of the fixture object, so it
        // is replaced by an empty one to keep it out of later tests.
        setStaleDeviceWork({});
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    void config(const std::string& text) { std::ofstream(root_ + "/drives/C/cfg/connector.conf") << text; }
    // Phantom nodes a fixture adds to the device tree.
    void phantoms(const std::vector<std::pair<const char*, const char*>>& nodes)
    {
        // Appending keeps the nodes that earlier walks have already listed in the file.
        std::ofstream out(root_ + "/devnodes/nodes.conf", std::ios::app);
        for (const auto& [deviceClass, id] : nodes)
            out << deviceClass << " " << id << "\n";
    }
    // An appliance disk that was presented (its nodes are listed) and then taken away.
    void vanishedApplianceDisk()
    {
        mbr(2, 32 * kMiB, 2, {{0x07, 2048, 4096}}, "vendor=SCST_BIO\nproduct=I-LUN 7\n");
        // Listing the devices while the disk is still present records its nodes in nodes.conf.
        // Without this step there would be no stale node left once the disk is gone.
        listNodes();
        platform::testing::writeSideRecord(root_, 2, "vendor=SCST_BIO\nproduct=I-LUN 7\npresent=false\n");
    }
    std::string nodesFile()
    {
        std::ifstream in(root_ + "/devnodes/nodes.conf");
        std::stringstream text;
        // If the file does not exist yet, the result is an empty string and not an error.
        text << in.rdbuf();
        return text.str();
    }
    void listNodes()
    {
        // Only the side effect on nodes.conf is wanted, so the returned set is released at once.
        platform::HDEVINFO set = platform::setupDiGetClassDevsW(platform::kDiskDriveClass, nullptr, nullptr, 0);
        ASSERT_NE(set, nullptr);
        platform::setupDiDestroyDeviceInfoList(set);
    }
    // This is a plain text search, so part of an id such as {0000-GONE} is enough.
    bool hasNode(const std::string& id) { return nodesFile().find(id) != std::string::npos; }
    size_t count(const std::string& text)
    {
        size_t n = 0;
        // Counts every match since log_ was last replaced, not just those of the latest call;
        // several expectations below therefore rise from step to step.
        std::string log = log_->text();
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(StaleDeviceCleanupTest, TheModeComesFromStaleCheckType)
{
    struct Case {
        const char* config;
        int mode;
    } cases[] = {
        {"", 3},
        {"StaleCheckType = summary\n", 0},
        {"StaleCheckType = Detail\n", 1},
        {"StaleCheckType = clean\n", 2},
        {"StaleCheckType = cleanifjov\n", 3},
        {"StaleCheckType = CLEANALL\n", 4},
        {"StaleCheckType = sweep\n", 0},
    };
    for (const Case& c : cases) {
        config(c.config);
        // An empty configuration gives mode 3, letter case does not matter, and an unknown word
        // falls back to mode 0, which only counts.
        EXPECT_EQ(StaleDeviceCleanup(), c.mode) << c.config;
    }
    // One line over all seven rows shows that neither the valid words nor the missing setting are
    // reported as invalid.
    EXPECT_EQ(count("StaleDeviceCleanup: Invalid value for StaleCheckType: sweep\n"), 1u);
}

TEST_F(StaleDeviceCleanupTest, OnlyAStaleApplianceDiskLetsCleanIfJovRemove)
{
    // Nothing stale.
    CleanStaleStorageKeys(3);
    EXPECT_EQ(count("CleanStaleStorageKeys: No stale storage devices were found"), 1u);

    // Foreign disks and a snapshot only: counted, nothing removed.
    phantoms({{kDiskClass, kForeignDisk}, {kSnapshotClass, kSnapshot}});
    // The first walk has already listed the live disk's nodes, so an equal file afterwards means
    // that nothing was added or removed.
    std::string before = nodesFile();
    CleanStaleStorageKeys(3);
    EXPECT_EQ(count("CleanStaleStorageKeys: 2 stale storage devices could be removed, but no stale Jov devices were "
                    "found"),
              1u);
    EXPECT_EQ(nodesFile(), before);

    // With a vanished appliance disk the walk is done again in mode 2: the appliance disk, its volume and the
    // snapshot go; the foreign disk stays and is named; the live disk is untouched.
    vanishedApplianceDisk();
    ASSERT_TRUE(hasNode(kApplianceDisk));
    CleanStaleStorageKeys(3);
    EXPECT_EQ(
        count(std::string("CleanStaleStorageKeys: ") + kForeignDisk + " is currently stale but may not be leaked"), 1u);
    EXPECT_EQ(count(std::string("CleanStaleStorageKeys: Removed ") + kApplianceDisk), 1u);
    EXPECT_EQ(count("CleanStaleStorageKeys: Removed STORAGE\\VOLUME\\{"), 1u);
    // Four nodes are stale by now: the foreign disk, the snapshot, the appliance disk and its
    // volume. The last three are removed and the foreign disk is the one left.
    EXPECT_EQ(count("CleanStaleStorageKeys: Successfully removed 3 stale storage devices and did not remove 1"), 1u);
    EXPECT_FALSE(hasNode(kApplianceDisk));
    EXPECT_FALSE(hasNode(kSnapshot));
    EXPECT_TRUE(hasNode(kForeignDisk));
    EXPECT_TRUE(hasNode("SCSI\\DISK&VEN_ZUROZIRA&PROD_SIMDISK\\1&0&0&0"));
}

TEST_F(StaleDeviceCleanupTest, CountingModesAndCleanAll)
{
    phantoms({{kDiskClass, kForeignDisk}, {kVolumeClass, "STORAGE\\VOLUME\\{0000-GONE}"}, {kSnapshotClass, kSnapshot}});
    CleanStaleStorageKeys(0);
    EXPECT_EQ(count("CleanStaleStorageKeys: 3 stale storage devices could be removed"), 1u);
    std::string before = nodesFile(); // the live disk's nodes added
    CleanStaleStorageKeys(1);
    EXPECT_EQ(count(std::string("CleanStaleStorageKeys: ") + kSnapshot + " can be removed"), 1u);
    // The count is 2 because the line from mode 0 is still in the log. Mode 1 reports the same
    // total and also names the nodes.
    EXPECT_EQ(count("CleanStaleStorageKeys: 3 stale storage devices could be removed"), 2u);
    CleanStaleStorageKeys(7); // no mode: no walk result, no report
    EXPECT_EQ(nodesFile(), before);

    // Mode 4 removes every kind; a removal that fails is logged and counted among those left.
    platform::setFault("SetupDiCallClassInstaller", 5, 2);
    CleanStaleStorageKeys(4);
    EXPECT_EQ(count("CleanStaleStorageKeys: Failed to remove STORAGE\\VOLUME\\{0000-GONE}: "), 1u);
    // Of the three phantoms the fault hits only the removal of the volume, so two are reported as
    // removed. Unlike mode 3, mode 4 also takes the foreign disk.
    EXPECT_EQ(count("CleanStaleStorageKeys: Successfully removed 2 stale storage devices"), 1u);
    EXPECT_FALSE(hasNode(kForeignDisk));
    EXPECT_TRUE(hasNode("{0000-GONE}"));
}

TEST_F(StaleDeviceCleanupTest, TheThreadCleansAtStartAndThenEveryIntervalOnTheClock)
{
    // Has to come before the first pass, since it installs the cleanup that staleDevicePass runs.
    installStaleDeviceCleanup();
    struct Case {
        const char* config;
        std::vector<std::chrono::minutes> passes; // clock advance before each pass after the first
        size_t cleanups;
        size_t errorLines;
    } cases[] = {
        // Defaults: at start, not 5 minutes later, again on the first pass after 24 hours.
        {"", {5min, 24h - 5min, 5min}, 2, 0},
        {"StaleCheckInterval = 0\n", {5min, 5min, 5min}, 4, 0},
        {"StaleCheckInterval = 2\n", {1h, 1h, 5min}, 2, 0},
        {"StaleCheckInterval = soon\n", {5min, 24h - 5min, 5min}, 2, 4},
    };
    for (const Case& c : cases) {
        config(c.config);
        log_.emplace();
        // The caller keeps the time of the last cleanup between passes. Starting from 0 makes the
        // first pass of each row clean at once.
        long long last = 0;
        ASSERT_TRUE(staleDevicePass(last)) << c.config;
        for (auto advance : c.passes) {
            clock_.advance(advance);
            staleDevicePass(last);
        }
        // With an interval of 2 the passes fall at 0, 1 h, 2 h and 2 h 5 min, and those at 0 and 2
        // h clean. With 0 all four do.
        EXPECT_EQ(count("CleanStaleStorageKeys: No stale storage devices were found"), c.cleanups) << c.config;
        // An unreadable interval is reported on each of the four passes, including those that do
        // not clean, and 24 hours are used instead.
        EXPECT_EQ(count("staleDeviceThread - StaleCheckInterval soon is not a whole number of hours; using 24"),
                  c.errorLines)
            << c.config;
    }

    // A type that names no mode is reported on every pass and removes nothing.
    config("StaleCheckType = sweep\nStaleCheckInterval = 0\n");
    vanishedApplianceDisk();
    log_.emplace();
    long long last = 0;
    for (int pass = 0; pass < 3; ++pass) {
        clock_.advance(5min);
        staleDevicePass(last);
    }
    EXPECT_EQ(count("StaleDeviceCleanup: Invalid value for StaleCheckType: sweep"), 3u);
    // The fallback to mode 0 still counts the vanished disk and its volume on each pass but leaves
    // both in place.
    EXPECT_EQ(count("CleanStaleStorageKeys: 2 stale storage devices could be removed"), 3u);
    EXPECT_TRUE(hasNode(kApplianceDisk));
}

} // namespace
