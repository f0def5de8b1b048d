/*
 * Checks the syncer that backs up a volume from its VSS snapshot: the choice of disk check mode,
 * the order of check, copy and retry, the search for the volume and snapshot, and the engine's
 * command line. A scripted subclass replaces the dirty check, the disk check and the single copy,
 * while the logic that orders them remains the real one. A fake requestor supplies snapshot
 * devices and records what it is asked. Some tests call prepare, mountStagingVolume or sync
 * directly, and one goes through open and wait to show that a failed prepare stops everything
 * after it.
 */
#include "hostagents/zurozira/syncers/vss_backup_smart_volume_syncer.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/syncers/testing/syncer_host.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using syncers_testing::kStagingUuid;

// The steps of sync that reach the volume and the engine, answered from scripts and recorded in order.
class ScriptedVssBackupSyncer : public VssBackupSmartVolumeSyncer {
public:
    using VssBackupSmartVolumeSyncer::VssBackupSmartVolumeSyncer;

    std::optional<bool> dirty; // none: the check fails
    int32_t chkdskCode = 0;
    // Must hold at least one code, since copyOnce reads the front without a check. The last code
    // stays and is repeated: {5255, 0} answers 5255, then 0 for each later copy.
    std::vector<int32_t> copyCodes{0};
    // Filled by the three overrides below, so it shows the order in which sync called them.
    std::vector<std::string> steps;

protected:
    bool isTargetDirty(const std::string&, bool& answer, std::string& volumeName) override
    {
        steps.push_back("dirty?");
        // Set before the failure branch, because the log line for a failed check is expected to
        // name the volume too.
        volumeName = "\\\\?\\Volume{5a5a5a5a-0000-0000-0000-000000000001}\\";
        if (!dirty) {
            platform::setLastError(21); // the device is not ready
            return false;
        }
        answer = *dirty;
        return true;
    }
    int32_t checkDisk(const std::string&) override
    {
        steps.push_back("chkdsk");
        return chkdskCode;
    }
    int32_t copyOnce() override
    {
        steps.push_back("copy");
        int32_t code = copyCodes.front();
        // The last code is kept so that the next call still finds an answer.
        if (copyCodes.size() > 1)
            copyCodes.erase(copyCodes.begin());
        return code;
    }
};

class VssBackupSmartVolumeSyncerTest : public syncers_testing::SyncerHost {
protected:
    // The base class is set up first here and torn down last below, so this fixture's own steps
    // run while the host exists.
    void SetUp() override
    {
        SyncerHost::SetUp();
        writeConnectorConf("");
    }
    void TearDown() override
    {
        ::unsetenv("FAKE_VELMOR_RECORD");
        SyncerHost::TearDown();
    }
    // The requestor may be null, as for a backup that reads the live volume. The open file
    // C:\open\a.db given here is the one the command line test later expects in its lists.
    std::unique_ptr<ScriptedVssBackupSyncer> makeVssSyncer(const std::vector<std::string>& entities,
                                                           VssRequestor* requestor, const std::string& jobOptions = "")
    {
        return std::make_unique<ScriptedVssBackupSyncer>(volumeSet_, metadataWith(entities), "", "", jobOptions,
                                                         requestor, Args{"C:\\open\\a.db"}, &session_, false, "",
                                                         Args{});
    }
    // Builds the command line with the session registered for the length of the call. It expects
    // success, so a test of a refused command line has to call buildCommandLine itself.
    Args commandLine(VssBackupSmartVolumeSyncer& syncer, VelmorInputLists& lists)
    {
        SessionContext::SessionRegistration registration(&session_);
        Args args;
        std::string password;
        EXPECT_EQ(syncer.buildCommandLine(args, lists, password), 0);
        return args;
    }

    // Declared before requestor_, which is constructed from it and writes to it. Members are built
    // in the order of declaration, so swapping the two would hand over an object not yet
    // constructed.
    vss_testing::FakeVssRequestor::Record calls_;
    vss_testing::FakeVssRequestor requestor_{calls_};
};

// A chkdsk option among the job's connector options wins over connector.conf, and the last one
// wins when it is repeated: "--chkdsk=on --chkdsk=off" gives off. Letter case does not matter. An
// unknown value such as "yes" gives off, whereas a missing setting gives auto.
TEST_F(VssBackupSmartVolumeSyncerTest, TheCheckModeComesFromTheJobElseFromConnectorConf)
{
    struct Case {
        const char* jobOptions;
        const char* conf;
        CheckDiskMode mode;
    } const cases[] = {
        {"connectoroptions#--CHKDSK=ON", "", CheckDiskMode::kOn},
        {"connectoroptions#--chkdsk=on --chkdsk=off", "ChkDsk=on\n", CheckDiskMode::kOff},
        {"connectoroptions#--chkdsk=Auto", "ChkDsk=off\n", CheckDiskMode::kAuto},
        {"connectoroptions#--threads=4", "ChkDsk=Auto\n", CheckDiskMode::kAuto},
        {"", "ChkDsk=ON\n", CheckDiskMode::kOn},
        {"", "ChkDsk=yes\n", CheckDiskMode::kOff},
        {"", "", CheckDiskMode::kAuto}, // the setting's default
        // Options without connector options leave it to the setting.
        {"startpaths#C:\\x", "ChkDsk=off\n", CheckDiskMode::kOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.jobOptions) + " / " + c.conf);
        writeConnectorConf(c.conf);
        EXPECT_EQ(chooseCheckDiskMode(c.jobOptions), c.mode);
    }
}

// Auto runs the disk check only when the volume is found dirty, on runs it regardless, and off
// leaves it out beforehand. In the cases where the copy ends with 5255, a disk check and one more
// copy follow. For {5255, 0} the steps are dirty?, copy, chkdsk, copy and the result is 0.
TEST_F(VssBackupSmartVolumeSyncerTest, TheDiskCheckTheCopyAndItsOneRetry)
{
    struct Case {
        const char* name;
        const char* chkdsk; // connector.conf's ChkDsk
        // Without a value the dirty check itself fails, which is not the same as a clean volume,
        // although auto treats both alike and goes straight to the copy.
        std::optional<bool> dirty;
        std::vector<int32_t> copies;
        // A code other than 0 means the repair failed. The second copy is then left out and the
        // result stays the copy's 5255, not this code.
        int32_t chkdskCode;
        std::vector<std::string> steps;
        int32_t result;
    } const cases[] = {
        {"auto, dirty", "auto", true, {0}, 0, {"dirty?", "chkdsk", "copy"}, 0},
        {"auto, clean", "auto", false, {0}, 0, {"dirty?", "copy"}, 0},
        {"auto, check failed", "auto", std::nullopt, {0}, 0, {"dirty?", "copy"}, 0},
        {"on, dirty: one forced run", "on", true, {0}, 0, {"dirty?", "chkdsk", "copy"}, 0},
        {"on, check failed", "on", std::nullopt, {0}, 0, {"dirty?", "chkdsk", "copy"}, 0},
        {"off, dirty", "off", true, {0}, 0, {"dirty?", "copy"}, 0},
        {"off, corrupt then repaired", "off", false, {5255, 0}, 0, {"dirty?", "copy", "chkdsk", "copy"}, 0},
        {"off, corrupt twice", "off", false, {5255, 5255}, 0, {"dirty?", "copy", "chkdsk", "copy"}, 5255},
        {"off, not repaired", "off", false, {5255}, 1, {"dirty?", "copy", "chkdsk"}, 5255},
        {"auto, another failure", "auto", false, {5078}, 0, {"dirty?", "copy"}, 5078},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts a fresh log for each case. Otherwise the checks that a line is absent would find
        // lines from earlier cases.
        log_.emplace();
        writeConnectorConf(std::string("ChkDsk=") + c.chkdsk + "\n");
        auto syncer = makeVssSyncer({}, &requestor_);
        syncer->dirty = c.dirty;
        syncer->copyCodes = c.copies;
        syncer->chkdskCode = c.chkdskCode;
        // Called directly, without prepare or a mount, so the recorded steps are those of sync
        // alone.
        EXPECT_EQ(syncer->sync(), c.result);
        EXPECT_EQ(syncer->steps, c.steps);
        // Compares two booleans, so the line must appear for a failure and must be absent after a
        // success.
        EXPECT_EQ(logged("SyncFilesets: Failed syncing staging volume, err " + std::to_string(c.result)),
                  c.result != 0);
        // Tests whether the optional holds a value, not the value itself: a clean volume (false)
        // also takes this branch.
        if (c.dirty)
            EXPECT_TRUE(logged(std::string("Volume  (\\\\?\\Volume{5a5a5a5a-0000-0000-0000-000000000001}\\) is ") +
                               (*c.dirty ? "dirty" : "not dirty")));
        else
            EXPECT_TRUE(logged("Failed to check if volume  (\\\\?\\Volume{5a5a5a5a-0000-0000-0000-000000000001}\\) "
                               "is dirty: "));
        // Only mode "on" counts as forced. The disk check that follows a 5255 in mode "off" must
        // not write this line.
        EXPECT_EQ(logged("Volume check forced"), std::string(c.chkdsk) == "on");
    }
}

// Follows prepare through three situations: a snapshot that is found, a live volume read without a
// snapshot, and a snapshot that cannot be had.
TEST_F(VssBackupSmartVolumeSyncerTest, PrepareFindsTheVolumeAndItsSnapshot)
{
    requestor_.snapshotDevices["E:"] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
    // The SQL entity comes first and must be passed over because of its type. Of the two vssvolume
    // entities the first, E:, is taken.
    const Args entities{entityXml("SQL01", "SqlServerWriter"), entityXml("E:", "vssvolume"),
                        entityXml("F:", "vssvolume")};

    auto syncer = makeVssSyncer(entities, &requestor_);
    ASSERT_EQ(syncer->prepare(), 0);
    EXPECT_EQ(syncer->getSource(), "E:");
    EXPECT_EQ(syncer->getSnapshot(), "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3");
    // Exactly one call, so no snapshot was asked for F:.
    EXPECT_EQ(calls_.calls, Args{"mountSnapDeviceForPrimaryVol E:"});

    // A change-tracking backup reads the live volume itself and asks no requestor (it has none).
    calls_.calls.clear();
    auto live = makeVssSyncer(entities, nullptr);
    live->setMountSnapshot(false);
    ASSERT_EQ(live->prepare(), 0);
    // Without a snapshot to mount, the volume itself takes the snapshot's place.
    EXPECT_EQ(live->getSnapshot(), "E:");
    EXPECT_TRUE(calls_.calls.empty());

    // A snapshot that is gone, or no requestor to ask.
    for (VssRequestor* requestor : {static_cast<VssRequestor*>(&requestor_), static_cast<VssRequestor*>(nullptr)}) {
        // Without devices the fake has no snapshot for E:. The second pass has no requestor at all
        // and must give the same 5132.
        requestor_.snapshotDevices.clear();
        auto gone = makeVssSyncer(entities, requestor);
        EXPECT_EQ(gone->prepare(), 5132);
    }
    // Left from the first pass, since the second one had no requestor to set a message on.
    EXPECT_EQ(requestor_.getErrorMsg(), "VSS Snapshot deleted for volume E:.");
}

TEST_F(VssBackupSmartVolumeSyncerTest, NoVssVolumeEntityFailsBeforeAnythingIsMounted)
{
    // An empty list, then one whose entities are of the wrong type or have no type at all.
    for (const Args& entities : {Args{}, Args{entityXml("E:", "volume"), "<entity/>"}}) {
        journal_.clear();
        calls_.calls.clear();
        manager_->stagingMountPoint = "M:\\staging";
        auto syncer = makeVssSyncer(entities, &requestor_);
        // open and wait both give 0 although the run fails. The failure is found only in the
        // execution result.
        ASSERT_EQ(syncer->open(), 0);
        ASSERT_EQ(syncer->wait(), 0);
        EXPECT_EQ(syncer->getExecutionResult().getErrorCode(), -1);
        // The failure comes from prepare, so neither the disk manager nor the requestor has been
        // asked and no copy step has run.
        EXPECT_TRUE(journal_.calls().empty());
        EXPECT_TRUE(calls_.calls.empty());
        EXPECT_TRUE(syncer->steps.empty());
    }
}

TEST_F(VssBackupSmartVolumeSyncerTest, TheEngineReadsTheSnapshotAndWritesTheStagingMountPoint)
{
    requestor_.snapshotDevices["E:"] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
    // The staging volume, mounted where the syncer finds it: the engine is told which volume its target is.
    seedForRealEngine("S", "<volume guid=\"{5a1c0c5e-0000-4000-8000-0000000000f5}\" folder=\"drives/staging\"/>");
    // Must carry the same GUID as the seeded volume above, or the mount point could not be set to
    // it.
    const std::string staging = "\\\\?\\Volume{5a1c0c5e-0000-4000-8000-0000000000f5}\\";
    std::filesystem::create_directories(root_->path() / "drives" / "S" / "mounted");
    std::filesystem::create_directories(root_->path() / "drives" / "staging");
    // The Windows mount point functions want a trailing backslash on both the folder and the
    // volume name, while the syncer's own mount point below is written without one.
    ASSERT_TRUE(platform::setVolumeMountPointW(L"S:\\mounted\\", platform::fromUtf8(staging)));
    stagingVolume_->setMountPoint("S:\\mounted");
    auto syncer = makeVssSyncer({entityXml("E:", "vssvolume")}, &requestor_);
    ASSERT_EQ(syncer->prepare(), 0);
    ASSERT_EQ(syncer->mountStagingVolume(), 0);
    EXPECT_TRUE(syncer->isSnapshotSource());
    EXPECT_TRUE(syncer->hasOpenFiles());

    VelmorInputLists lists;
    Args args = commandLine(*syncer, lists);
    // Looks for the run as neighbouring arguments, so an option and its value must stand together.
    // It holds args by reference and therefore sees the second command line as well.
    auto has = [&](const Args& run) {
        return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
    };
    // The source is still named by its volume, E:. The snapshot device is given separately with
    // --snapshot.
    EXPECT_TRUE(has({"--source", "E:", "--target", "S:\\mounted", "--target-volume", staging}));
    EXPECT_TRUE(has({"--snapshot", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3"}));
    EXPECT_FALSE(has({"--skip-ntfs-dedup"}));
    EXPECT_EQ(lists.openFiles, Args{"C:\\open\\a.db"});
    EXPECT_TRUE(lists.files.empty());

    // A file list: only those files, without the walk's lists.
    syncer->setFileList({"E:\\vm\\disk.vhdx"});
    // A new object, so that no lists from the first command line can remain in it.
    VelmorInputLists listed;
    args = commandLine(*syncer, listed);
    EXPECT_TRUE(has({"--skip-ntfs-dedup"}));
    EXPECT_EQ(listed.files, Args{"E:\\vm\\disk.vhdx"});
    EXPECT_TRUE(listed.startPaths.empty());

    // The mount point taken away: no copy is started onto the plain folder left.
    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"S:\\mounted\\"));
    // The commandLine helper expects success, so the registration and the call are written out
    // here for the refusal.
    SessionContext::SessionRegistration registration(&session_);
    std::string password;
    Args none;
    EXPECT_EQ(SmartVolumeSyncer::kErrorTargetNotStaging, syncer->buildCommandLine(none, listed, password));
    EXPECT_TRUE(logged("The staging volume's mount point S:\\mounted leads to no volume"));
}

} // namespace
