/*
 * Checks that the restore syncer connects the share named by its entity with the job's user and
 * password, and uses it as the copy's target. The fixture builds a share and an account for the
 * host, and gives the staging volume a mount point that serves as the source. One test follows a
 * good connection up to the engine's command line, the other ends at a refused one.
 */
#include "hostagents/zurozira/syncers/restore_smart_volume_syncer.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/zurozira/syncers/testing/syncer_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

class RestoreSmartVolumeSyncerTest : public syncers_testing::SyncerHost {
protected:
    void SetUp() override
    {
        SyncerHost::SetUp();
        writeConnectorConf("");
        std::filesystem::create_directories(root_->path() / "unc" / "files" / "public");
        std::filesystem::create_directories(root_->path() / "network" / "shares" / "files");
        // The share's settings name CORP\alice as its user, the same account that is created below
        // and passed to the syncer.
        std::ofstream(root_->path() / "network" / "shares" / "files" / "public.conf") << "users=CORP\\alice\n";
        platform::AccountRecord alice;
        alice.name = "alice";
        alice.domain = "CORP";
        ASSERT_EQ(platform::createAccount(alice, "s3cr3t-pw", 1000), 0u);
        stagingVolume_->setMountPoint("S:\\mounted");
    }
    std::unique_ptr<RestoreSmartVolumeSyncer> makeRestoreSyncer(const Args& entities, const std::string& password)
    {
        return std::make_unique<RestoreSmartVolumeSyncer>(volumeSet_, metadataWith(entities), "CORP\\alice", password,
                                                          "", &session_);
    }
};

TEST_F(RestoreSmartVolumeSyncerTest, TheShareIsConnectedAsTheTargetWithTheJobsCredentials)
{
    auto syncer = makeRestoreSyncer({entityXml("\\\\files\\public", "cifs")}, "s3cr3t-pw");
    // The share is connected in prepare(), before the staging volume is mounted; the command line
    // is built last, from both paths.
    ASSERT_EQ(syncer->prepare(), 0);
    ASSERT_EQ(syncer->mountStagingVolume(), 0);
    EXPECT_EQ(syncer->getTarget(), "\\\\files\\public");
    EXPECT_EQ(syncer->getSource(), "S:\\mounted");

    Args args;
    VelmorInputLists lists;
    std::string password;
    ASSERT_EQ(syncer->buildCommandLine(args, lists, password), 0);
    EXPECT_NE(std::find(args.begin(), args.end(), "--restore"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "CORP\\alice"), args.end());
    EXPECT_FALSE(password.empty()); // for standard input, encrypted
    // The plain password must not be among the arguments; it is handed back separately.
    EXPECT_EQ(std::find(args.begin(), args.end(), "s3cr3t-pw"), args.end());
}

TEST_F(RestoreSmartVolumeSyncerTest, ARefusedShareOrNoEntityEndsTheTaskBeforeTheMount)
{
    // Both share cases use the wrong password; the second also names a share the fixture never
    // made. A missing entity gives -1 instead of 5663.
    struct Case {
        const char* name;
        Args entities;
        int32_t code;
    } const cases[] = {
        {"wrong password", {entityXml("\\\\files\\public", "cifs")}, 5663},
        {"unknown share", {entityXml("\\\\files\\missing", "cifs")}, 5663},
        {"no entity", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the empty journal below shows that this run made no journaled host
        // call, a mount included.
        journal_.clear();
        auto syncer = makeRestoreSyncer(c.entities, "wrong-pw");
        EXPECT_EQ(runToEnd(*syncer), c.code);
        EXPECT_TRUE(journal_.calls().empty());
        EXPECT_EQ(syncer->getTarget(), "");
    }
    // Checked once after the loop, as the log is kept across the cases.
    EXPECT_FALSE(logged("wrong-pw"));
}

} // namespace
