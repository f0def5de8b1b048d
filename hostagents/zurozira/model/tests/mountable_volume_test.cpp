/*
 * Exercises MountableVolume against a recording disk manager, checking both the returned codes and
 * the order of the calls that reach it. Each test builds a volume, drives mounting, unmounting,
 * scanning or restore options, and then reads the journal or the metadata the manager was last
 * given. Failures are injected by registering a code under the text of a journaled call, so those
 * strings serve as triggers as well as expectations. The manager is never passed to a volume: a
 * volume reaches whichever one is in place, so a test that needs a clean journal builds its own
 * pair.
 */
#include "hostagents/zurozira/model/mountable_volume.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Supplies the type that appears as "fs=NTFS" at the end of the journal line when a volume is
// mounted by uuid. The lines for a mount from metadata have no such field.
FsProp ntfs()
{
    FsProp prop;
    prop.fsType = "NTFS";
    return prop;
}

// The mount point "old" is a marker: a test that still reads "old" after a mount knows that the
// specification was not applied to it.
const char kLvmMetadata[] = "<logicalVolume volName=\"vol1\" fsType=\"Generic LVM Volume\" mountPoint=\"old\"/>";

class MountableVolumeTest : public ::testing::Test {
protected:
    // A volume that is still locked when it is destroyed calls the disk manager, so the returned
    // pointer has to die before the fixture does. As a local of a test body it does.
    std::unique_ptr<MountableVolume> volume(const std::string& mountPoint = "")
    {
        auto made = std::make_unique<MountableVolume>("vol1", ntfs());
        if (!mountPoint.empty())
            made->setMountPoint(mountPoint);
        return made;
    }
    // A logical-volume-manager volume with its mount specifications.
    std::unique_ptr<MountableVolume> lvmVolume(const std::string& spec, const std::string& mntSpec)
    {
        auto made = volume();
        made->setMetadata(kLvmMetadata);
        made->setSpec(spec);
        made->setMntSpec(mntSpec);
        return made;
    }
    std::string attribute(const std::string& document, const std::string& name)
    {
        XmlCommand parsed;
        parsed.parse(document);
        return parsed.getAttribute(name, "<none>");
    }

    core_testing::CallJournal journal_;
    // Takes journal_ by reference, so it has to be declared after it: members are constructed in
    // declaration order and destroyed in reverse.
    disk_testing::RecordingVdsManager manager_{journal_};
};

// A plain mount turns 87 into 5056 and passes 5569 and preparation failures on unchanged. With
// unlock set, a failed mount or a failed unlock gives 5057 instead, and the unlock is still
// attempted after a failed mount, so that a volume is not left locked because its mount point
// could not be restored.
TEST_F(MountableVolumeTest, MountAnswersFromTheDiskManagerAreMappedToTheAgentsCodes)
{
    // Steps: "prepare" the mount point, "mount" by uuid, "unlock"; failAt names the step that fails with code.
    const struct {
        const char* name;
        const char* ownMountPoint;
        // Mount point handed to mountVolume; when it is empty the volume is expected to use
        // ownMountPoint.
        const char* argument;
        bool unlock;
        // A key of the lines map below, or empty when no step fails.
        const char* failAt;
        int code;
        int result;
        // Steps expected in the journal, in order; the failing step is included because its call
        // is recorded too.
        std::vector<std::string> steps;
    } cases[] = {
        {"no mount point", "", "", false, "", 0, -22, {}},
        {"unlock without mount points only unlocks", "", "", true, "", 0, 0, {"prepare", "unlock"}},
        {"mounted by uuid", "", "M:\\a", false, "", 0, 0, {"prepare", "mount"}},
        {"own mount point", "M:\\own", "", false, "", 0, 0, {"prepare", "mount"}},
        {"5569 stays", "", "M:\\a", false, "mount", 5569, 5569, {"prepare", "mount"}},
        {"87 becomes 5056", "", "M:\\a", false, "mount", 87, 5056, {"prepare", "mount"}},
        {"failed preparation comes back unmapped", "", "M:\\a", false, "prepare", 123, 123, {"prepare"}},
        {"failed remount, good unlock", "", "M:\\a", true, "mount", 87, 5057, {"prepare", "mount", "unlock"}},
        {"5569 while unlocking", "", "M:\\a", true, "mount", 5569, 5057, {"prepare", "mount", "unlock"}},
        {"failed unlock", "", "M:\\a", true, "unlock", 5, 5057, {"prepare", "mount", "unlock"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string own = c.ownMountPoint;
        // The row "own mount point" has own "M:\own" and no argument, so the target is "M:\own" as
        // well and the mount line expects at=M:\own,M:\own. In the row that only unlocks both are
        // empty, and the preparation is journaled with an empty path.
        std::string target = *c.argument ? c.argument : own;
        // A mount by uuid adds the target to the mount points without looking for it there.
        std::map<std::string, std::string> lines{
            {"prepare", "prepareForMount " + target},
            {"mount", "mountDev vol1 at=" + (own.empty() ? "" : own + ",") + target + " options=o job= fs=NTFS"},
            {"unlock", "unlockDev vol1"}};
        // A fresh pair for each row keeps a failure registered for one row out of the next. These
        // names hide nothing in the fixture, and the expectations need the calls to arrive here
        // rather than at manager_.
        core_testing::CallJournal journal;
        disk_testing::RecordingVdsManager manager(journal);
        // The failure is registered under the same text that is expected in the journal, so the
        // two cannot drift apart.
        if (*c.failAt)
            journal.failWith(lines[c.failAt], c.code);
        MountableVolume mounted("vol1", ntfs());
        mounted.setMountPoint(own);
        EXPECT_EQ(mounted.mountVolume(c.argument, "o", c.unlock, false), c.result);
        std::vector<std::string> expected;
        for (const std::string& step : c.steps)
            expected.push_back(lines[step]);
        EXPECT_EQ(journal.calls(), expected);
    }
}

// The volume has a mount point and the unmount asks for a lock, so an ordinary volume would reach
// the disk manager here. A map-only one has to report success without doing so.
TEST_F(MountableVolumeTest, MapOnlyVolumeAsksNothing)
{
    auto mapOnly = volume("M:\\a");
    mapOnly->setMapOnly(true);
    EXPECT_EQ(mapOnly->mountVolume(false), 0);
    EXPECT_EQ(mapOnly->unmountVolume(true, false), 0);
    EXPECT_EQ(mapOnly->scanVolume(false, true), 0);
    EXPECT_THAT(journal_.calls(), IsEmpty());
}

TEST_F(MountableVolumeTest, MountFromMetadataPassesTheSessionsJobNameAndTheRestoreFlags)
{
    SessionContext session;
    session.setJobName("Job_77");
    // The session is found through a static pointer, not passed to the volume, so it has to be set
    // before the mount that should carry the job name.
    SessionContext::setCurrent(&session);
    auto mounted = volume();
    // With metadata set, the volume is mounted from that document instead of by uuid, which is why
    // the lines below read "mountDev metadata".
    mounted->setMetadata("<logicalVolume volName=\"vol1\" fsType=\"NTFS\"/>");
    // Shows up as flag=1 in the plain mount. The unlocking mount is expected to send flag=0
    // although the volume's flag is still set, as the last mount of this test shows.
    mounted->setLunMapFlag(true);
    EXPECT_EQ(mounted->mountVolume("M:\\a", "ro", false, false), 0);
    EXPECT_EQ(mounted->mountVolume("M:\\a", "ro", true, false), 0);
    // The static pointer must not outlive the local session. The checks above are EXPECT rather
    // than ASSERT, so a failure there cannot skip this reset.
    SessionContext::setCurrent(nullptr);

    // The target is listed once; an unlocking remount never assigns a drive letter, and puts the volume back where
    // it was as the host's, no job's.
    EXPECT_EQ(journal_.callsStartingWith("mountDev"),
              (std::vector<std::string>{"mountDev metadata at=M:\\a options=ro job=Job_77 flag=1",
                                        "mountDev metadata at=M:\\a options=ro job= flag=0"}));
    // Off a session thread the job name is empty.
    EXPECT_EQ(mounted->mountVolume("M:\\b", "", false, false), 0);
    // M:\a is still listed from the earlier mounts, so a plain mount at a new target appends to
    // the list instead of replacing it.
    EXPECT_EQ(journal_.callsStartingWith("mountDev").back(), "mountDev metadata at=M:\\a,M:\\b options= job= flag=1");
}

// Empty fields between colons do not count: "/dev/vg/lv::xfs:::rw" yields the type xfs and the
// option rw. An fsType other than the generic one, the spec "*" and the btrfs row leave the
// metadata as it was, mount point included, and the mount still returns 0.
TEST_F(MountableVolumeTest, SpecOfAGenericLvmVolumeSetsTypeOptionsAndMountPoint)
{
    const struct {
        const char* spec;
        const char* fsType;
        const char* expectedFsType;
        const char* expectedOptions;
        const char* expectedMountPoint;
    } cases[] = {
        {"/dev/vg/lv:ext4:noatime", "Generic LVM Volume", "ext4", "noatime", "M:\\a"},
        {"/dev/vg/lv::xfs:::rw", "Generic LVM Volume", "xfs", "rw", "M:\\a"},
        {"/dev/vg/lv:btrfs:rw", "Generic LVM Volume", "Generic LVM Volume", "<none>", "old"},
        {"/dev/vg/lv:ext4:noatime", "NTFS", "NTFS", "<none>", "old"},
        {"*", "Generic LVM Volume", "Generic LVM Volume", "<none>", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        auto mounted = volume();
        std::string metadata = kLvmMetadata;
        // 18 is the length of "Generic LVM Volume"; the two have to change together, or the
        // replacement cuts into the rest of the element.
        metadata.replace(metadata.find("Generic LVM Volume"), 18, c.fsType);
        mounted->setMetadata(metadata);
        mounted->setSpec(c.spec);
        // The checks below read what the manager was given by this mount. After a failed mount
        // they could be looking at the document of the previous row, so the test stops here
        // instead.
        ASSERT_EQ(mounted->mountVolume("M:\\a", "", false, false), 0);
        EXPECT_EQ(attribute(manager_.mountedMetadata, "fsType"), c.expectedFsType);
        EXPECT_EQ(attribute(manager_.mountedMetadata, "mountOptions"), c.expectedOptions);
        EXPECT_EQ(attribute(manager_.mountedMetadata, "mountPoint"), c.expectedMountPoint);
        // The rewritten document also becomes the volume's own metadata; it is not just a copy
        // made for the manager.
        EXPECT_EQ(mounted->fetchVolumeMetadata(), manager_.mountedMetadata);
    }
}

// The fields of "data:ext4:ro" are folder, type and options. With the target M:\a the volume is
// therefore mounted at "M:\a/data", the folder being joined with a forward slash.
TEST_F(MountableVolumeTest, MntSpecMountsBelowTheTargetInItsFirstFieldsFolder)
{
    auto mounted = lvmVolume("", "data:ext4:ro");
    // Shows that the list is replaced: only the folder below the target may remain, whereas a
    // plain mount would have kept this entry and appended its own.
    mounted->getMountPoints().push_back("M:\\stale");
    ASSERT_EQ(mounted->mountVolume("M:\\a", "", false, false), 0);
    EXPECT_EQ(attribute(manager_.mountedMetadata, "fsType"), "ext4");
    EXPECT_EQ(attribute(manager_.mountedMetadata, "mountOptions"), "ro");
    EXPECT_EQ(attribute(manager_.mountedMetadata, "mountPoint"), "M:\\a/data");
    EXPECT_THAT(manager_.mountedAt, ElementsAre("M:\\a/data"));

    // Keeping the mount point (or unlocking) changes the type only.
    auto kept = lvmVolume("", "data:ext4:ro");
    // The last argument asks to keep the mount point, so the volume goes to M:\b itself and not to
    // M:\b/data.
    ASSERT_EQ(kept->mountVolume("M:\\b", "", false, true), 0);
    EXPECT_EQ(attribute(manager_.mountedMetadata, "fsType"), "ext4");
    EXPECT_EQ(attribute(manager_.mountedMetadata, "mountPoint"), "old");
    EXPECT_THAT(manager_.mountedAt, ElementsAre("M:\\b"));

    // A folder that cannot be prepared fails the mount with the preparation's code.
    auto unprepared = lvmVolume("", "data:ext4:ro");
    // Registered for the joined path, so the mount fails only if the folder itself is prepared,
    // not just the target above it.
    journal_.failWith("prepareForMount M:\\c/data", 3);
    // Drops the calls of the two mounts above, which would spoil the check for mountDev. The
    // registered failure survives the clearing, as the expected 3 shows.
    journal_.clear();
    EXPECT_EQ(unprepared->mountVolume("M:\\c", "", false, false), 3);
    EXPECT_THAT(journal_.callsStartingWith("mountDev"), IsEmpty());
}

// For a generic LVM volume a specification needs all three fields, so "data" and "data:ext4" are
// refused. A first field with ".." in it is refused as well, with either kind of slash, since
// joining it to the target could lead out of the target folder.
TEST_F(MountableVolumeTest, UnusableMountSpecificationMountsNothing)
{
    const struct {
        const char* spec;
        const char* mntSpec;
    } cases[] = {
        {"/dev/vg/lv:ext4", ""},      {"", "data:ext4"},  {"", "data"}, {"", "../../etc:ext4:rw"},
        {"", "a\\..\\..\\x:ext4:rw"}, {"..:ext4:rw", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + "|" + c.mntSpec);
        // The counts below are per row, so the calls of the previous row have to go first.
        journal_.clear();
        auto mounted = lvmVolume(c.spec, c.mntSpec);
        // -22 is the negated EINVAL. The refusal comes before the manager is asked to mount
        // anything.
        EXPECT_EQ(mounted->mountVolume("M:\\a", "", false, false), -22);
        EXPECT_THAT(journal_.callsStartingWith("mountDev"), IsEmpty());
        // A remount still unlocks the volume, and says that it is not mounted.
        EXPECT_EQ(mounted->mountVolume("M:\\a", "", true, false), 5057);
        EXPECT_THAT(journal_.callsStartingWith("mountDev"), IsEmpty());
        // The journal covers both mounts of this row, so a count of one also shows that the
        // refused plain mount did not unlock.
        EXPECT_EQ(journal_.callsStartingWith("unlockDev").size(), 1u);
    }
}

// Locking is the last step of a production unmount and unlocking the last step of the mount that
// follows, so isLocked() has to change only once each of these has succeeded.
TEST_F(MountableVolumeTest, LockModeUnmountLocksAndTheUnlockingMountEndsIt)
{
    auto production = volume("M:\\p");
    // This overload takes the lock and force flags and uses the volume's own mount point. A
    // locking unmount is journaled with all=0, a plain one with all=1.
    ASSERT_EQ(production->unmountVolume(true, true), 0);
    EXPECT_TRUE(production->isLocked());
    EXPECT_EQ(journal_.calls(), (std::vector<std::string>{"unmountMntpt M:\\p all=0 force=1", "lockDev vol1"}));
    ASSERT_EQ(production->mountVolume(true), 0);
    EXPECT_FALSE(production->isLocked());

    // A failed unlock keeps the lock.
    ASSERT_EQ(production->unmountVolume(true, false), 0);
    // Production is still locked when the test ends, so its destructor tries to mount and unlock
    // once more. That works because locals are destroyed before the fixture's manager.
    journal_.failWith("unlockDev vol1", 5);
    EXPECT_EQ(production->mountVolume(true), 5057);
    EXPECT_TRUE(production->isLocked());
}

// The destructor is the last chance to give a production volume back to its host, for instance
// when a job ends between unmount and mount.
TEST_F(MountableVolumeTest, ALockedVolumeIsRemountedAndUnlockedWhenDestroyed)
{
    {
        auto production = volume("M:\\p");
        ASSERT_EQ(production->unmountVolume(true, false), 0);
        // Drops the unmount and lock calls, so that what remains in the journal comes from the
        // destructor alone.
        journal_.clear();
    }
    EXPECT_EQ(journal_.calls(),
              (std::vector<std::string>{"prepareForMount M:\\p", "mountDev vol1 at=M:\\p,M:\\p options= job= fs=NTFS",
                                        "unlockDev vol1"}));
    journal_.clear();
    {
        auto unlocked = volume("M:\\p");
    }
    EXPECT_THAT(journal_.calls(), IsEmpty());
}

// A plain unmount that fails gives 5058; in lock mode a failed unmount and a failed lock both give
// 5059. Without a mount point the volume is unmounted through its metadata: an answer such as 4 is
// then returned as it is, while the locking row goes on to lock and returns 0.
TEST_F(MountableVolumeTest, UnmountFailures)
{
    const struct {
        const char* name;
        const char* ownMountPoint;
        bool lock;
        std::vector<std::pair<std::string, int>> failures;
        int result;
        // Set only for the failed production unmount. After a failed lock the mount points are
        // kept, as they are after a failed plain unmount.
        bool forgetsMountPoints;
        bool locked;
    } cases[] = {
        {"unmounted", "M:\\p", false, {}, 0, false, false},
        {"failed unmount", "M:\\p", false, {{"unmountMntpt M:\\p all=1 force=0", 5}}, 5058, false, false},
        {"failed production unmount", "M:\\p", true, {{"unmountMntpt M:\\p all=0 force=0", 5}}, 5059, true, false},
        {"failed lock", "M:\\p", true, {{"lockDev vol1", 32}}, 5059, false, false},
        {"no target goes on past 5518", "", true, {}, 0, false, true},
        {"no target, another answer", "", false, {{"unmountByMetadata", 4}}, 4, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::CallJournal journal;
        disk_testing::RecordingVdsManager manager(journal);
        for (const auto& [call, code] : c.failures)
            journal.failWith(call, code);
        auto unmounted = std::make_unique<MountableVolume>("vol1", ntfs());
        unmounted->setMountPoint(c.ownMountPoint);
        EXPECT_EQ(unmounted->unmountVolume("", c.lock, false), c.result);
        // A row without a mount point of its own has nothing to forget, so both lists are empty
        // there whatever the flag says.
        EXPECT_EQ(unmounted->getMountPoint().empty(), c.forgetsMountPoints || !*c.ownMountPoint);
        EXPECT_EQ(unmounted->getMountPoints().empty(), c.forgetsMountPoints || !*c.ownMountPoint);
        EXPECT_EQ(unmounted->isLocked(), c.locked);
    }
}

// A NAS staging volume has no disk behind it that could be exported, imported or mapped, so each
// of these calls has to succeed without asking the manager. The ordinary volume below is the
// contrast.
TEST_F(MountableVolumeTest, NasStagingVolumeLeavesTheDiskManagerAlone)
{
    auto nas = volume();
    nas->setNasStaging(true);
    EXPECT_EQ(nas->exportVolume(), 0);
    EXPECT_EQ(nas->importVolume(), 0);
    EXPECT_EQ(nas->removeVolume(), 0);
    EXPECT_EQ(nas->removeMappedLuns(true, true), 0);
    EXPECT_EQ(nas->updateVolumeWithLunMaps({}, {}), 0);
    EXPECT_THAT(journal_.calls(), IsEmpty());

    auto lun = volume();
    lun->setMetadata("<logicalVolume volName=\"vol1\"/>");
    journal_.failWith("exportVolume vol1", 5);
    EXPECT_EQ(lun->exportVolume(), 5);
    EXPECT_EQ(lun->importVolume(), 0);
    EXPECT_EQ(lun->updateVolumeWithLunMaps({}, {}), 0);
    // Updating the LUN maps marks an ordinary volume as mapped, even with empty lists.
    EXPECT_TRUE(lun->getLunMapFlag());
    // Export, import and the map update make one call each; the failed export is counted too.
    EXPECT_EQ(journal_.calls().size(), 3u);
}

// Covers three small rules: how the mount point list grows, where the mount prefix comes from, and
// that the NAS request is copied.
TEST_F(MountableVolumeTest, MountPointListsAndSpecs)
{
    auto mounted = volume();
    mounted->setMountPoint("M:\\a");
    mounted->setMountPoint("M:\\a");
    // An empty mount point clears the current one but neither adds to the list nor removes from
    // it.
    mounted->setMountPoint("");
    EXPECT_THAT(mounted->getMountPoints(), ElementsAre("M:\\a"));
    EXPECT_EQ(mounted->getMountPoint(), "");

    // The prefix is the text before the first colon of the spec, or of mntSpec when the spec is
    // empty or "*". "/dev/sdb1:ext4:rw" therefore wins over "data:ext4:rw", and "whole", which has
    // no colon, is returned complete.
    const struct {
        const char* spec;
        const char* mntSpec;
        const char* prefix;
    } cases[] = {
        {"*", "data:ext4:rw", "data"},
        {"/dev/sdb1:ext4:rw", "data:ext4:rw", "/dev/sdb1"},
        {"", "data:ext4:rw", "data"},
        {"whole", "", "whole"},
        {"*", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        mounted->setSpec(c.spec);
        mounted->setMntSpec(c.mntSpec);
        EXPECT_EQ(mounted->parseMountSpec(), c.prefix) << c.spec << "|" << c.mntSpec;
    }

    NasMountReq request;
    request.setServerName("filer");
    mounted->setNasMountReq(&request);
    // Changing the request after it was set shows that the volume holds its own copy; the caller
    // may alter or destroy its object.
    request.setServerName("other");
    ASSERT_NE(mounted->getNasMountReq(), nullptr);
    EXPECT_EQ(mounted->getNasMountReq()->getServerName(), "filer");
    mounted->setNasMountReq(nullptr);
    EXPECT_EQ(mounted->getNasMountReq(), nullptr);
}

TEST_F(MountableVolumeTest, MountedScanRefillsTheMountPoints)
{
    auto scanned = volume("M:\\own");
    // Neither this entry nor "M:\own" may survive the scan: the list is replaced by what the
    // manager reports.
    scanned->addMountPoint("M:\\gone");
    manager_.volumeMountPoints["vol1"] = {"M:\\x", "M:\\y"};
    manager_.scannedMetadata = "<logicalVolume volName=\"vol1\" fsType=\"NTFS\"/>";
    ASSERT_EQ(scanned->scanVolume(false, true), 0);
    EXPECT_THAT(scanned->getMountPoints(), ElementsAre("M:\\x", "M:\\y"));
    EXPECT_EQ(scanned->fetchVolumeMetadata(), manager_.scannedMetadata);

    // With none found the volume's own mount point is its only one; a failed query changes nothing else.
    manager_.volumeMountPoints.clear();
    // The query's code 2 is not passed on; the scan still returns 0 and falls back to the volume's
    // own mount point.
    journal_.failWith("getVolumeMountPoints vol1", 2);
    ASSERT_EQ(scanned->scanVolume(false, true), 0);
    EXPECT_THAT(scanned->getMountPoints(), ElementsAre("M:\\own"));

    // An unmounted scan leaves the list alone; a failed scan is returned.
    ASSERT_EQ(scanned->scanVolume(false, false), 0);
    journal_.failWith("scanVolumeAndUpdateMetadata vol1 mounted=1", 9);
    EXPECT_EQ(scanned->scanVolume(false, true), 9);
    // Four scans but only two queries: the unmounted scan and the failed one never ask for mount
    // points.
    EXPECT_EQ(journal_.callsStartingWith("getVolumeMountPoints").size(), 2u);
}

// The spec "*" is expected as prefix _archivelog with star=1, and "data:ext4:rw" as prefix data
// with star=0. The job is empty because no session is current.
TEST_F(MountableVolumeTest, RestoreOptionsAndVolumeMapsGoToTheDiskManager)
{
    auto restored = volume();
    NameValueCollection parameters;
    bool mountFlag = true;
    bool logVolume = true;
    restored->setSpec("*");
    ASSERT_EQ(restored->fetchRestoreOptions("<restore-options/>", parameters, &mountFlag, &logVolume), 0);
    restored->setSpec("");
    restored->setMntSpec("data:ext4:rw");
    ASSERT_EQ(restored->fetchRestoreOptions("<restore-options/>", parameters, &mountFlag, &logVolume), 0);
    EXPECT_EQ(restored->getRestoreOptions(), "<restore-options/>");
    journal_.failWith("fetchMountOptions restore prefix=data star=0 job=", 7);
    EXPECT_EQ(restored->fetchRestoreOptions("", parameters, &mountFlag, nullptr), 7);

    // An empty list of maps succeeds without a call, so the journal below holds just one line with
    // maps=1.
    EXPECT_EQ(restored->updateVolumeWithVolumeMaps({}, false), 0);
    EXPECT_EQ(restored->updateVolumeWithVolumeMaps({"<map/>"}, false), 0);
    EXPECT_EQ(restored->getVolumeMaps(), std::vector<std::string>{"<map/>"});
    EXPECT_EQ(journal_.calls(), (std::vector<std::string>{"fetchMountOptions restore prefix=_archivelog star=1 job=",
                                                          "fetchMountOptions restore prefix=data star=0 job=",
                                                          "fetchMountOptions restore prefix=data star=0 job=",
                                                          "fetchMountOptions maps=1 source=0 job="}));
}

// Three matches cause one getFsMetadata call, so the document is kept after the first. A match
// needs a disk map with the volume's uuid: maps[1] names vol1, maps[0] alone does not.
TEST_F(MountableVolumeTest, MetadataIsFetchedOnceByUuidAndMatchedAgainstDiskMaps)
{
    manager_.volumeMetadata["vol1"] = "<logicalVolume volName=\"vol1\" fsType=\"NTFS\"/>";
    auto matched = volume();
    std::vector<DiskMapDetails> maps{DiskMapDetails("other", "1", "lun1"), DiskMapDetails("vol1", "2", "lun2")};
    EXPECT_TRUE(matched->matchesDiskMaps(maps));
    EXPECT_FALSE(matched->matchesDiskMaps({maps[0]}));
    EXPECT_FALSE(matched->matchesDiskMaps({}));
    EXPECT_EQ(journal_.callsStartingWith("getFsMetadata").size(), 1u);

    // With the generic LVM metadata the volume matches even an empty list, so for this type the
    // maps do not decide.
    matched->setMetadata(kLvmMetadata);
    EXPECT_TRUE(matched->matchesDiskMaps({}));

    // Without metadata nothing can match.
    MountableVolume empty(false);
    // The map's uuid is left empty on purpose, so that a missing volume name could compare equal
    // to it; the answer still has to be false.
    EXPECT_FALSE(empty.matchesDiskMaps({DiskMapDetails("", "1", "lun1")}));
}

} // namespace
