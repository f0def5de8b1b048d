/*
 * Checks how getFsMetadataFromMappedLuns turns a set of mapped LUN ids into one XML description
 * per volume. It first scans the LUNs for their disks, then goes over the partitions of those
 * disks in passes; each pass that ends without an error is followed by a pause of 3 seconds, and a
 * disk without partitions leads to a volume re-enumeration and another pass, up to six in all.
 * MappedLunManager replaces the scan and the re-enumeration with answers set by the test, and
 * onReenumerate lets a test change the cache between two passes. The fixture's describe() makes
 * the call and parses what it returns.
 */
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/testing/cached_volume_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

namespace {

using disk_testing::kCachedVolumeE;
using std::chrono::milliseconds;

const std::string kMappedLunMetadataVolumeFolder = "\\\\?\\Volume{a1a1a1a1-0000-0000-0000-0000000000a1}\\";

std::string drive(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

// A manager whose mapped-LUN scan answers from a table (the disk of each LUN id, or a failure code) and whose
// volume re-enumerations run what the test gives for each one.
class MappedLunManager : public disk_testing::CachedHostManager {
public:
    int scanMappedLun(LunDescriptor& lun, std::string& diskName) override
    {
        // Copied before the descriptor is changed below, so scanned shows what the caller built
        // from its arguments.
        scanned.push_back(lun);
        auto failure = failures.find(lun.lunId);
        if (failure != failures.end())
            return failure->second;
        // Rewrites the caller's descriptor from type 5 to an address of type 1, since the
        // descriptor is passed by reference.
        if (lun.lunIdType == 5) {
            lun.lunIdType = 1;
            lun.lunLocalId = "hv:0:0:1";
        }
        // An id missing from the table gives an empty disk name together with a result of 0.
        diskName = disks[lun.lunId];
        return 0;
    }
    // Counts the passes' volume re-enumerations, which take the cache lock themselves (the passes hold none
    // across them); those of the descriptions, under their own lock, only run.
    int reenumerate(bool disks, bool volumes, bool lock, bool) override
    {
        if (!lock)
            return 0;
        EXPECT_FALSE(disks);
        EXPECT_TRUE(volumes);
        ++refreshes;
        // The callback gets the number of the re-enumeration, starting at 1, and runs before the
        // result is returned. A test can thus add volumes and still report a failure.
        if (onReenumerate)
            onReenumerate(refreshes);
        return refreshResult;
    }

    std::map<std::string, std::string> disks;
    std::map<std::string, int> failures;
    std::vector<LunDescriptor> scanned;
    std::function<void(int)> onReenumerate;
};

class MappedLunMetadataTest : public disk_testing::CachedVolumeHost {
protected:
    // The list goes in with one entry to show that descriptions are appended and earlier entries
    // kept. The first description is therefore at index 1, and the expected sizes are one more
    // than the number of descriptions.
    int describe(const std::map<std::string, bool>& boot, const std::map<std::string, std::string>& localIds = {})
    {
        texts_ = {"earlier"};
        int result = manager_.getFsMetadataFromMappedLuns(boot, localIds, texts_);
        for (size_t i = 1; i < texts_.size(); ++i)
            EXPECT_TRUE(wellFormedXml(texts_[i])) << texts_[i];
        return result;
    }
    // "(none)" stands for a missing attribute and "(unparsed)" for text that is no XML; an index
    // past the end throws.
    std::string attribute(size_t text, const std::string& name)
    {
        std::unique_ptr<XmlCommand> volume(XmlCommand::create(texts_.at(text)));
        return volume ? volume->getAttribute(name, "(none)") : "(unparsed)";
    }
    std::vector<milliseconds> pauses() { return clock_->sleeps(); }
    bool folderMounted()
    {
        std::vector<std::string> paths;
        return manager_.getVolumeMountPoints(kMappedLunMetadataVolumeFolder, paths) == 0 && !paths.empty();
    }

    MappedLunManager manager_;
    std::vector<std::string> texts_;
};

TEST_F(MappedLunMetadataTest, NoLunsPauseOnceAndDescribeNothing)
{
    EXPECT_EQ(describe({}), 0);
    EXPECT_EQ(texts_, std::vector<std::string>{"earlier"});
    // Even with nothing to describe the single pass ends with its pause.
    EXPECT_EQ(pauses(), std::vector<milliseconds>{milliseconds(3000)});
    EXPECT_EQ(manager_.refreshes, 0);
}

TEST_F(MappedLunMetadataTest, DescriptorsOfTheLunsAndFailedScans)
{
    manager_.disk(1, "L1");
    manager_.disks = {{"L1", drive(1)}, {"L2", drive(2)}, {"L3", drive(3)}, {"L4", drive(4)}};
    manager_.failures = {{"L3", 0x55}};
    // The first word of a local id chooses the type and is cut off: HYPV gives 5 and Pci gives 3.
    // An unknown word such as hctl leaves type 0 and an empty local id. The map hands over the
    // LUNs in the order of their ids, so the failure of L3 keeps L4 from being scanned, and its
    // code 0x55 is returned unchanged (85 in the log).
    EXPECT_EQ(describe({{"L1", true}, {"L2", false}, {"L3", false}, {"L4", false}},
                       {{"L1", "HYPV 4 0 0 1"}, {"L2", "Pci 0000:3b:00.0 0 1 2"}, {"L3", "hctl 1:0:0:1"}}),
              0x55);
    EXPECT_TRUE(logged("getFsMetadataFromMappedLuns - scanMappedLun for L3 failed 85"));
    ASSERT_EQ(manager_.scanned.size(), 3u); // L4 is not scanned
    EXPECT_EQ(manager_.scanned[0].lunIdType, 5);
    EXPECT_EQ(manager_.scanned[0].lunLocalId, "4 0 0 1");
    EXPECT_TRUE(manager_.scanned[0].bootDisk);
    EXPECT_EQ(manager_.scanned[1].lunIdType, 3);
    EXPECT_EQ(manager_.scanned[1].lunLocalId, "0000:3b:00.0 0 1 2");
    EXPECT_FALSE(manager_.scanned[1].bootDisk);
    EXPECT_EQ(manager_.scanned[2].lunIdType, 0);
    EXPECT_EQ(manager_.scanned[2].lunLocalId, "");
    // A failed scan ends the call before the first pass, so there is no pause.
    EXPECT_TRUE(pauses().empty());
}

TEST_F(MappedLunMetadataTest, SystemReservedIsLeftOutAndUnmountedInTheFirstPassOnly)
{
    // Disk 2 shows its partition only after the first re-enumeration; disk 9 is not in the cache at all.
    manager_.disk(1, "L1");
    manager_.disk(2, "L2");
    manager_.volume(kMappedLunMetadataVolumeFolder, 4096, {{1, 1048576, 4096}})->setLabel("System Reserved");
    manager_.volume(kCachedVolumeE, 4096, {{1, 2097152, 4096}});
    std::shared_ptr<VolumeObject> late;
    manager_.onReenumerate = [&](int count) {
        // Only the first re-enumeration adds the volume and the mount point; a later one would add
        // them a second time.
        if (count != 1)
            return;
        late = manager_.volume(disk_testing::kCachedVolumeR, 4096, {{2, 4194304, 4096}});
        // Mounted again: a later pass leaves it alone.
        std::filesystem::create_directories(root_->path() / "drives/C/mnt/vol1");
        platform::setVolumeMountPointW(L"C:\\mnt\\vol1\\", platform::fromUtf8(kMappedLunMetadataVolumeFolder));
    };
    manager_.disks = {{"L1", drive(1)}, {"L2", drive(2)}, {"L9", drive(9)}};
    // A failing re-enumeration is only logged. The next pass still runs, and the call returns 0.
    manager_.refreshResult = -5;
    ASSERT_TRUE(folderMounted());

    EXPECT_EQ(describe({{"L1", true}, {"L2", false}, {"L9", false}}), 0) << log_->text();
    // One re-enumeration is enough once disk 2 has its partition; disk 9, unknown to the cache, is
    // passed over and asks for no further pass.
    EXPECT_EQ(manager_.refreshes, 1);
    EXPECT_TRUE(logged("getFsMetadataFromMappedLuns - no partitions found on disk " + drive(2) +
                       ". Will reenumerate volume and retry"));
    EXPECT_TRUE(logged("getFsMetadataFromMappedLuns - reenumerate Volume failed 0x"));
    EXPECT_EQ(pauses(), (std::vector<milliseconds>{milliseconds(3000), milliseconds(3000)}));
    EXPECT_TRUE(folderMounted());
    // The earlier entry plus two volumes: System Reserved is missing, and the volume on disk 1 is
    // not described again by the second pass.
    ASSERT_EQ(texts_.size(), 3u);
    EXPECT_EQ(attribute(1, "volName"), kCachedVolumeE);
    EXPECT_EQ(attribute(2, "volName"), late->getName());
    // The boot LUN's flag reaches the volumes with an extent on it.
    EXPECT_EQ(attribute(1, "isBootVolume"), "true");
    EXPECT_EQ(attribute(2, "isBootVolume"), "(none)");
}

TEST_F(MappedLunMetadataTest, AVolumeOnTwoMappedDisksIsDescribedTwice)
{
    manager_.disk(1, "L1");
    manager_.disk(2, "L2");
    manager_.volume(kCachedVolumeE, 8192, {{1, 1048576, 4096}, {2, 1048576, 4096}});
    manager_.disks = {{"L1", drive(1)}, {"L2", drive(2)}};
    EXPECT_EQ(describe({{"L1", false}, {"L2", false}}), 0);
    ASSERT_EQ(texts_.size(), 3u);
    // Descriptions are made per disk and not merged by volume, so the same text appears once for
    // each of the two disks.
    EXPECT_EQ(texts_[1], texts_[2]);
    EXPECT_EQ(attribute(1, "isBootVolume"), "(none)");
}

TEST_F(MappedLunMetadataTest, ADiskThatNeverShowsAPartitionEndsTheSixthPass)
{
    manager_.disk(1, "L1");
    manager_.disk(2, "L2");
    manager_.volume(kCachedVolumeE, 4096, {{1, 1048576, 4096}});
    manager_.disks = {{"L1", drive(1)}, {"L2", drive(2)}};
    EXPECT_EQ(describe({{"L1", false}, {"L2", false}}), 0);
    // Five re-enumerations lie between six passes. Giving up on disk 2 is no error: the result is
    // 0, and the volume on disk 1 is described once, not six times.
    EXPECT_EQ(manager_.refreshes, 5);
    EXPECT_EQ(pauses(), std::vector<milliseconds>(6, milliseconds(3000)));
    ASSERT_EQ(texts_.size(), 2u);
    EXPECT_EQ(attribute(1, "volName"), kCachedVolumeE);
}

TEST_F(MappedLunMetadataTest, APartitionWithoutItsVolumeAndAFailedDescription)
{
    manager_.disk(1, "L1");
    // The volume is used only to create a partition on disk 1 and is never added to the cache as a
    // volume. Once the reference is dropped, the partition remains without a volume to be found.
    auto gone = std::make_shared<VolumeObject>("\\\\?\\Volume{44444444-0000-0000-0000-000000000004}\\", 4096);
    manager_.addPartitionsFromExtents(gone, {{1, 1048576, 4096}});
    gone.reset();
    manager_.disks = {{"L1", drive(1)}};
    EXPECT_EQ(describe({{"L1", false}}), -1);
    EXPECT_TRUE(logged("getFsMetadataFromMappedLuns - failed to find volume for partition on Disk " + drive(1)));
    EXPECT_TRUE(pauses().empty());

    // A volume the cache lists but cannot describe (its path leads nowhere) fails the whole call after the
    // volumes before it were described.
    manager_.disk(2, "L2");
    manager_.volume(kCachedVolumeE, 4096, {{2, 1048576, 4096}});
    manager_.volume("\\\\?\\Volume{55555555-0000-0000-0000-000000000005}\\", 4096, {{2, 2097152, 4096}});
    // Replaces the table, so the broken partition on disk 1 plays no part in the second call.
    manager_.disks = {{"L2", drive(2)}};
    EXPECT_EQ(describe({{"L2", false}}), -1);
    EXPECT_EQ(texts_.size(), 2u);
    EXPECT_TRUE(logged("getFsMetadataFromMappedLuns - getFsMetadata for \\\\?\\Volume{55555555"));
}

} // namespace
