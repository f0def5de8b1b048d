/*
 * Tells disks of another host's dynamic pack from the host's own and merges them into a local pack
 * through OsdepVdsManager. Each test writes disk images with side records and lets the manager
 * enumerate them, which must come before any question since it also settles whether VDS is in use.
 * The side records, the log and the pack file then show what a merge did. Failures come either
 * from armed faults or from record lines that make one disk's migration go wrong.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <fstream>

namespace {

// E_FAIL, cast to the negative int that the manager's methods return.
constexpr int kForeignDisksEFail = static_cast<int>(0x80004005);

class ForeignDisksTest : public disk_testing::SimHostTest {
protected:
    void TearDown() override
    {
        // One test ends with GetPack still faulted; clearing it here keeps it from the next.
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    static std::string drive(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }
    // Signature and page83 value are derived from n, for disk 1 0x11 and 600A0001, so that no two
    // disks look like the same one.
    void basicDisk(uint32_t n, const std::string& record = "")
    {
        mbr(n, 32 * kMiB, 0x10 + n, {{0x07, 2048, 4096}}, "page83=600A000" + std::to_string(n) + "\n" + record);
    }
    // A dynamic disk (a logical-disk-manager partition); with a pack name, one written on another host.
    void dynamicDisk(uint32_t n, const std::string& foreignPack, const std::string& record = "")
    {
        // Partition type 0x42 marks the disk as dynamic, where basicDisk uses 0x07. An empty pack
        // name writes no foreignpack line at all, which leaves the disk in the host's own pack.
        mbr(n, 32 * kMiB, 0x10 + n, {{0x42, 2048, 4096}},
            "page83=600A000" + std::to_string(n) + "\n" +
                (foreignPack.empty() ? std::string() : "foreignpack=" + foreignPack + "\n") + record);
    }
    std::string record(uint32_t n)
    {
        std::ifstream in(root_ + "/disks/" + std::to_string(n) + ".conf");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The equals sign matters: without it a foreignpackstate line would match too.
    bool inForeignPack(uint32_t n) { return record(n).find("foreignpack=") != std::string::npos; }
    // A dynamic disk of the host's own does not bring this file about, so its presence marks a
    // pack made during the merge.
    bool packCreated() { return std::filesystem::exists(root_ + "/vds/dynamic_pack.conf"); }
    void enumerate() { ASSERT_EQ(manager_.rescanDisks(true, true, true), 0); }

    OsdepVdsManager manager_;
};

TEST_F(ForeignDisksTest, WithoutVdsNothingIsForeignAndVdsIsNotAsked)
{
    basicDisk(0);
    enumerate();
    ASSERT_FALSE(manager_.isVdsInUse());
    // Had the manager asked VDS, this fault would have struck. The plain false without a log line
    // shows that the answer came earlier.
    platform::setFault("GetObject", 5);
    EXPECT_FALSE(manager_.isForeignDisk(drive(0)));
    EXPECT_FALSE(logged("isForeignDisk"));
}

TEST_F(ForeignDisksTest, DisksThatAreNotForeignAndDisksVdsDoesNotKnow)
{
    basicDisk(0);
    dynamicDisk(1, "");
    // Never initialised: no partition table at all.
    std::ofstream(root_ + "/disks/2.img").close();
    // Stretching the empty file gives the disk a size of 32 MiB but only zeros to read.
    std::filesystem::resize_file(root_ + "/disks/2.img", 32 * kMiB);
    platform::testing::writeSideRecord(root_, 2, "page83=600A0002\n");
    enumerate();
    ASSERT_TRUE(manager_.isVdsInUse()); // the dynamic disk brings VDS in
    log_.emplace();
    // Disk 9 was never written. isForeignDisk simply says no to it, whereas mergeForeignDisk below
    // reports E_FAIL.
    for (int n : {0, 1, 2, 9})
        EXPECT_FALSE(manager_.isForeignDisk(drive(n))) << n;
    EXPECT_EQ(manager_.mergeForeignDisk(drive(9)), kForeignDisksEFail);
    EXPECT_EQ(manager_.mergeForeignDisk(drive(0)), 0); // an online basic pack: nothing to migrate
    EXPECT_EQ(manager_.mergeForeignDisk(drive(1)), 0); // the host's own dynamic pack
    // The text is the shared tail of both method names, so one search covers the lines of either.
    EXPECT_FALSE(logged("ForeignDisk")) << log_->text();
    EXPECT_FALSE(packCreated());

    // Any other failure to find the pack is said.
    platform::setFault("GetPack", 0x80042444);
    // The same failure is handled in two ways: isForeignDisk turns it into false, mergeForeignDisk
    // hands the code to its caller.
    EXPECT_FALSE(manager_.isForeignDisk(drive(0)));
    EXPECT_TRUE(logged("isForeignDisk - GetPack of Disk failed, the disk may be not be initialized"));
    EXPECT_EQ(manager_.mergeForeignDisk(drive(0)), static_cast<int>(0x80042444));
    EXPECT_TRUE(logged("mergeForeignDisk - GetPack of Disk failed"));
}

TEST_F(ForeignDisksTest, EveryForeignPackStateCounts)
{
    // Each disk sits in a pack of its own, so each state, including none given, is judged by
    // itself.
    dynamicDisk(1, "a");
    dynamicDisk(2, "b", "foreignpackstate=policy\n");
    dynamicDisk(3, "c", "foreignpackstate=offline\n");
    enumerate();
    for (int n : {1, 2, 3})
        EXPECT_TRUE(manager_.isForeignDisk(drive(n))) << n;
}

TEST_F(ForeignDisksTest, AForeignPackMovesWholeIntoTheHostsDynamicPack)
{
    dynamicDisk(0, "");
    // Disks 1 and 2 share a pack and the merge names only disk 2, so disk 1 leaving as well shows
    // that the pack moves as a whole. Disk 1 also has to be brought online and made writable on
    // the way.
    dynamicDisk(1, "other", "online=false\nreadonly=true\n");
    dynamicDisk(2, "other"); // already online: no warning for it
    enumerate();
    ASSERT_TRUE(manager_.isForeignDisk(drive(2)));
    log_.emplace();
    EXPECT_EQ(manager_.mergeForeignDisk(drive(2)), 0);
    EXPECT_FALSE(inForeignPack(1));
    EXPECT_FALSE(inForeignPack(2));
    EXPECT_NE(record(1).find("online=true"), std::string::npos);
    EXPECT_NE(record(1).find("readonly=false"), std::string::npos);
    EXPECT_FALSE(packCreated());                                 // the host had its own pack
    EXPECT_FALSE(logged("mergeForeignDisk - ")) << log_->text(); // not even for the disk already online
    EXPECT_FALSE(manager_.isForeignDisk(drive(1)));
}

TEST_F(ForeignDisksTest, WithoutAnOnlinePackOneIsCreated)
{
    // This gives the host an online basic pack. A new pack is expected all the same, so a basic
    // one does not serve as the target.
    basicDisk(0);
    dynamicDisk(1, "other");
    // Another foreign pack held by policy reports itself online; it is no target.
    dynamicDisk(2, "aaa", "foreignpackstate=policy\n");
    enumerate();
    EXPECT_EQ(manager_.mergeForeignDisk(drive(1)), 0);
    EXPECT_TRUE(packCreated());
    EXPECT_FALSE(inForeignPack(1));
    EXPECT_TRUE(inForeignPack(2));
}

TEST_F(ForeignDisksTest, FailuresOfTheMigrationAndTheTargetPack)
{
    // The merge names disk 1 while the trouble may sit on disk 2, so one disk's result has to
    // decide the whole outcome. In the first case the call itself succeeds, hence hr=S_OK, and the
    // failure shows at tempHr[1], the second of three counted from zero. A null fault means that
    // the side record causes the effect.
    struct Case {
        const char* what;
        const char* fault;
        uint32_t code;
        std::string disk2; // side record lines of the second disk
        int result;
        const char* warning;
    } cases[] = {
        {"second of three disks fails", nullptr, 0, "migrateresult=80042413\n", static_cast<int>(0x80042413),
         "mergeForeignDisk - MigrateDisks failed hr=S_OK tempHr[1]="},
        {"the call fails", "MigrateDisks", 0x80042444, "", static_cast<int>(0x80042444),
         "mergeForeignDisk - MigrateDisks failed: "},
        {"no pack can be made", "CreatePack", 0x80042444, "", kForeignDisksEFail,
         "mergeForeignDisk - No online pack found to add"},
        {"no provider", "GetProvider", 0x80042444, "", static_cast<int>(0x80042444),
         "mergeForeignDisk - GetProvider of pack failed"},
        {"a reboot is needed, and that is all", nullptr, 0, "migratereboot=true\n", 0,
         "mergeForeignDisk - Post MigrateDisks, a REBOOT is required"},
    };
    for (const auto& c : cases) {
        // A merge rewrites the side records and may leave a pack that the next case would find as
        // its target, so disks and packs are built anew.
        std::filesystem::remove_all(root_ + "/disks");
        std::filesystem::remove_all(root_ + "/vds");
        std::filesystem::create_directories(root_ + "/disks");
        dynamicDisk(1, "other");
        dynamicDisk(2, "other", c.disk2);
        dynamicDisk(3, "other");
        // A manager of its own for each case, so no cached disk carries over.
        OsdepVdsManager manager;
        ASSERT_EQ(manager.rescanDisks(true, true, true), 0);
        log_.emplace();
        platform::clearFaults();
        if (c.fault)
            platform::setFault(c.fault, c.code);
        EXPECT_EQ(manager.mergeForeignDisk(drive(1)), c.result) << c.what;
        EXPECT_TRUE(logged(c.warning)) << c.what << "\n" << log_->text();
        // A needed reboot is only a warning: the result is 0 and the disk must have moved.
        if (c.result == 0) {
            EXPECT_FALSE(inForeignPack(2)) << c.what;
        }
    }
}

} // namespace
