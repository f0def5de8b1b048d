/*
 * Checks the restore direction, where the staging volume is the source and the job's VSS volume is
 * the target. The first test calls prepare, then mountStagingVolume, and only then reads the
 * source and builds the command line, since the source is unknown until the staging volume is
 * held. The second runs whole jobs to see how a missing target and a failing engine are reported.
 */
#include "hostagents/zurozira/syncers/vss_restore_smart_volume_syncer.h"

#include "hostagents/zurozira/syncers/testing/syncer_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

class VssRestoreSmartVolumeSyncerTest : public syncers_testing::SyncerHost {
protected:
    void SetUp() override
    {
        SyncerHost::SetUp();
        writeConnectorConf("");
    }
    void TearDown() override
    {
        ::unsetenv("FAKE_VELMOR_EXIT");
        SyncerHost::TearDown();
    }
    // An empty file list asks for the whole volume. The entities supply the target through their
    // vssvolume entry.
    std::unique_ptr<VssRestoreSmartVolumeSyncer> makeRestoreSyncer(const Args& entities, const Args& files = {})
    {
        return std::make_unique<VssRestoreSmartVolumeSyncer>(volumeSet_, metadataWith(entities), "", "", "", files,
                                                             &session_);
    }
};

TEST_F(VssRestoreSmartVolumeSyncerTest, TheStagingVolumeGoesBackOntoTheVssVolume)
{
    stagingVolume_->setMountPoint("S:\\mounted");
    // A second mount point shows that the source is the one set as the volume's own, S:\mounted.
    stagingVolume_->addMountPoint("S:\\second");
    auto syncer = makeRestoreSyncer({entityXml("SQL01", "SqlServerWriter"), entityXml("E:\\", "vssvolume")});
    EXPECT_EQ(syncer->getSource(), ""); // no staging volume held yet
    ASSERT_EQ(syncer->prepare(), 0);
    ASSERT_EQ(syncer->mountStagingVolume(), 0);
    EXPECT_EQ(syncer->getSource(), "S:\\mounted");
    EXPECT_EQ(syncer->getTarget(), "E:\\");
    EXPECT_FALSE(syncer->isSnapshotSource());

    Args args;
    VelmorInputLists lists;
    std::string password;
    ASSERT_EQ(syncer->buildCommandLine(args, lists, password), 0);
    Args expected{"--talvoro-dir", "S:\\mounted", "--restore"};
    // The search needs the three arguments side by side, so the folder must be the value of
    // --talvoro-dir.
    EXPECT_NE(std::search(args.begin(), args.end(), expected.begin(), expected.end()), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--skip-ntfs-dedup"), args.end());
}

TEST_F(VssRestoreSmartVolumeSyncerTest, NoVssVolumeFailsBeforeTheMountAndAFailedCopyIsLogged)
{
    manager_->stagingMountPoint = "M:\\staging";
    auto missing = makeRestoreSyncer({entityXml("SQL01", "SqlServerWriter")});
    // The manager could supply a mount point, yet the journal stays empty: prepare fails with -1
    // before the mount.
    EXPECT_EQ(runToEnd(*missing), -1);
    EXPECT_TRUE(journal_.calls().empty());

    ::setenv("FAKE_VELMOR_EXIT", "20", 1);
    stagingVolume_->setMountPoint("S:\\mounted");
    auto failing = makeRestoreSyncer({entityXml("E:\\", "vssvolume")}, {"E:\\data\\a.db"});
    // The engine's exit code 20 is not passed on. It is turned into 5078, and the texts below
    // explain it as a full target.
    EXPECT_EQ(runToEnd(*failing), 5078);
    EXPECT_TRUE(logged("SyncFilesets: Failed syncing staging volume, err 5078"));
    // A full target here is the live volume the restore copies to, never the staging disk it copies from.
    EXPECT_TRUE(logged("the restore target E:\\ is full"));
    EXPECT_EQ("The restore target E:\\ is full", failing->getExecutionResult().getMessage());
}

} // namespace
