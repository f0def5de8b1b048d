/*
 * Checks how a volume described by metadata is found on this host and how the metadata is then
 * rewritten. An unmounted volume is found by scanning the LUN of each host object, which a table
 * in the overriding manager answers; a mounted one is found by matching extents against the cached
 * disks and volumes. Both roads start in scanVolumeAndUpdateMetadata and are chosen by its mounted
 * argument. They share the parsing of the text but differ in result codes and in whether the mount
 * point is filled in. Failing calls must leave the text as it was.
 */
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/disk/partition_object.h"
#include "hostagents/zurozira/disk/testing/cached_volume_host.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using disk_testing::kCachedVolumeE;
using disk_testing::kCachedVolumeR;

const std::string kVolumeV = "\\\\?\\Volume{11111111-0000-0000-0000-000000000001}\\";
const std::string kVolumeW = "\\\\?\\Volume{22222222-0000-0000-0000-000000000002}\\";
const std::string kVolumeFolder = "\\\\?\\Volume{a1a1a1a1-0000-0000-0000-0000000000a1}\\";

// A manager whose LUN scan answers from a table: the volume each LUN id leads to (or a failure code), the local
// form a PCI or Hyper-V address converts to; every call is kept.
class ScanningManager : public disk_testing::CachedHostManager {
public:
    // The arguments of one scanLun call as they were on entry, before the override changes any of
    // them.
    struct Scan {
        LunDescriptor lun;
        bool skipRescan = false;
        PartitionRequest partition;
        bool bringOnline = false;
        bool refreshVolumes = false;
        int32_t retries = 0;
    };
    int scanLun(LunDescriptor& lun, std::string& name, bool& skipRescan, std::vector<std::string>*,
                std::vector<std::string>*, const PartitionRequest* partition, bool bringOnline, bool refreshVolumes,
                int32_t retries) override
    {
        // The record is made first because lun and skipRescan are references changed below. A
        // missing partition request is kept as a default one.
        scans.push_back(
            {lun, skipRescan, partition ? *partition : PartitionRequest{}, bringOnline, refreshVolumes, retries});
        // Reports the rescan as done. The next scan of the same volume should then arrive with the
        // flag already set.
        skipRescan = true;
        // Types 3 and 5 are the PCI and Hyper-V addresses. They are turned into type 1 with the
        // local form, and the caller is expected to write that back to the metadata.
        if (lun.lunIdType == 3 || lun.lunIdType == 5) {
            lun.lunIdType = 1;
            lun.lunLocalId = localForm;
        }
        auto result = failures.find(lun.lunId);
        // A failure code wins over a volume entry for the same LUN and leaves the name unset.
        if (result != failures.end())
            return result->second;
        // An id missing from the table gets an empty name, because operator[] inserts one, and the
        // scan still returns 0.
        name = volumes[lun.lunId];
        return 0;
    }

    std::map<std::string, std::string> volumes;
    std::map<std::string, int> failures;
    std::string localForm = "scsi3:0:1:2";
    std::vector<Scan> scans;
};

class VolumeScanningTest : public disk_testing::CachedVolumeHost {
protected:
    int scan(std::string& text, bool mounted)
    {
        // The marker values show whether a road wrote the volume name and mount point or left them
        // alone.
        volumeName_ = "unchanged";
        mountPoint_ = "unchanged";
        // Starts as false for each volume, so its first LUN is the one that may cause a rescan.
        bool skipRescan = false;
        int result = manager_.scanVolumeAndUpdateMetadata(text, volumeName_, mountPoint_, {}, skipRescan, mounted,
                                                          nullptr, nullptr);
        // The text is checked for being well formed after success only; failing cases may start
        // from text that is not XML at all.
        if (result == 0) {
            EXPECT_TRUE(wellFormedXml(text)) << text;
        }
        return result;
    }
    // The volumeStartOffset attribute holds the start key that PartitionObject derives from an
    // offset, not the plain offset, so tests pass offsets through here.
    static std::string key(uint64_t offset) { return std::to_string(PartitionObject::startKeyOf(offset)); }
    static std::string hostObject(const std::string& lunId, uint64_t offset, uint64_t length,
                                  const std::string& more = "")
    {
        // The text in more is added as it is, so it has to begin with a space, as in the
        // pciSlotNumber example below.
        return "<hostObject uniqueId=\"" + lunId + "\" volumeStartOffset=\"" + key(offset) + "\" volumeLength=\"" +
               std::to_string(length) + "\"" + more + "/>";
    }
    static std::string volumeText(const std::string& children, const std::string& attributes = "")
    {
        // Yields volName="E:\" and mountPoint="E:\", values from the source host which a
        // successful scan has to replace.
        return "<logicalVolume volName=\"E:\\\" mountPoint=\"E:\\\"" + attributes + ">" + children + "</logicalVolume>";
    }
    std::unique_ptr<XmlCommand> parsed(const std::string& text)
    {
        return std::unique_ptr<XmlCommand>(XmlCommand::create(text));
    }

    ScanningManager manager_;
    std::string volumeName_;
    std::string mountPoint_;
};

TEST_F(VolumeScanningTest, AVolumeWithoutExtentsIsNotFoundOnEitherRoad)
{
    // Without host objects there is nothing to look for. The scanning road answers -1 and the
    // mounted road 5179, and no LUN is scanned on either.
    std::string text = volumeText("");
    EXPECT_EQ(scan(text, false), -1);
    EXPECT_TRUE(logged("scanVolumeAndUpdateMetadata - Failed to scan volume from metadata\n"));
    EXPECT_EQ(scan(text, true), 5179);
    EXPECT_TRUE(logged("scanMountedVolumeAndUpdateMetadata - findVolumeWithLunExtents failed"));
    EXPECT_EQ(text, volumeText(""));
    EXPECT_TRUE(manager_.scans.empty());
}

TEST_F(VolumeScanningTest, UnusableTextsFailOnBothRoads)
{
    // Text that cannot be parsed gives -1 on both roads. A host object with missing attributes
    // gives -1 when scanning but 5179 on the mounted road, where it counts as a volume not found.
    struct Case {
        std::string text;
        bool mounted;
        int result;
        const char* message;
    } cases[] = {
        {"", false, -1, "scanVolumeAndUpdateMetadata - Failed to scan volume from metadata: Failed to deserialize xml"},
        {"<other/>", false, -1, "scanVolumeAndUpdateMetadata - Failed to scan volume from metadata: Invalid xml"},
        {"not xml", false, -1, "scanVolumeAndUpdateMetadata - Failed to scan volume from metadata: Invalid xml"},
        {volumeText("<hostObject uniqueId=\"L1\" volumeLength=\"1\"/>"), false, -1,
         "scanVolume - Failed to scan volume from metadata: Invalid host object XML attributes"},
        // A start that does not read would otherwise ask for any partition of the LUN.
        {volumeText("<hostObject uniqueId=\"L1\" volumeStartOffset=\"x\" volumeLength=\"1\"/>"), false, -1,
         "scanVolume - Failed to scan volume from metadata: Invalid host object XML attributes"},
        {"", true, -1,
         "scanMountedVolumeAndUpdateMetadata - Failed to scan mounted volume from metadata: Failed to deserialize xml"},
        {"not xml", true, -1,
         "scanMountedVolumeAndUpdateMetadata - Failed to scan mounted volume from metadata: Invalid xml"},
        {volumeText("<hostObject uniqueId=\"L1\"/>"), true, 5179,
         "scanMountedVolumeAndUpdateMetadata - getLunExtentFromMetadata failed -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        EXPECT_EQ(scan(text, c.mounted), c.result);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(logged(c.message)) << log_->text();
    }
    // Bad attributes are noticed before the first scan, so no LUN is brought online for a
    // description that cannot be used.
    EXPECT_TRUE(manager_.scans.empty());
}

TEST_F(VolumeScanningTest, EveryExtentMustLeadToTheSameVolume)
{
    // L1 and L2 lead to the same volume and L3 to another, which makes L1 with L2 a valid
    // description and L1 with L3 a mixed one.
    manager_.volumes = {{"L1", kVolumeV}, {"L2", kVolumeV}, {"L3", kVolumeW}};
    std::string text =
        volumeText(hostObject("L1", 1048576, 4096, " pciSlotNumber=\"7\"") + hostObject("L2", 0, 8192), " pack=\"p\"");
    ASSERT_EQ(scan(text, false), 0);
    EXPECT_EQ(volumeName_, kVolumeV);
    EXPECT_EQ(mountPoint_, "unchanged"); // this road leaves the mount point alone
    auto volume = parsed(text);
    EXPECT_EQ(volume->getAttribute("volName"), kVolumeV);
    EXPECT_EQ(volume->getAttribute("pack"), "p");
    ASSERT_EQ(manager_.scans.size(), 2u);
    // A reference into the scans vector; it must not be used after the clear() further down.
    const ScanningManager::Scan& first = manager_.scans[0];
    EXPECT_EQ(first.lun.lunId, "L1");
    EXPECT_EQ(first.lun.lunIdType, 0);
    EXPECT_EQ(first.lun.pciSlotNumber, 7);
    EXPECT_EQ(first.partition.start, PartitionObject::startKeyOf(1048576));
    EXPECT_EQ(first.partition.length, 4096);
    EXPECT_TRUE(first.bringOnline);
    EXPECT_TRUE(first.refreshVolumes);
    EXPECT_EQ(first.retries, 50);
    // The skip-rescan flag is the caller's, shared by the scans of one volume.
    EXPECT_FALSE(first.skipRescan);
    EXPECT_TRUE(manager_.scans[1].skipRescan);

    // Both LUNs are scanned (and so brought online) before the difference shows.
    manager_.scans.clear();
    std::string mixed = volumeText(hostObject("L1", 1048576, 4096) + hostObject("L3", 1048576, 4096));
    const std::string before = mixed;
    EXPECT_EQ(scan(mixed, false), -1);
    EXPECT_EQ(manager_.scans.size(), 2u);
    EXPECT_EQ(mixed, before);
    EXPECT_TRUE(logged("scanVolume - extends are from different volumes " + kVolumeV + " and " + kVolumeW));

    // A failed scan gives its code and stops there.
    manager_.scans.clear();
    // L1 comes first in the text, so its failure stops the road before L3 is scanned, and the code
    // 0x1234 is passed on as it is.
    manager_.failures["L1"] = 0x1234;
    EXPECT_EQ(scan(mixed, false), 0x1234);
    EXPECT_EQ(manager_.scans.size(), 1u);
    EXPECT_TRUE(logged("scanVolume - failed to scan volume from metadata: Failed scanning LUN L1"));
}

TEST_F(VolumeScanningTest, ConvertedAddressesComeBackInTheirLocalForm)
{
    manager_.volumes = {{"L1", kVolumeV}, {"L2", kVolumeV}, {"L3", kVolumeV}, {"L4", kVolumeV}};
    // The first word of localId picks the address type and is cut off before the scan: PCI becomes
    // type 3 and hypv type 5. An hctl address is ignored, and L4 has none.
    std::string text = volumeText(hostObject("L1", 0, 1, " localId=\"PCI 0000:3b:00.0 0 1 2\"") +
                                  hostObject("L2", 0, 1, " localId=\"hypv 4 0 1 2\"") +
                                  hostObject("L3", 0, 1, " localId=\"hctl old:0:1:2\"") + hostObject("L4", 0, 1));
    ASSERT_EQ(scan(text, false), 0);
    ASSERT_EQ(manager_.scans.size(), 4u);
    EXPECT_EQ(manager_.scans[0].lun.lunIdType, 3);
    EXPECT_EQ(manager_.scans[0].lun.lunLocalId, "0000:3b:00.0 0 1 2");
    EXPECT_EQ(manager_.scans[1].lun.lunIdType, 5);
    EXPECT_EQ(manager_.scans[1].lun.lunLocalId, "4 0 1 2");
    // The address of the host that described the volume is not looked for: the LUN is found by its id.
    EXPECT_EQ(manager_.scans[2].lun.lunIdType, 0);
    EXPECT_EQ(manager_.scans[2].lun.lunLocalId, "");

    auto volume = parsed(text);
    std::vector<std::string> localIds;
    // Walks the children in document order with a default for a missing attribute. The two
    // converted entries now carry hctl and the local form, the third keeps its old address, and L4
    // has gained none.
    for (XmlCommand* child = volume->findChild("hostObject"); child; child = volume->findNextChild())
        localIds.push_back(child->getAttribute("localId", "(none)"));
    EXPECT_EQ(localIds, (std::vector<std::string>{"hctl scsi3:0:1:2", "hctl scsi3:0:1:2", "hctl old:0:1:2", "(none)"}));
}

TEST_F(VolumeScanningTest, TheMountedRoadNamesTheVolumeAndItsMountPoints)
{
    // E: also mounted in a folder; the fixture's folder volume has no letter; R: is taken away, so its volume has
    // no mount point at all.
    std::filesystem::create_directories(root_->path() / "drives/C/data/e");
    ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\data\\e\\", platform::fromUtf8(kCachedVolumeE)));
    manager_.disk(1, "600A0B80001", "scsi2");
    manager_.disk(2, "600A0B80002");
    // E: and the folder volume share disk 1 at different offsets, so the start key has to tell
    // them apart.
    manager_.volume(kCachedVolumeE, 4096, {{1, 1048576, 4096}})->setDriveRoot("E:\\");
    manager_.volume(kVolumeFolder, 4096, {{1, 2097152, 4096}});
    manager_.volume(kCachedVolumeR, 4096, {{2, 1048576, 4096}});
    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"R:\\"));

    // Ids and addresses match regardless of case: 600a0b80001 finds disk 1, and the unknown id
    // "other" finds it by the second address in its list. A volume with a letter reports it as
    // mountPoint and its folder in mountPoints; one without any mount point reports its own GUID
    // name.
    struct Case {
        std::string hostObject;
        std::string volume;
        std::string mountPoint;
        std::string mountPoints;
    } cases[] = {
        {hostObject("600a0b80001", 1048576, 4096), kCachedVolumeE, "E:\\", "C:\\data\\e\\"},
        {hostObject("other", 2097152, 4096, " localId=\"hctl nowhere  SCSI2:0:1:2\""), kVolumeFolder, "C:\\mnt\\vol1\\",
         ""},
        {hostObject("600A0B80002", 1048576, 4096), kCachedVolumeR, kCachedVolumeR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostObject);
        // The stale mountPoints value must be replaced, or removed altogether when the volume has
        // no further mount point.
        std::string text = volumeText(c.hostObject, " mountPoints=\"old\"");
        ASSERT_EQ(scan(text, true), 0) << log_->text();
        EXPECT_EQ(volumeName_, c.volume);
        EXPECT_EQ(mountPoint_, c.mountPoint);
        auto volume = parsed(text);
        EXPECT_EQ(volume->getAttribute("volName"), c.volume);
        EXPECT_EQ(volume->getAttribute("mountPoint"), c.mountPoint);
        EXPECT_EQ(volume->getAttribute("mountPoints", "(none)"), c.mountPoints.empty() ? "(none)" : c.mountPoints);
        EXPECT_TRUE(logged("scanMountedVolumeAndUpdateMetadata - Found volume with name " + c.volume + " mountPoint " +
                           c.mountPoint));
    }

    // A partition matches by its start key, length and LUN alone; a disk gone from the cache matches nothing.
    for (const std::string& other : {hostObject("600A0B80001", 1048576, 8192), hostObject("600A0B80001", 0, 4096),
                                     hostObject("600A0B80009", 1048576, 4096)}) {
        std::string text = volumeText(other);
        // Each variant differs from volume E in one respect, length 8192 instead of 4096, start 0
        // instead of 1048576, or an uncached LUN, and that alone is enough for 5179.
        EXPECT_EQ(scan(text, true), 5179) << other;
    }
}

} // namespace
