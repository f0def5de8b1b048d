/*
 * Covers the round trip of an extent through its XML element, the elements that the reader must
 * refuse, and the defaults and copying of VolumeDetails. The reader is tried both on what toXml
 * writes and on parsed text that toXml would not produce.
 */
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/disk/records/volume_details.h"

#include "hostagents/zurozira/common/testing/xml_lint.h"
#include "hostagents/zurozira/common/xml_command.h"

#include <gtest/gtest.h>

#include <memory>

TEST(LunExtent, MadeFromUuidInUpperCaseAndWrittenAsElement)
{
    // The length is the largest uint64_t, which shows that neither writing nor reading passes
    // through a signed or narrower type.
    LunExtent extent("6000c29a-ab", 1048576, 18446744073709551615ULL);
    EXPECT_EQ(extent.getLunDescriptor().lunId, "6000C29A-AB");
    EXPECT_EQ(extent.getLunDescriptor().lunIdType, 0);
    std::unique_ptr<XmlCommand> element(extent.toXml());
    std::string text = element->toXml(true);
    // The attributes are expected in name order, not in the order in which toXml sets them.
    EXPECT_EQ(text, "<LunExtent length=\"18446744073709551615\" startOffset=\"1048576\" uuid=\"6000C29A-AB\"/>");
    if (common_testing::xmllintAvailable()) {
        EXPECT_TRUE(common_testing::passesXmllint(element->toXml(false)));
    }

    LunExtent back;
    ASSERT_EQ(back.fromXml(element.get()), 0);
    EXPECT_EQ(back.getLunDescriptor().lunId, "6000C29A-AB");
    EXPECT_EQ(back.getStartOffset(), 1048576u);
    EXPECT_EQ(back.getLength(), 18446744073709551615ULL);
}

TEST(LunExtent, ReaderRejectsBadElementsAndKeepsTheRecord)
{
    struct Case {
        const char* xml;
    } cases[] = {
        {"<Other uuid=\"A\" startOffset=\"1\" length=\"2\"/>"},
        {"<LunExtent startOffset=\"1\" length=\"2\"/>"},
        {"<LunExtent uuid=\"A\" length=\"2\"/>"},
        {"<LunExtent uuid=\"A\" startOffset=\"-1\" length=\"2\"/>"},
        {"<LunExtent uuid=\"A\" startOffset=\"1x\" length=\"2\"/>"},
        {"<LunExtent uuid=\"A\" startOffset=\"1\" length=\"99999999999999999999999\"/>"},
        {"<LunExtent uuid=\"A\" startOffset=\" 1\" length=\"2\"/>"},
    };
    for (const Case& c : cases) {
        // A record with known values for each case: a reader that stored fields while still
        // checking would show here, as with the good start offset 1 before the oversized length.
        LunExtent extent("keep", 7, 8);
        XmlCommand element;
        element.parse(c.xml);
        EXPECT_EQ(extent.fromXml(&element), 1) << c.xml;
        EXPECT_EQ(extent.getLunDescriptor().lunId, "KEEP") << c.xml;
        EXPECT_EQ(extent.getStartOffset(), 7u) << c.xml;
    }
    LunExtent extent;
    EXPECT_EQ(extent.fromXml(nullptr), 1);
}

TEST(VolumeDetails, DefaultsUnknownTypeAndCopies)
{
    VolumeDetails details;
    EXPECT_EQ(details.getFsProp().blockSize, -1);
    EXPECT_EQ(details.getFsProp().fsTypeCode, 0);
    EXPECT_FALSE(details.getFlag());
    EXPECT_FALSE(details.hasText1());

    struct Case {
        const char* fsType;
        bool unknown;
    } cases[] = {{"", false}, {"__UNKNOWN__", false}, {"NTFS", false}, {"__unknown__", true}};
    for (const Case& c : cases) {
        // getFsProp returns a reference, so this writes into details itself; the last case leaves
        // "__unknown__" there for the copy check below.
        details.getFsProp().fsType = c.fsType;
        EXPECT_EQ(details.isFsTypeUnknown(), c.unknown) << c.fsType;
    }

    details.setLunExtents({LunExtent("a", 1, 2)});
    details.setText1("journal");
    VolumeDetails copy(details);
    // Changes to the copy must not reach the source, whose extents and file-system data are held
    // by value.
    copy.getLunExtents().push_back(LunExtent("b", 3, 4));
    copy.getFsProp().fsType = "ReFS";
    EXPECT_EQ(details.getLunExtents().size(), 1u);
    EXPECT_EQ(details.getFsProp().fsType, "__unknown__");
    EXPECT_TRUE(copy.hasText1());
}
