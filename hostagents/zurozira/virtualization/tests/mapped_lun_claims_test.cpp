// The claims of mapped LUNs and the machines of mounts are holds of the job's record: written before the act they
// allow, read back by the next start, and refused across it as before it.
#include "hostagents/zurozira/virtualization/mapped_lun_claims.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class MappedLunClaimsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = InstallationPaths::instance()->tmpDataDir;
        InstallationPaths::instance()->tmpDataDir = "C:\\tmpdata";
        fs::create_directories(root_.path() / "drives" / "C");
        start();
    }
    void TearDown() override
    {
        platform::clearFaults();
        disks_.reset();
        InstallationPaths::instance()->tmpDataDir = saved_;
    }

    // The agent's start: a disk manager of its own, which reads every record.
    void start()
    {
        disks_.reset();
        disks_.emplace(journal_);
        disks_->holdRecordedJobs();
    }
    std::string record(const std::string& job) const
    {
        std::ifstream file(root_.path() / "drives/C/tmpdata/job_mounts" / job);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    core_testing::TempPlatformRoot root_{"lun-claims"};
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    std::optional<disk_testing::RecordingVdsManager> disks_;
    std::string saved_;
};

TEST_F(MappedLunClaimsTest, EveryRefusalHoldsAcrossARestart)
{
    std::string held;
    ASSERT_TRUE(MappedLunClaims::claimForMount({"L1"}, "Job_1", held));
    MappedLunClaims::keepMounted({"L1"}, "Job_1", "vm-1");
    ASSERT_TRUE(disks_->markMountsReported("Job_1"));
    ASSERT_TRUE(MappedLunClaims::claimForPassThrough({"l2"}, "Job_2", "vm-2", held));
    EXPECT_EQ("lun=L1\tmounted\tvm-1\treported\n", record("Job_1"));
    EXPECT_EQ("lun=l2\tpassthrough\tvm-2\t\n", record("Job_2"));

    start();
    // The mounted LUN is neither passed through nor mounted again, nor unmounted by another holder; the
    // pass-through LUN is mounted by nobody. LUN identifiers match without letter case.
    EXPECT_FALSE(MappedLunClaims::claimForPassThrough({"l1"}, "Job_3", "vm-3", held));
    EXPECT_EQ("l1", held);
    EXPECT_FALSE(MappedLunClaims::claimForMount({"L2"}, "Job_3", held));
    EXPECT_EQ("L2", held);
    EXPECT_FALSE(MappedLunClaims::mayUnmount({"L1"}, "Job_3", "vm-3", held));
    // Their own holders end them: the machine's unmount, the pass-through's removal from the machine.
    EXPECT_TRUE(MappedLunClaims::mayUnmount({"L1"}, "Job_4", "vm-1", held));
    MappedLunClaims::endMount({"L1"}, "Job_4", "vm-1");
    MappedLunClaims::endPassThrough({"L2"}, "Job_5", "vm-2");
    EXPECT_FALSE(fs::exists(root_.path() / "drives/C/tmpdata/job_mounts/Job_1"));
    EXPECT_FALSE(fs::exists(root_.path() / "drives/C/tmpdata/job_mounts/Job_2"));
    start();
    EXPECT_TRUE(MappedLunClaims::claimForMount({"L1", "L2"}, "Job_6", held));
}

TEST_F(MappedLunClaimsTest, AClaimThatCannotBeRecordedIsNotMade)
{
    std::string held = "x";
    platform::setFault("WriteFileAtomically", 28);
    EXPECT_FALSE(MappedLunClaims::claimForPassThrough({"L1"}, "Job_1", "vm-1", held));
    EXPECT_EQ("", held);
    EXPECT_FALSE(MappedLunClaims::noteMachine("Job_1", "vm1"));
    platform::clearFaults();
    EXPECT_TRUE(MappedLunClaims::claimForMount({"L1"}, "Job_2", held));
    EXPECT_TRUE(MappedLunClaims::unreportedMachines().empty());
}

TEST_F(MappedLunClaimsTest, TheStartEndsTheMountClaimsAndListsTheMachinesOfMountsNeverReported)
{
    std::string held;
    // Job_1 made its machine and was never reported; Job_2 was killed between the machine's making and the record
    // of its uuid; Job_3 was reported.
    ASSERT_TRUE(MappedLunClaims::claimForMount({"L1"}, "Job_1", held));
    ASSERT_TRUE(MappedLunClaims::noteMachine("Job_1", "vm1"));
    MappedLunClaims::noteMachineMade("Job_1", "vm1", "uuid-1");
    ASSERT_TRUE(MappedLunClaims::claimForMount({"L2"}, "Job_2", held));
    ASSERT_TRUE(MappedLunClaims::noteMachine("Job_2", "vm2"));
    ASSERT_TRUE(MappedLunClaims::claimForMount({"L3"}, "Job_3", held));
    ASSERT_TRUE(MappedLunClaims::noteMachine("Job_3", "vm3"));
    MappedLunClaims::noteMachineMade("Job_3", "vm3", "uuid-3");
    MappedLunClaims::keepMounted({"L3"}, "Job_3", "uuid-3");
    ASSERT_TRUE(disks_->markMountsReported("Job_3"));
    EXPECT_EQ("lun=L1\tmounting\t\t\nmachine=vm1\tuuid-1\t\n", record("Job_1"));

    start();
    const std::vector<MappedLunClaims::LeftMachine> left = MappedLunClaims::unreportedMachines();
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ((std::vector<std::string>{left[0].job, left[0].name, left[0].uuid}),
              (std::vector<std::string>{"Job_1", "vm1", "uuid-1"}));
    EXPECT_EQ((std::vector<std::string>{left[1].job, left[1].name, left[1].uuid}),
              (std::vector<std::string>{"Job_2", "vm2", ""}));
    MappedLunClaims::forgetMachine("Job_1", "vm1", "uuid-1");
    MappedLunClaims::forgetMachine("Job_2", "vm2", "");
    disks_->undoUnreportedMounts();
    // Their mounts are undone: the LUNs they were made on are free; the reported one stays held.
    EXPECT_TRUE(MappedLunClaims::claimForMount({"L1", "L2"}, "Job_4", held));
    EXPECT_FALSE(MappedLunClaims::claimForMount({"L3"}, "Job_5", held));
    EXPECT_FALSE(fs::exists(root_.path() / "drives/C/tmpdata/job_mounts/Job_1"));
    EXPECT_FALSE(fs::exists(root_.path() / "drives/C/tmpdata/job_mounts/Job_2"));
}

} // namespace
