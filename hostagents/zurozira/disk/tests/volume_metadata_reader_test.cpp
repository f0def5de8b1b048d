/*
 * Exercises both uses of the volume metadata XML: getVolumeDetailsFromMetadata reads a text into a
 * VolumeDetails, and updateVolumeWithLunMaps rewrites the host objects inside a text. The tests
 * assemble small logicalVolume documents from two string helpers and hand them to the fixture's
 * manager_. Reading takes the volume's own attributes first and its host objects after them, so a
 * late failure can leave early fields set. A result of 0 is success, -1 is unusable metadata, and
 * 1 is a LUN id that could not be converted to its local form.
 */
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/disk/testing/cached_volume_host.h"

#include <gtest/gtest.h>

namespace {

// Inputs built by volumeText carry no declaration, so finding this one at the head of a result
// shows that the text was serialized again.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string volumeText(const std::string& attributes, const std::string& children = "")
{
    return "<logicalVolume volName=\"V:\\\" " + attributes + ">" + children + "</logicalVolume>";
}

// Offset 63 and length 1024 are fixed so that tests can assert them after parsing. There is no
// uniqueId, so the caller has to supply one.
std::string hostObject(const std::string& attributes)
{
    return "<hostObject volumeStartOffset=\"63\" volumeLength=\"1024\" " + attributes + "/>";
}

class VolumeMetadataReaderTest : public disk_testing::CachedVolumeHost {};

TEST_F(VolumeMetadataReaderTest, TheBootFlagAndTheLocalIdForms)
{
    // The flag values are compared with case: "true" and "yes" set it, while "TRUE" and an empty
    // value leave it false without failing the read.
    struct Case {
        const char* bootValue;
        bool boot;
    } boots[] = {{"true", true}, {"yes", true}, {"TRUE", false}, {"", false}};
    for (const Case& c : boots) {
        VolumeDetails details;
        ASSERT_EQ(manager_.getVolumeDetailsFromMetadata(volumeText(std::string("isBootVolume=\"") + c.bootValue + "\""),
                                                        details),
                  0);
        EXPECT_EQ(details.isBootVolume(), c.boot) << c.bootValue;
        EXPECT_TRUE(details.getLunExtents().empty());
    }

    // The word before the space selects the id type and the rest becomes the local id, so "hctl
    // 1:0:2:3" gives type 1 and "1:0:2:3". The prefix is accepted as hctl or HCTL. A value with no
    // known prefix is no error: it gives type 0 and an empty local id.
    struct LocalCase {
        const char* localId;
        int type;
        const char* local;
    } locals[] = {
        {"hctl 1:0:2:3", 1, "1:0:2:3"},
        {"HCTL 1:0:2:3", 1, "1:0:2:3"},
        {"pci 0000:3b:00.0", 3, "0000:3b:00.0"},
        {"HYPV 4:5", 5, "4:5"},
        {"other", 0, ""},
    };
    for (const LocalCase& c : locals) {
        // Emptied for each row so that the size check below counts the conversions of this parse
        // alone.
        manager_.converted.clear();
        manager_.convertResult = 0;
        VolumeDetails details;
        std::string text =
            volumeText("", hostObject(std::string("uniqueId=\"U\" pciSlotNumber=\"7\" localId=\"") + c.localId + "\""));
        ASSERT_EQ(manager_.getVolumeDetailsFromMetadata(text, details), 0) << c.localId;
        ASSERT_EQ(manager_.converted.size(), 1u);
        EXPECT_EQ(manager_.converted[0].lunIdType, c.type) << c.localId;
        EXPECT_EQ(manager_.converted[0].lunLocalId, c.local) << c.localId;
        ASSERT_EQ(details.getLunExtents().size(), 1u);
        EXPECT_EQ(details.getLunExtents()[0].getLunDescriptor().pciSlotNumber, 7);
        EXPECT_EQ(details.getLunExtents()[0].getStartOffset(), 63u);
        EXPECT_EQ(details.getLunExtents()[0].getLength(), 1024u);
    }
}

TEST_F(VolumeMetadataReaderTest, FailuresKeepTheFieldsReadSoFar)
{
    // The rows run from no usable document to a failure in the last step. An empty text fails as
    // XML, but "not xml" gets as far as the missing volume element. 4294967296 is 2^32, one more
    // than 32 bits can hold. Only the failed LUN conversion returns 1.
    struct Case {
        std::string text;
        int result;
        const char* logText;
    } cases[] = {
        {"", -1, "Failed to deserialize XML metadata"},
        {"<other volName=\"V:\\\"/>", -1, "volume element missing"},
        {"not xml", -1, "volume element missing"},
        {"<logicalVolume mountPoint=\"V:\\\"/>", -1, "volume name attribute missing"},
        {volumeText("mountPoint=\"M:\\\" blockSize=\"abc\""), -1, "blockSize abc is not a 32-bit number"},
        {volumeText("mountPoint=\"M:\\\" blockSize=\"4096\" fileRecordSize=\"4294967296\""), -1,
         "fileRecordSize 4294967296 is not a 32-bit number"},
        {volumeText("mountPoint=\"M:\\\"",
                    hostObject("uniqueId=\"U\"") +
                        "<hostObject uniqueId=\"W\" volumeStartOffset=\"x\" volumeLength=\"1\"/>"),
         -1, "volumeStartOffset x or volumeLength 1 of W is not a number"},
        {volumeText("mountPoint=\"M:\\\"", "<hostObject uniqueId=\"U\" volumeLength=\"1\"/>"), -1,
         "Invalid host object XML attributes"},
        {volumeText("mountPoint=\"M:\\\"", hostObject("uniqueId=\"U\" localId=\"pci 1\"")), 1,
         "cannot convert lun id U to local format"},
    };
    for (const Case& c : cases) {
        VolumeDetails details;
        // A seeded extent makes an overwrite visible. In the row with hosts U and W, U is valid
        // and W is not, and U must still not replace KEPT.
        details.setLunExtents({LunExtent("KEPT", 0, 0)});
        EXPECT_EQ(manager_.getVolumeDetailsFromMetadata(c.text, details), c.result) << c.text;
        EXPECT_TRUE(logged(c.logText)) << c.logText;
        // The extents are handed over only when every one was read.
        ASSERT_EQ(details.getLunExtents().size(), 1u);
        EXPECT_EQ(details.getLunExtents()[0].getLunDescriptor().lunId, "KEPT");
        if (c.text.find("M:\\") != std::string::npos) {
            EXPECT_EQ(details.getVolUuid(), "V:\\");
            EXPECT_EQ(details.getMountPoint(), "M:\\");
        }
    }
}

TEST_F(VolumeMetadataReaderTest, LunMapsRewriteTheHostObjectsByIdAndIndex)
{
    // Three ways to match a map entry. B1 has index 1, so the entry for B1 with index 0 is passed
    // over. B2 has no index attribute and takes the entry with index 5. M3 already carries the new
    // id, so it matches on the entry's third argument and not on OLD3.
    std::string text = volumeText(
        "",
        "<hostObject uniqueId=\"B1\" index=\"1\" localId=\"hctl 1:0:0:1\" pciSlotNumber=\"3\" volumeStartOffset=\"0\" "
        "volumeLength=\"1\"/><hostObject uniqueId=\"B2\" localId=\"x\" volumeStartOffset=\"0\" volumeLength=\"2\"/>"
        "<hostObject uniqueId=\"M3\" volumeStartOffset=\"0\" volumeLength=\"3\"/>");
    std::vector<DiskMapDetails> maps = {
        DiskMapDetails("B1", "0", "WRONGINDEX", "", "9", false),
        DiskMapDetails("B1", "1", "M1", "", "11", false),
        DiskMapDetails("B2", "5", "M2", "", "12", false),
        DiskMapDetails("OLD3", "0", "M3", "", "13", false),
    };
    // Keyed by the new id, not the old one. M2 has no entry, so B2 loses its former localId "x"
    // instead of keeping it.
    std::map<std::string, std::string> localIds = {{"M1", "pci 0000:01:00.0"}, {"M3", "hypv 1:2"}};
    bool changed = false;
    ASSERT_EQ(manager_.updateVolumeWithLunMaps(text, maps, localIds, changed), 0);
    EXPECT_TRUE(changed);
    // The comparison is exact: attributes come out in alphabetical order, whatever their order in
    // the input, and the children keep their sequence.
    EXPECT_EQ(text, kDeclaration + "<logicalVolume volName=\"V:\\\">"
                                   "<hostObject index=\"1\" localId=\"pci 0000:01:00.0\" pciSlotNumber=\"11\" "
                                   "uniqueId=\"M1\" volumeLength=\"1\" volumeStartOffset=\"0\"/>"
                                   "<hostObject pciSlotNumber=\"12\" uniqueId=\"M2\" volumeLength=\"2\" "
                                   "volumeStartOffset=\"0\"/>"
                                   "<hostObject localId=\"hypv 1:2\" pciSlotNumber=\"13\" uniqueId=\"M3\" "
                                   "volumeLength=\"3\" volumeStartOffset=\"0\"/></logicalVolume>");
}

TEST_F(VolumeMetadataReaderTest, LunMapsThatMatchNothingOrBadTextLeaveTheTextAlone)
{
    const std::string original = volumeText("", hostObject("uniqueId=\"B1\" localId=\"x\""));
    std::string text = original;
    // Starts as true so that the check below proves the call resets it when no host object
    // matches.
    bool changed = true;
    ASSERT_EQ(manager_.updateVolumeWithLunMaps(text, {}, {}, changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(text, original);

    // One extent mapped, one not: the text is written back, the unmapped child without its local identity.
    text =
        volumeText("", hostObject("uniqueId=\"B1\"") + hostObject("uniqueId=\"B2\" localId=\"x\" pciSlotNumber=\"4\""));
    ASSERT_EQ(manager_.updateVolumeWithLunMaps(text, {DiskMapDetails("B1", "0", "M1", "", "5", false)}, {}, changed),
              0);
    EXPECT_TRUE(changed);
    // B1 has no localId here because the map of local ids is empty; its slot number 5 comes from
    // the map entry.
    EXPECT_NE(text.find("<hostObject pciSlotNumber=\"5\" uniqueId=\"M1\""), std::string::npos) << text;
    EXPECT_NE(text.find("<hostObject uniqueId=\"B2\" volumeLength=\"1024\" volumeStartOffset=\"63\"/>"),
              std::string::npos)
        << text;

    std::string empty;
    // An empty text returns 0 before the flag is written, so a caller must initialize it and
    // cannot rely on the result alone.
    changed = true;
    EXPECT_EQ(manager_.updateVolumeWithLunMaps(empty, {}, {}, changed), 0);
    EXPECT_TRUE(changed); // untouched for an empty text
    for (std::string bad : {std::string("<other/>"), std::string("not xml")}) {
        // The text is an in-out argument, so a copy is needed to show that a failed call did not
        // rewrite it.
        std::string kept = bad;
        EXPECT_EQ(manager_.updateVolumeWithLunMaps(bad, {}, {}, changed), -1);
        EXPECT_EQ(bad, kept);
    }
}

} // namespace
