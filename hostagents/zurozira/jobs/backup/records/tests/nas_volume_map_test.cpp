/*
 * Checks how volume and mount-reply records are read from XML elements and written back. A volume
 * has two forms: readVolume takes junction path and parent from child elements, readVolumeV2 takes
 * them from attributes, and the two treat the text "null" differently. The tests parse literal
 * text into an XmlCommand, hand it to a record and compare getters or written text. The xmllint
 * checks add to this only where that tool is available.
 */
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_reply.h"

#include "hostagents/zurozira/common/testing/xml_lint.h"
#include "hostagents/zurozira/common/xml_command.h"

#include <gtest/gtest.h>

#include <memory>

TEST(NASVolumeMap, ChildFormReadsNullAsEmpty)
{
    struct Case {
        const char* xml;
        int result;
        const char *junction, *parent, *relative, *mountPoint;
    } cases[] = {
        {"<volume name=\"v\" uuid=\"u\"><junction-path>null</junction-path><parent-volume>p</parent-volume>"
         "</volume>",
         0, "", "p", "", ""},
        {"<volume name=\"v\" uuid=\"u\" relativePath=\"/\" mountpoint=\"/m\"><parent-volume>null</parent-volume>"
         "<junction-path>/j</junction-path><junction-path>/second</junction-path></volume>",
         0, "/j", "", "/", "/m"},
        {"<volume name=\"v\" uuid=\"u\"/>", 0, "keepj", "keepp", "", ""},
        {"<volumes name=\"v\"/>", 1, "keepj", "keepp", "keepr", "keepm"},
    };
    // Every field starts with a "keep" value, so the getters show what a read touched. A missing
    // child element leaves its field alone, while a missing relativePath or mountpoint attribute
    // empties it. Of two junction-path children the first wins, so the second row gives "/j". A
    // wrong element name returns 1 and changes nothing.
    for (const Case& c : cases) {
        NASVolumeMap map;
        map.setJunctionPath("keepj");
        map.setParentVolume("keepp");
        map.setRelativePath("keepr");
        map.setMountPoint("keepm");
        map.setExportPath("keepe");
        XmlCommand element;
        element.parse(c.xml);
        EXPECT_EQ(map.readVolume(&element), c.result) << c.xml;
        EXPECT_EQ(map.getJunctionPath(), c.junction) << c.xml;
        EXPECT_EQ(map.getParentVolume(), c.parent) << c.xml;
        EXPECT_EQ(map.getRelativePath(), c.relative) << c.xml;
        EXPECT_EQ(map.getMountPoint(), c.mountPoint) << c.xml;
        EXPECT_EQ(map.getExportPath(), "keepe") << c.xml;
    }
    NASVolumeMap map;
    EXPECT_EQ(map.readVolume(nullptr), 1);
    EXPECT_EQ(map.readVolumeV2(nullptr), 1);
}

TEST(NASVolumeMap, AttributeFormKeepsNullAndRoundTrips)
{
    XmlCommand element;
    element.parse("<volume name=\"v\" uuid=\"u\" mountpoint=\"/m\" junctionPath=\"null\" parentVolume=\"p\" "
                  "relativePath=\"/\" exportPath=\"/e\"/>");
    NASVolumeMap map;
    ASSERT_EQ(map.readVolumeV2(&element), 0);
    EXPECT_EQ(map.getJunctionPath(), "null");
    EXPECT_TRUE(map.isRootPath());
    std::unique_ptr<XmlCommand> written(map.writeVolumeV2());
    EXPECT_EQ(written->toXml(true), "<volume exportPath=\"/e\" junctionPath=\"null\" mountpoint=\"/m\" name=\"v\" "
                                    "parentVolume=\"p\" relativePath=\"/\" uuid=\"u\"/>");
    // The root test hinges on the relative path: "/" passed above, "/a" must not.
    map.setRelativePath("/a");
    EXPECT_FALSE(map.isRootPath());

    // The child form carries fewer fields: mount point, relative path and export path are set here
    // but do not appear. The junction path is the literal "null", which readVolume would turn into
    // an empty string.
    std::unique_ptr<XmlCommand> first(map.writeVolume());
    EXPECT_EQ(first->toXml(true), "<volume name=\"v\" uuid=\"u\"><parent-volume>p</parent-volume>"
                                  "<junction-path>null</junction-path></volume>");
    if (common_testing::xmllintAvailable()) {
        EXPECT_TRUE(common_testing::passesXmllint(written->toXml(false)));
        EXPECT_TRUE(common_testing::passesXmllint(first->toXml(false)));
    }
}

TEST(NasMountReply, WritesAndReadsNasMount)
{
    NasMountReply reply;
    reply.setServerName("srv");
    reply.setSharePath("/vol/a");
    // The ampersand and angle brackets must be escaped on writing, or the text could not be parsed
    // back to the same value below.
    reply.setMountPoint("C:\\m & <x>");
    reply.setShareType("nfs");
    std::string text = reply.writeXml();
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    // The share type was set but is not written, which is why the record read back has an empty
    // one.
    EXPECT_EQ(text.find("type="), std::string::npos) << text;
    if (common_testing::xmllintAvailable()) {
        EXPECT_TRUE(common_testing::passesXmllint(text)) << text;
    }

    XmlCommand element;
    element.parse(text);
    NasMountReply back;
    ASSERT_EQ(back.readXml(&element), 0);
    EXPECT_EQ(back.getMountPoint(), "C:\\m & <x>");
    EXPECT_EQ(back.getId(), "");
    EXPECT_EQ(back.getShareType(), "");
    XmlCommand other("nas-share");
    EXPECT_EQ(back.readXml(&other), 1);
    EXPECT_EQ(back.readXml(nullptr), 1);
}
