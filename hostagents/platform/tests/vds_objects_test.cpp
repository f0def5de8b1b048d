/*
 * Follows a dynamic disk and a basic disk through the disk service after each is taken away. The
 * fixture writes both images, remembers the volume of each, and marks a disk as absent by
 * rewriting its stored record. The dynamic disk stays visible as missing until its volume is
 * deleted and the disk is removed from the pack, while the basic disk disappears at once with its
 * pack and volume. Objects and ids are fetched while the disks are present and used again
 * afterwards, so the tests also cover handles that outlive a change in the store.
 */
#include "hostagents/platform/vds_objects.h"

#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volumes_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

using platform::testing::kMiB;

class VdsObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-vdsobjects-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/disks");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // Disk 1 basic, disk 2 dynamic: a logical-disk-manager partition and a volume beside it.
        platform::testing::writeMbrDisk(root_, 1, 32 * kMiB, 0x101, {{0x07, 2048, 4096}});
        platform::testing::writeMbrDisk(root_, 2, 32 * kMiB, 0x102, {{0x42, 2048, 4096}, {0x07, 8192, 4096}});
        // Runs after the root is set and both images exist, since the list is built from them. A
        // volume on any disk but disk 1 lands in dynamicVolume_.
        for (const SimVolume& volume : listSimVolumes())
            (volume.disk == 1 ? basicVolume_ : dynamicVolume_) = volume;
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // Looks through dynamicPack_, so packByGetObject has to run first. Disk 2 is matched as
    // \\?\PhysicalDrive2; with no match the id is all zeros.
    VdsId diskId(uint32_t disk)
    {
        for (const auto& candidate : disksOf(*dynamicPack_)) {
            VdsDiskProp prop;
            candidate->getProperties(prop);
            if (prop.name == L"\\\\?\\PhysicalDrive" + std::to_wstring(disk))
                return prop.id;
        }
        return VdsId{};
    }
    // The dynamic provider's own pack, fetched again by its id.
    std::shared_ptr<VdsPack> packByGetObject()
    {
        std::vector<std::shared_ptr<VdsSwProvider>> providers;
        EXPECT_EQ(vdsQueryProviders(providers), S_OK);
        std::vector<std::shared_ptr<VdsPack>> packs;
        // The dynamic provider is the second in the list, after the basic one; at() throws instead
        // of reading past the end if it is not there.
        EXPECT_EQ(providers.at(1)->queryPacks(packs), S_OK);
        VdsPackProp prop;
        EXPECT_EQ(packs.at(0)->getProperties(prop), S_OK);
        std::shared_ptr<VdsPack> pack;
        // Each kind of object has its own output argument, so the ones for disk and volume are
        // passed as null.
        EXPECT_EQ(vdsGetObject(prop.id, VDS_OT_PACK, nullptr, nullptr, &pack), S_OK);
        // Kept in the fixture because diskId searches this pack, and the test looks the id up
        // again once the pack is gone.
        dynamicPack_ = pack;
        dynamicPackId_ = prop.id;
        return pack;
    }
    static std::vector<std::shared_ptr<VdsDisk>> disksOf(VdsPack& pack)
    {
        std::vector<std::shared_ptr<VdsDisk>> disks;
        EXPECT_EQ(pack.queryDisks(disks), S_OK);
        return disks;
    }
    // Collects the properties in the order of queryVolumes and checks every call, so an empty
    // result with no failure means the pack has no volumes.
    static std::vector<VdsVolumeProp> volumesOf(VdsPack& pack)
    {
        std::vector<std::shared_ptr<VdsVolume>> volumes;
        EXPECT_EQ(pack.queryVolumes(volumes), S_OK);
        std::vector<VdsVolumeProp> props;
        for (const auto& volume : volumes) {
            props.emplace_back();
            EXPECT_EQ(volume->getProperties(props.back()), S_OK);
        }
        return props;
    }
    // Changes only the present flag and leaves the image file alone. The record is read first so
    // that writing it back keeps its other values.
    void takeAway(uint32_t disk)
    {
        SimDiskRecord record;
        ASSERT_TRUE(readSimDiskRecord(disk, record));
        record.present = false;
        ASSERT_TRUE(writeSimDiskRecord(disk, record));
    }

    std::string root_;
    SimVolume basicVolume_;
    SimVolume dynamicVolume_;
    // Null until packByGetObject has run.
    std::shared_ptr<VdsPack> dynamicPack_;
    VdsId dynamicPackId_{};
};

// Each refusal is checked before the step that lifts it: first with the disk present, then with it
// missing, and last with the volume deleted and the disk removed.
TEST_F(VdsObjectsTest, AMissingDynamicDiskStaysInItsPackUntilCleared)
{
    std::shared_ptr<VdsPack> pack = packByGetObject();
    ASSERT_TRUE(pack);
    // Taken while the disk is present; the same id still finds it once it is missing.
    const VdsId dynamicDisk = diskId(2);
    ASSERT_EQ(disksOf(*pack).size(), 1u);
    std::vector<VdsVolumeProp> volumes = volumesOf(*pack);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].status, VDS_VS_ONLINE);
    // The volume's name has no trailing backslash and guidPath has one, so it is added for the
    // comparison.
    EXPECT_EQ(volumes[0].name + L"\\", dynamicVolume_.guidPath);

    // A volume in use is never deleted, nor a disk that is present taken out of the pack.
    std::shared_ptr<VdsVolume> volume;
    ASSERT_EQ(vdsGetObject(volumes[0].id, VDS_OT_VOLUME, nullptr, &volume), S_OK);
    EXPECT_EQ(volume->deleteVolume(true), VDS_E_NOT_SUPPORTED);
    EXPECT_EQ(pack->removeMissingDisk(dynamicDisk), VDS_E_OBJECT_NOT_FOUND);

    takeAway(2);
    std::shared_ptr<VdsDisk> disk;
    ASSERT_EQ(vdsGetObject(dynamicDisk, VDS_OT_DISK, &disk, nullptr), S_OK);
    VdsDiskProp diskProp;
    ASSERT_EQ(disk->getProperties(diskProp), S_OK);
    EXPECT_EQ(diskProp.status, VDS_DS_MISSING);
    // The pack was fetched before the disk went away, yet it reports the volume as failed, so its
    // answers follow the store's current state.
    volumes = volumesOf(*pack);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].status, VDS_VS_FAILED);
    // Once the disk is missing the argument decides: false is still refused and true deletes. With
    // the disk present even true was refused.
    EXPECT_EQ(volume->deleteVolume(false), VDS_E_NOT_SUPPORTED);
    EXPECT_EQ(volume->deleteVolume(true), S_OK);
    // Deleting the volume also takes its element out of the volumes file, not just out of the
    // pack's list.
    EXPECT_FALSE(volumeElementOfGuid(guidOfVolumePath(dynamicVolume_.guidPath)).has_value());
    EXPECT_TRUE(volumesOf(*pack).empty());

    EXPECT_EQ(pack->removeMissingDisk(dynamicDisk), S_OK);
    SimDiskRecord record;
    ASSERT_TRUE(readSimDiskRecord(2, record));
    // The record file stays and the removal is noted in it as a key, after which the disk's id no
    // longer resolves.
    EXPECT_EQ(record.otherKeys["dynamicpack"], "removed");
    EXPECT_EQ(vdsGetObject(dynamicDisk, VDS_OT_DISK, &disk, nullptr), VDS_E_OBJECT_NOT_FOUND);
    // The pack had no other disk: it is gone with it.
    std::shared_ptr<VdsPack> again;
    EXPECT_EQ(vdsGetObject(dynamicPackId_, VDS_OT_PACK, nullptr, nullptr, &again), VDS_E_OBJECT_NOT_FOUND);
}

TEST_F(VdsObjectsTest, ABasicDisksPackIsFoundByIdAndHasNoMissingDisks)
{
    std::shared_ptr<VdsPack> pack;
    std::vector<std::shared_ptr<VdsSwProvider>> providers;
    ASSERT_EQ(vdsQueryProviders(providers), S_OK);
    std::vector<std::shared_ptr<VdsPack>> packs;
    ASSERT_EQ(providers.at(0)->queryPacks(packs), S_OK);
    ASSERT_EQ(packs.size(), 1u);
    VdsPackProp prop;
    ASSERT_EQ(packs[0]->getProperties(prop), S_OK);
    ASSERT_EQ(vdsGetObject(prop.id, VDS_OT_PACK, nullptr, nullptr, &pack), S_OK);
    std::vector<VdsVolumeProp> volumes = volumesOf(*pack);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].name + L"\\", basicVolume_.guidPath);
    // A basic pack rejects the operation itself, whereas the dynamic pack answers
    // VDS_E_OBJECT_NOT_FOUND for a disk that is not missing.
    EXPECT_EQ(pack->removeMissingDisk(VdsId{}), VDS_E_NOT_SUPPORTED);

    // A basic disk taken away leaves no trace: its pack and volume are gone.
    takeAway(1);
    // The ids were read while the disk was present, so these lookups fail because of the disk's
    // absence.
    EXPECT_EQ(vdsGetObject(prop.id, VDS_OT_PACK, nullptr, nullptr, &pack), VDS_E_OBJECT_NOT_FOUND);
    std::shared_ptr<VdsVolume> volume;
    EXPECT_EQ(vdsGetObject(volumes[0].id, VDS_OT_VOLUME, nullptr, &volume), VDS_E_OBJECT_NOT_FOUND);
}

} // namespace
