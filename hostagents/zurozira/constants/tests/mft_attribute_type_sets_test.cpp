/*
 * Checks the attribute type sets first by their exact contents and then by membership, both at run
 * time and while compiling.
 */
#include "hostagents/zurozira/constants/mft_attribute_type_sets.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace MftAttributeTypeSets;

TEST(MftAttributeTypeSetsTest, Members)
{
    // Copying through begin and end makes the comparison cover order and count, so an added, lost
    // or moved member fails.
    EXPECT_EQ(std::vector<uint32_t>(kRecordAttributes.begin(), kRecordAttributes.end()),
              (std::vector<uint32_t>{0x10, 0x30, 0x80, 0xC0}));
    EXPECT_EQ(std::vector<uint32_t>(kDataAttribute.begin(), kDataAttribute.end()), (std::vector<uint32_t>{0x80}));
    EXPECT_EQ(std::vector<uint32_t>(kFileNameAttribute.begin(), kFileNameAttribute.end()),
              (std::vector<uint32_t>{0x30}));
}

TEST(MftAttributeTypeSetsTest, Membership)
{
    struct Case {
        uint32_t type;
        bool inRecord, inData, inFileName;
    };
    // 0x20 and 0x50 lie between members of the record set, so a check of the range 0x10 to 0xC0
    // alone would fail here.
    const Case cases[] = {
        {0x10, true, false, false},        {0x20, false, false, false},
        {0x30, true, false, true},         {0x50, false, false, false}, // security descriptor
        {0x80, true, true, false},         {0xC0, true, false, false},
        {0xFFFFFFFF, false, false, false}, {0, false, false, false},
    };
    for (const auto& c : cases) {
        // The trace prints the type in decimal: 0x80 appears as 128.
        SCOPED_TRACE(c.type);
        EXPECT_EQ(kRecordAttributes.contains(c.type), c.inRecord);
        EXPECT_EQ(kDataAttribute.contains(c.type), c.inData);
        EXPECT_EQ(kFileNameAttribute.contains(c.type), c.inFileName);
    }
    // Fails the build instead of the test, and requires contains to stay usable in constant
    // expressions.
    static_assert(kRecordAttributes.contains(kData));
    static_assert(!kDataAttribute.contains(kFileName));
}

} // namespace
