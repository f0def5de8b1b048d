#include "hostagents/zurozira/hyperv/vhd_utils.h"

#include <gtest/gtest.h>

namespace {

TEST(VhdUtilsTest, ReferencePointPaths)
{
    struct Case {
        const char* identifier;
        const char* path;
    } cases[] = {
        {"A,B", "Msvm_VirtualSystemReferencePoint.InstanceID=\"A\",VirtualSystemIdentifier=\"B\""},
        {"Microsoft:1F2E,9A8B-77,x", "Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:1F2E\","
                                     "VirtualSystemIdentifier=\"9A8B-77,x\""},
        {"no comma", ""},
        {"Msvm_VirtualSystemReferencePoint.InstanceID=\"A\",VirtualSystemIdentifier=\"B\"", ""},
        {"instanceid,B", ""},
        // Quotes and backslashes stay inside their key value.
        {"a\"b\\c,d\"", "Msvm_VirtualSystemReferencePoint.InstanceID=\"a\\\"b\\\\c\","
                        "VirtualSystemIdentifier=\"d\\\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VhdUtils::makeReferencePointPath(c.identifier), c.path) << c.identifier;
}

} // namespace
