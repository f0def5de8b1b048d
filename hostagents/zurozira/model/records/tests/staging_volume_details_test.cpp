/*
 * Checks the initial values of a staging volume's details, the filtering of its further names, and
 * how far a copy is independent of its original. Names are added in one or two calls to show that
 * the separator also comes right across calls.
 */
#include "hostagents/zurozira/model/records/staging_volume_details.h"

#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

#include <gtest/gtest.h>

TEST(StagingVolumeDetails, Defaults)
{
    StagingVolumeDetails details;
    EXPECT_EQ(details.getZfsCompression(), "off");
    EXPECT_EQ(details.getZfsDedup(), "off");
    EXPECT_EQ(details.getOtherNames(), "");
    EXPECT_EQ(details.getStagingSize(), 0u);
    EXPECT_FALSE(details.getRawBlockDevice());
    EXPECT_TRUE(details.getStagingDisks().empty());
}

// With "x" already present, adding the uuid, "a" and "a" gives "x,a,a": the uuid is skipped
// without leaving a stray comma, and the duplicate stays.
TEST(StagingVolumeDetails, AddOtherNamesSkipsTheUuidInAnyCase)
{
    struct Case {
        const char* before;
        std::vector<std::string> names;
        const char* after;
    } cases[] = {
        {"", {"VOL-UUID-A"}, ""},
        {"", {"a", "b"}, "a,b"},
        {"x", {"vol-uuid-a", "a", "a"}, "x,a,a"},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        StagingVolumeDetails details;
        // Has to come before the names, which are compared with the uuid as they are added.
        details.setUuid("vol-uuid-a");
        if (*c.before)
            details.addOtherNames({c.before});
        details.addOtherNames(c.names);
        EXPECT_EQ(details.getOtherNames(), c.after) << c.before;
    }
}

TEST(StagingVolumeDetails, CopyHasItsOwnDiskListSharingNasRequests)
{
    StagingVolumeDetails details;
    NasMountReq request;
    request.setServerName("srv");
    StagingDiskDetails disk;
    disk.setStagingLun("lun0");
    disk.setNasMountReq(request);
    details.addStagingDisk(disk);
    // The list holds its own copy of the disk, so renaming the local one leaves the first entry at
    // "lun0".
    disk.setStagingLun("lun1");
    details.addStagingDisk(disk);

    StagingVolumeDetails copy(details);
    copy.addStagingDisk(StagingDiskDetails());
    // Edits the copy's list in place through the returned reference; the original must keep "lun0"
    // and its two disks.
    copy.getStagingDisks()[0].setStagingLun("changed");
    EXPECT_EQ(details.getStagingDisks().size(), 2u);
    EXPECT_EQ(copy.getStagingDisks().size(), 3u);
    EXPECT_EQ(details.getStagingDisks()[0].getStagingLun(), "lun0");
    // Index 1 was left alone in both lists, so the two entries must still give the same request.
    EXPECT_EQ(copy.getStagingDisks()[1].getNasMountReq(), details.getStagingDisks()[1].getNasMountReq());

    StagingVolumeDetails assigned;
    assigned = details;
    EXPECT_EQ(assigned.getStagingDisks().size(), 2u);
}
