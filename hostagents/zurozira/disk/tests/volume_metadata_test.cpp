/*
 * Checks the XML that getFsMetadata writes for a volume, and that getVolumeDetailsFromMetadata
 * reads the same values back. Each test first registers disks and volume extents with manager_,
 * because the writer finds the volume and its LUNs in that cache. Start offsets are written as the
 * key from PartitionObject::startKeyOf, so the expected texts compute it too. Disk maps and LUN
 * maps passed to the call change the identity written for a host object. The last test covers
 * buildLunExtentXml, which writes a single extent and needs no cache.
 */
#include "hostagents/zurozira/disk/partition_object.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/disk/testing/cached_volume_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using disk_testing::kCachedVolumeE;

const std::string kVolumeMetadataDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class VolumeMetadataTest : public disk_testing::CachedVolumeHost {
protected:
    // For calls that are expected to succeed. It uses EXPECT because ASSERT macros cannot be used
    // in a function that returns a value, so after a failure the caller still goes on with
    // whatever the text holds.
    std::string metadata(const FsProp& prop, const std::string& mountPoint,
                         const std::vector<DiskMapDetails>& diskMaps = {}, std::vector<LunDescriptor> lunMaps = {})
    {
        std::string text = "unchanged";
        EXPECT_EQ(manager_.getFsMetadata("E:\\", prop, mountPoint, diskMaps, lunMaps, text), 0);
        EXPECT_TRUE(wellFormedXml(text)) << text;
        return text;
    }
    static std::string key(uint64_t offset) { return std::to_string(PartitionObject::startKeyOf(offset)); }
};

TEST_F(VolumeMetadataTest, OneExtentGivesItsKeyAndLengthOnTheVolumeAndItsHostObject)
{
    manager_.disk(1, "600A0B80001");
    // An extent is given as disk number, start offset and length, so this one lies on disk 1
    // registered above.
    manager_.volume(kCachedVolumeE, 4096, {{1, 1048576, 2048}});
    FsProp prop;
    prop.fsType = "NTFS";
    prop.blockSize = 4096;
    prop.fileRecordSize = 1024;
    prop.mountOptions = "ro";
    std::string text = metadata(prop, "E:\\");
    // The volume's uniqueId joins LUN id, start key and length with colons: 600A0B80001, the key
    // of 1048576, then 2048. The host object repeats the three as separate attributes.
    EXPECT_EQ(text, kVolumeMetadataDeclaration +
                        "<logicalVolume blockSize=\"4096\" fileRecordSize=\"1024\" fsType=\"NTFS\" "
                        "isClustered=\"false\" mountOptions=\"ro\" mountPoint=\"E:\\\" uniqueId=\"600A0B80001:" +
                        key(1048576) +
                        ":2048\" volName=\"E:\\\"><hostObject uniqueId=\"600A0B80001\" volumeLength=\"2048\" "
                        "volumeStartOffset=\"" +
                        key(1048576) + "\"/></logicalVolume>");

    // Read back into the same fields.
    VolumeDetails details;
    ASSERT_EQ(manager_.getVolumeDetailsFromMetadata(text, details), 0);
    EXPECT_EQ(details.getVolUuid(), "E:\\");
    EXPECT_EQ(details.getMountPoint(), "E:\\");
    EXPECT_EQ(details.getUniqueId(), "600A0B80001:" + key(1048576) + ":2048");
    EXPECT_EQ(details.getFsProp().fsType, "NTFS");
    // The text holds no code, only fsType; the reader derives 4 from "NTFS".
    EXPECT_EQ(details.getFsProp().fsTypeCode, 4);
    EXPECT_EQ(details.getFsProp().blockSize, 4096);
    EXPECT_EQ(details.getFsProp().fileRecordSize, 1024u);
    EXPECT_EQ(details.getFsProp().mountOptions, "ro");
    EXPECT_FALSE(details.isBootVolume());
    ASSERT_EQ(details.getLunExtents().size(), 1u);
    EXPECT_EQ(details.getLunExtents()[0].getLunDescriptor().lunId, "600A0B80001");
    // Reading does not turn the key back into an offset: the extent's start is the key itself.
    EXPECT_EQ(details.getLunExtents()[0].getStartOffset(), PartitionObject::startKeyOf(1048576));
    EXPECT_EQ(details.getLunExtents()[0].getLength(), 2048u);
}

TEST_F(VolumeMetadataTest, TwoLunsKeepExtentOrderOnTheVolumeAndPutTheLastHostObjectFirst)
{
    // The third argument decides whether a host object gets a local id: LUNONE is written with
    // "hctl scsi1:0:1:2", LUNTWO without a localId attribute.
    manager_.disk(1, "LUNONE", "scsi1");
    manager_.disk(2, "LUNTWO");
    manager_.volume(kCachedVolumeE, 4096, {{1, 0, 10}, {2, 512, 20}});
    std::string text = metadata(FsProp{}, "");
    // Defaults: no mount point, options or type; block size -1, record size 0; isClustered always written.
    EXPECT_EQ(text, kVolumeMetadataDeclaration +
                        "<logicalVolume blockSize=\"-1\" fileRecordSize=\"0\" isClustered=\"false\" "
                        "uniqueId=\"LUNONE:0:10,LUNTWO:" +
                        key(512) +
                        ":20\" volName=\"E:\\\"><hostObject uniqueId=\"LUNTWO\" volumeLength=\"20\" "
                        "volumeStartOffset=\"" +
                        key(512) +
                        "\"/><hostObject localId=\"hctl scsi1:0:1:2\" uniqueId=\"LUNONE\" "
                        "volumeLength=\"10\" volumeStartOffset=\"0\"/></logicalVolume>");

    VolumeDetails details;
    ASSERT_EQ(manager_.getVolumeDetailsFromMetadata(text, details), 0);
    ASSERT_EQ(details.getLunExtents().size(), 2u);
    // The reader keeps document order, and the writer put the last extent first, so the extents
    // come back reversed from the order they were registered in.
    EXPECT_EQ(details.getLunExtents()[0].getLunDescriptor().lunId, "LUNTWO");
    EXPECT_EQ(details.getLunExtents()[1].getLunDescriptor().lunIdType, 1);
    EXPECT_EQ(details.getLunExtents()[1].getLunDescriptor().lunLocalId, "scsi1:0:1:2");
    // The default of -1 survives the round trip, so this attribute must be read as a signed
    // number.
    EXPECT_EQ(details.getFsProp().blockSize, -1);
}

TEST_F(VolumeMetadataTest, DiskMapsGiveEveryHostObjectTheBackedUpIdAndNoLocalId)
{
    manager_.disk(1, "LUNONE", "scsi1");
    manager_.disk(2, "LUNTWO", "scsi2");
    manager_.volume(kCachedVolumeE, 4096, {{1, 0, 10}, {2, 0, 20}});
    // Both host objects take BACKEDUP, the first argument of the first entry. Neither the second
    // entry nor the mapped ids MAPPED and Y appear, and the cached ids LUNONE and LUNTWO are
    // replaced.
    std::string text =
        metadata(FsProp{}, "", {DiskMapDetails("BACKEDUP", "0", "MAPPED"), DiskMapDetails("X", "1", "Y")});
    EXPECT_NE(text.find("<hostObject uniqueId=\"BACKEDUP\" volumeLength=\"20\" volumeStartOffset=\"0\"/>"
                        "<hostObject uniqueId=\"BACKEDUP\" volumeLength=\"10\" volumeStartOffset=\"0\"/>"),
              std::string::npos)
        << text;
    // Both disks were registered with an adapter name, which would otherwise give them a localId.
    EXPECT_EQ(text.find("localId"), std::string::npos);
}

TEST_F(VolumeMetadataTest, ALunMapEntryReplacesTheIdentityAndMarksTheBootVolume)
{
    // Lower case here and upper case in the LUN map below: the match ignores case, and the map's
    // spelling is what gets written.
    manager_.disk(1, "600a0b80001");
    manager_.volume(kCachedVolumeE, 4096, {{1, 0, 10}});
    manager_.clusterDisks = {"\\\\.\\PHYSICALDRIVE1"};
    // Shows up as isUEFIBoot only on a boot volume. It stays true for the second call below, where
    // the attribute is absent all the same.
    manager_.gptBoot = true;
    LunDescriptor mapped;
    mapped.lunId = "600A0B80001";
    mapped.lunIdType = 3;
    mapped.lunLocalId = "0000:3b:00.0";
    mapped.bootDisk = true;
    // Stands first in the list with an id the volume does not have, so picking an entry by
    // position instead of by id would show in the text.
    LunDescriptor other;
    other.lunId = "OTHER";
    other.bootDisk = true;
    std::string text = metadata(FsProp{}, "", {}, {other, mapped});
    EXPECT_NE(text.find("isBootVolume=\"true\""), std::string::npos) << text;
    EXPECT_NE(text.find("isUEFIBoot=\"true\""), std::string::npos);
    EXPECT_NE(text.find("isClustered=\"true\""), std::string::npos);
    EXPECT_NE(text.find("<hostObject localId=\"pci 0000:3b:00.0\" uniqueId=\"600A0B80001\""), std::string::npos);
    EXPECT_NE(text.find("uniqueId=\"600A0B80001:0:10\""), std::string::npos);

    // Neither the mount point nor a LUN-map entry names a boot disk: no boot flags at all.
    mapped.bootDisk = false;
    text = metadata(FsProp{}, "E:\\", {}, {mapped});
    EXPECT_EQ(text.find("isBootVolume"), std::string::npos);
    EXPECT_EQ(text.find("isUEFIBoot"), std::string::npos);
    // A boot path equal to the mount point is enough by itself; this call passes no LUN map.
    manager_.bootPath = "E:\\";
    text = metadata(FsProp{}, "E:\\");
    EXPECT_NE(text.find("isBootVolume=\"true\""), std::string::npos);
}

TEST_F(VolumeMetadataTest, AVolumeTheCacheDoesNotKnowFailsAtOnceAndLeavesTheTextAlone)
{
    std::string text = "unchanged";
    std::vector<LunDescriptor> none;
    // The lookup fails before any retry, so no pause is recorded and the output argument keeps its
    // value.
    EXPECT_EQ(manager_.getFsMetadata("E:\\", FsProp{}, "", {}, none, text), -1);
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(clock_->sleeps().empty());
    EXPECT_TRUE(logged("getFsMetadata - getVolumeFromPath failed to find volume E:\\"));

    // Known but on no cached disk: four attempts with their pauses, then the failure.
    manager_.volume(kCachedVolumeE, 4096, {{9, 0, 10}});
    EXPECT_EQ(manager_.getFsMetadata("E:\\", FsProp{}, "", {}, none, text), -1);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(clock_->sleeps().size(), 4u);
}

TEST_F(VolumeMetadataTest, TheLunExtentElementOfAPhysicalComponent)
{
    LunExtent extent;
    LunDescriptor lun;
    lun.lunId = "600A0B80001";
    extent.setLunDescriptor(lun);
    extent.setStartOffset(2048);
    // This is 2^64 - 1, the largest 64-bit value. It must be printed in full; going through a
    // signed type would give -1.
    extent.setLength(18446744073709551615ull);
    std::string text;
    ASSERT_EQ(manager_.buildLunExtentXml(extent, text), 0);
    EXPECT_EQ(text, kVolumeMetadataDeclaration +
                        "<LunExtent length=\"18446744073709551615\" startOffset=\"2048\" uuid=\"600A0B80001\"/>");
    EXPECT_TRUE(wellFormedXml(text));
}

} // namespace
