/*
 * Runs the MBR system volume syncer from open() to wait() and checks what it asks of the host and
 * of the copy engine. The host's mount calls land in journal_, while the engine is a child process
 * that writes its arguments to a file named by an environment variable the fixture sets. Most
 * expectations therefore compare two ordered lists, the journal and the recorded arguments, with
 * the error code of the execution result. The last test seeds the host for the real engine and
 * compares the copied folders instead.
 */
#include "hostagents/zurozira/syncers/aux_volume_syncer.h"

#include "hostagents/zurozira/syncers/testing/syncer_host.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

constexpr const char* kSystemVolume = "\\\\?\\Volume{5e5e5e5e-0000-0000-0000-000000000001}\\";
// This uuid and the volume path above are also spelled out in expected journal and log lines
// below, so changing either constant means changing those strings too.
constexpr const char* kStagingVolume = "staging-sys-0001";
constexpr const char* kShadowCopy = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9";

class AuxVolumeSyncerTest : public syncers_testing::SyncerHost {
public:
    // Public, for the table cases that arrange the host.
    void SetUp() override
    {
        // The base set-up comes first because the lines after it use the host's root folder.
        SyncerHost::SetUp();
        writeConnectorConf("");
        recordPath_ = (root_->path() / "fake-velmor.record").string();
        ::setenv("FAKE_VELMOR_RECORD", recordPath_.c_str(), 1);
    }
    // FAKE_VELMOR_EXIT is removed here although SetUp() does not set it: one table case does, and
    // the child of the next case would otherwise inherit exit code 20.
    void TearDown() override
    {
        for (const char* name : {"FAKE_VELMOR_RECORD", "FAKE_VELMOR_EXIT"})
            ::unsetenv(name);
        SyncerHost::TearDown();
    }
    Args recorded() { return readLines(recordPath_); }
    // A failed copy or mount still gives 0 from open() and wait(); the failure shows only in the
    // result's error code, which is what the callers compare.
    int runMbr(SystemVolumeMBRAuxVolumeSyncer& syncer)
    {
        EXPECT_EQ(syncer.open(), 0);
        EXPECT_EQ(syncer.wait(), 0);
        return syncer.getExecutionResult().getErrorCode();
    }

    std::string recordPath_;
    // calls_ must stay declared before requestor_, which is constructed from it, since members are
    // initialised in declaration order.
    vss_testing::FakeVssRequestor::Record calls_;
    vss_testing::FakeVssRequestor requestor_{calls_};
};

TEST_F(AuxVolumeSyncerTest, BothVolumesAreMountedAtFoldersAndCopiedThroughTheSnapshot)
{
    writeConnectorConf("VelmorVerify=true\nVelmorThreadCount=3\n");
    // The requestor is keyed by the source volume's name, so only a syncer for that volume gets
    // this shadow copy.
    requestor_.snapshotDevices[kSystemVolume] = kShadowCopy;
    SystemVolumeMBRAuxVolumeSyncer syncer(kSystemVolume, kStagingVolume, &requestor_, &session_, "");
    EXPECT_EQ(runMbr(syncer), 0);
    EXPECT_EQ(syncer.getExecutionResult().getStatus(), ExecutionResult::kStatusSuccess);
    EXPECT_EQ(syncer.getSnapshotDevice(), kShadowCopy);

    const std::string source = kSystemVolume;
    // The whole journal is compared, so an extra host call fails the test as well. The source
    // takes M:\mp1 and the target M:\mp2, and they are unmounted in reverse order.
    EXPECT_EQ(
        journal_.calls(),
        (Args{"getBackupStagingMountPoint requested= staging= job=Job_4711 volume=" + source,
              "getNextFreeMountPoint job=Job_4711", "mountDev " + source + " at=M:\\mp1 options= job=Job_4711 fs=",
              "getBackupStagingMountPoint requested= staging= job=Job_4711 volume=staging-sys-0001",
              "getNextFreeMountPoint job=Job_4711", "mountDev staging-sys-0001 at=M:\\mp2 options= job=Job_4711 fs=",
              "unmountMntpt M:\\mp2 all=1 force=0", "unmountMntpt M:\\mp1 all=1 force=0"}));
    // No job, no progress reports, no lists on standard input.
    EXPECT_EQ(recorded(),
              (Args{"arg:velmor", "arg:--source", "arg:M:\\mp1", "arg:--target", "arg:M:\\mp2", "arg:--snapshot",
                    std::string("arg:") + kShadowCopy, "arg:--talvoro-dir", "arg:M:\\mp2", "arg:--low-splash",
                    "arg:--fail-on-file-error", "arg:--verify", "arg:--thread-count", "arg:3"}));
    EXPECT_TRUE(logged("AuxVolumeSyncer::syncFilesets - Velmor process (pid "));
}

TEST_F(AuxVolumeSyncerTest, WithoutASnapshotTheLiveVolumeIsCopiedWithoutVerify)
{
    // Both settings are on, but only --debug reaches the engine: no device is set for the volume,
    // so --snapshot and --verify are both left out.
    writeConnectorConf("VelmorVerify=true\nVelmorDebug=true\n");
    SystemVolumeMBRAuxVolumeSyncer syncer(kSystemVolume, kStagingVolume, &requestor_, &session_, "");
    EXPECT_EQ(runMbr(syncer), 0);
    EXPECT_EQ(recorded(),
              (Args{"arg:velmor", "arg:--source", "arg:M:\\mp1", "arg:--target", "arg:M:\\mp2", "arg:--talvoro-dir",
                    "arg:M:\\mp2", "arg:--low-splash", "arg:--fail-on-file-error", "arg:--debug"}));
    EXPECT_TRUE(logged("Ignoring VelmorVerify setting because the source is not a filesystem snapshot"));
    EXPECT_EQ(calls_.calls.size(), 2u); // asked before the mount and again before the copy
}

// The failures move along the sequence of steps. When the target's lookup fails, only M:\mp1 is
// mounted and so only it is unmounted; when the source's own mount fails, nothing is. A failed
// unmount of M:\mp2 leaves the code at 0 and M:\mp1 is still unmounted.
TEST_F(AuxVolumeSyncerTest, AFailedStepReleasesWhatWasPreparedBeforeIt)
{
    const std::string source = kSystemVolume;
    // The code is what the syncer reports, which may differ from the one the host gave: a 7 from
    // getNextFreeMountPoint becomes 5054 and engine exit code 20 becomes 5078.
    struct Case {
        const char* name;
        std::function<void(AuxVolumeSyncerTest&)> arrange;
        int code;
        const char* logLine;
        Args unmounts;
    } const cases[] = {
        {"no mount point for the target",
         [](AuxVolumeSyncerTest& t) {
             t.journal_.failWith("getBackupStagingMountPoint requested= staging= job=Job_4711 volume=staging-sys-0001",
                                 5201);
         },
         5201,
         "Failed to find mountpoint for volume with uuid staging-sys-0001",
         {"unmountMntpt M:\\mp1 all=1 force=0"}},
        {"the source does not mount",
         [source](AuxVolumeSyncerTest& t) {
             t.journal_.failWith("mountDev " + source + " at=M:\\mp1 options= job=Job_4711 fs=", 5056);
         },
         5056,
         "Failed to mount volume \\\\?\\Volume{5e5e5e5e-0000-0000-0000-000000000001}\\ at M:\\mp1",
         {}},
        {"no free mount point",
         [](AuxVolumeSyncerTest& t) { t.journal_.failWith("getNextFreeMountPoint job=Job_4711", 7); },
         5054,
         "prepareVolume: mounting volume",
         {}},
        {"the copy fails",
         [](AuxVolumeSyncerTest&) { ::setenv("FAKE_VELMOR_EXIT", "20", 1); },
         5078,
         "ended with exit code: 20",
         {"unmountMntpt M:\\mp2 all=1 force=0", "unmountMntpt M:\\mp1 all=1 force=0"}},
        {"an unmount fails, which is only logged",
         [](AuxVolumeSyncerTest& t) { t.journal_.failWith("unmountMntpt M:\\mp2 all=1 force=0", 5058); },
         0,
         "Failed to unmount volume M:\\mp2",
         {"unmountMntpt M:\\mp2 all=1 force=0", "unmountMntpt M:\\mp1 all=1 force=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already run SetUp() once, so each round tears down the previous
        // state before building its own, and the last round's state is left for the framework's
        // TearDown().
        TearDown();
        journal_.clear();
        // A new case that makes another call fail has to add that call to this list, or the
        // failure carries over into the cases after it.
        for (const std::string& call :
             {std::string("getNextFreeMountPoint job=Job_4711"), std::string("unmountMntpt M:\\mp2 all=1 force=0"),
              "mountDev " + source + " at=M:\\mp1 options= job=Job_4711 fs=",
              std::string("getBackupStagingMountPoint requested= staging= job=Job_4711 volume=staging-sys-0001")})
            journal_.failWith(call, 0); // what the case before made fail
        SetUp();
        c.arrange(*this);
        SystemVolumeMBRAuxVolumeSyncer syncer(kSystemVolume, kStagingVolume, &requestor_, &session_, "");
        EXPECT_EQ(runMbr(syncer), c.code);
        EXPECT_TRUE(logged(c.logLine)) << log_->text();
        EXPECT_EQ(journal_.callsStartingWith("unmountMntpt"), c.unmounts);
        // The record is written by the child, so it exists only where the engine was started:
        // after success and after a failed copy, but not when preparation failed.
        EXPECT_EQ(fs::exists(recordPath_), c.code == 0 || c.code == 5078);
    }
}

TEST_F(AuxVolumeSyncerTest, TheRealCopyEngineCopiesTheLiveVolumeOntoTheStagingVolume)
{
    // The two mount-point folders lie on volume M:, which the engine's checks of source and target need.
    seedForRealEngine("M");
    // These folders stand for M:\mp1 and M:\mp2, the first two mount points handed out, so the
    // source must be filled under mp1 and the copy is expected under mp2.
    const fs::path live = root_->path() / "drives" / "M" / "mp1";
    const fs::path staging = root_->path() / "drives" / "M" / "mp2";
    fs::create_directories(live / "data" / "Boot" / "en-US");
    fs::create_directories(staging);
    std::ofstream(live / "data" / "bootmgr") << std::string(300000, 'b');
    std::ofstream(live / "data" / "Boot" / "BCD") << "store\n";
    std::ofstream(live / "data" / "Boot" / "en-US" / "bootmgr.exe.mui") << "text\n";

    SystemVolumeMBRAuxVolumeSyncer syncer(kSystemVolume, kStagingVolume, &requestor_, &session_, "");
    ASSERT_EQ(runMbr(syncer), 0) << log_->text();

    // Only the data folders are compared, because the root of the staging volume is also the
    // engine's --talvoro-dir, as the recorded arguments above show.
    EXPECT_EQ(treeDifferences(live / "data", staging / "data"), "");
}

} // namespace
