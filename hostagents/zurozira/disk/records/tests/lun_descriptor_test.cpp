/*
 * Checks isSameLun against a table of descriptor pairs, each tried in both orders. The cases cover
 * the three ways of comparing, by SCSI addresses, by local ids and by LUN ids, and the ids that
 * must match nothing.
 */
#include "hostagents/zurozira/disk/records/lun_descriptor.h"

#include <gtest/gtest.h>

namespace {

// Local id and addresses stay empty unless a case gives them, so a local form without addresses
// goes on to the id comparisons.
LunDescriptor lun(int32_t type, const std::string& id, const std::string& localId = "",
                  std::set<std::string> addresses = {})
{
    LunDescriptor d;
    d.lunIdType = type;
    d.lunId = id;
    d.lunLocalId = localId;
    d.scsiAddrs = std::move(addresses);
    return d;
}

TEST(LunDescriptor, IsSameLunFollowsTheDescriptorForms)
{
    const std::string none = "inquiry_vpd_page_83_not_supported";
    struct Case {
        const char* what;
        LunDescriptor a;
        LunDescriptor b;
        bool same;
    } cases[] = {
        {"ids of type 0 compare without case", lun(0, "600A098A"), lun(0, "600a098a"), true},
        {"different ids", lun(0, "600A098A"), lun(2, "600A098B"), false},
        {"local forms with addresses compare the addresses", lun(1, "x", "l1", {"a:0:1:2", "b:0:1:2"}),
         lun(2, "y", "l2", {"a:0:1:2", "b:0:1:2"}), true},
        {"addresses in part", lun(1, "x", "l1", {"a:0:1:2", "b:0:1:2"}), lun(1, "x", "l1", {"a:0:1:2"}), false},
        {"equal types without addresses compare local ids", lun(1, "x", "Local-1"), lun(1, "y", "local-1"), true},
        {"different types compare ids", lun(1, "600A", "l1"), lun(0, "600a"), true},
        // Every disk without page-0x83 data has the placeholder: it must never make two disks one LUN.
        {"placeholder ids of type 0", lun(0, none), lun(0, none), false},
        {"placeholder ids of mixed types", lun(1, none, "l1"), lun(0, none), false},
        {"empty ids", lun(0, ""), lun(2, ""), false},
        {"empty local ids", lun(1, "a"), lun(1, "b"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LunDescriptor::isSameLun(c.a, c.b), c.same) << c.what;
        // The answer must not depend on which descriptor comes first; the added text tells which
        // order failed.
        EXPECT_EQ(LunDescriptor::isSameLun(c.b, c.a), c.same) << c.what << " (swapped)";
    }
}

} // namespace
