/*
 * Tests how a security descriptor is compared, printed, converted between its forms and carried
 * from one file to another. The first tests build descriptors in memory from parts and vary them
 * piece by piece. The file tests give host files real owners, modes and ACLs, load the source's
 * descriptor through an open handle, apply it to the target and check the result with stat and
 * getfacl. In the SIDs used here S-1-22-1-n is uid n and S-1-22-2-n is gid n. The file tests
 * change owners and are skipped unless run as root.
 */
#include "hostagents/velmor/win/security_descriptor.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/testing/file_system_identity.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/common/tests/shell_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using common_testing::shellOutput;
using platform::testing::kNobody;

namespace {

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; a text that does not
// convert is reported and the caller goes on with whatever bytes there are.
platform::Sid sid(const std::string& text)
{
    platform::Sid bytes;
    EXPECT_TRUE(platform::convertStringSidToSid(text, bytes)) << text;
    return bytes;
}

// The ACE type is left at its default, which the text test below shows as "A", access allowed.
platform::Ace allow(const std::string& who, uint32_t mask, uint8_t flags = 0)
{
    platform::Ace ace;
    ace.mask = mask;
    ace.flags = flags;
    ace.sid = sid(who);
    return ace;
}

// A descriptor with owner, group and a two-entry DACL, changed by the case.
platform::SecurityDescriptorParts baseParts()
{
    platform::SecurityDescriptorParts parts;
    parts.owner = sid("S-1-22-1-1000");
    parts.group = sid("S-1-22-2-1000");
    // This bit decides whether there is a DACL at all. Clearing it ("no DACL") and keeping it
    // without an ACL ("null DACL") are separate cases in the table below.
    parts.control = platform::SE_DACL_PRESENT;
    parts.dacl = platform::buildAcl({allow("S-1-3-4", 0x1F01FF), allow("S-1-1-0", 0x120089)});
    return parts;
}

// Goes through the binary self-relative form, so the class under test has to read the bytes and
// does not get the parts directly.
SecurityDescriptor descriptorOf(const platform::SecurityDescriptorParts& parts)
{
    return SecurityDescriptor(platform::buildSecurityDescriptor(parts));
}

struct EqualsCase {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; their auto& becomes
    // SecurityDescriptorParts& on conversion.
    void (*change)(platform::SecurityDescriptorParts&);
    bool equal;
};

// Each row makes one change to baseParts(). Bits that record a default owner or group or an
// inheritance request do not count, and neither does a SACL inheritance bit when there is no SACL.
// The DACL's own auto-inherited and defaulted bits do count.
const EqualsCase kEqualsCases[] = {
    {"owner defaulted", [](auto& p) { p.control |= platform::SE_OWNER_DEFAULTED; }, true},
    {"group defaulted", [](auto& p) { p.control |= platform::SE_GROUP_DEFAULTED; }, true},
    {"DACL auto-inherit request", [](auto& p) { p.control |= platform::SE_DACL_AUTO_INHERIT_REQ; }, true},
    {"SACL auto-inherit request", [](auto& p) { p.control |= platform::SE_SACL_AUTO_INHERIT_REQ; }, true},
    {"SACL auto-inherited without a SACL", [](auto& p) { p.control |= platform::SE_SACL_AUTO_INHERITED; }, true},
    {"DACL auto-inherited", [](auto& p) { p.control |= platform::SE_DACL_AUTO_INHERITED; }, false},
    {"ACEs in another order",
     [](auto& p) {
         // The same two entries swapped. Windows evaluates ACEs in order, so the order is part of
         // what a DACL means.
         p.dacl = platform::buildAcl({allow("S-1-1-0", 0x120089), allow("S-1-3-4", 0x1F01FF)});
     },
     false},
    {"other rights",
     [](auto& p) {
         p.dacl = platform::buildAcl({allow("S-1-3-4", 0x1F01FF), allow("S-1-1-0", 0)});
     },
     false},
    {"another owner", [](auto& p) { p.owner = sid("S-1-5-18"); }, false},
    {"no group", [](auto& p) { p.group.clear(); }, false},
    {"no DACL", [](auto& p) { p.control &= static_cast<uint16_t>(~platform::SE_DACL_PRESENT); }, false},
    {"null DACL", [](auto& p) { p.dacl.reset(); }, false},
    {"DACL defaulted", [](auto& p) { p.control |= platform::SE_DACL_DEFAULTED; }, false},
    {"empty SACL",
     [](auto& p) {
         // A SACL that is present but has no entries still differs from the base, which has none.
         p.control |= platform::SE_SACL_PRESENT;
         p.sacl = platform::buildAcl({});
     },
     false},
};

TEST(SecurityDescriptorEquals, IgnoresHowItWasAskedForButNotWhatItGrants)
{
    SecurityDescriptor base = descriptorOf(baseParts());
    EXPECT_TRUE(base.equals(base));
    for (const auto& c : kEqualsCases) {
        // Fresh parts for every row, so that changes do not add up from one row to the next.
        platform::SecurityDescriptorParts parts = baseParts();
        c.change(parts);
        SecurityDescriptor changed = descriptorOf(parts);
        EXPECT_EQ(base.equals(changed), c.equal) << c.name;
        // Compared in both directions, since equals() must not depend on which side carries the
        // extra bit.
        EXPECT_EQ(changed.equals(base), c.equal) << c.name;
    }
    // The absolute form holds the same pieces but is no longer self-relative, as its control word says.
    SecurityDescriptor absolute = base;
    // Sets the owner the base already has, so the form changes and the content does not;
    // converting back must then give the very same bytes.
    absolute.setOwner(ByteBlock(sid("S-1-22-1-1000")));
    EXPECT_TRUE(absolute.isAbsolute());
    EXPECT_EQ(absolute.selfRelative(), base.bytes());
}

TEST(SecurityDescriptorText, NamesAccountsWhereTheyExist)
{
    platform::SecurityDescriptorParts parts = baseParts();
    parts.owner = sid("S-1-5-18");
    parts.group = sid("S-1-22-2-4343");
    // uid 1 and uid 10: the shorter SID text is also the start of the longer one.
    parts.dacl = platform::buildAcl({allow("S-1-3-4", 0x1F01FF), allow("S-1-22-1-1", 0x120089),
                                     allow("S-1-22-1-10", 0x120089), allow("S-1-22-1-424242", 0x120089),
                                     allow("S-1-22-2-0", 0x120089, platform::INHERIT_ONLY_ACE)});
    std::string text = descriptorOf(parts).toString();
    // The masks and well-known SIDs print as their SDDL short forms: 0x1F01FF as FA, 0x120089 as
    // FR, S-1-3-4 as OW and S-1-5-18 as SY. The group stays a plain SID, while the SIDs inside the
    // ACEs are turned into account names.
    EXPECT_EQ(text.find("O:SYG:S-1-22-2-4343D:(A;;FA;;;OW)(A;;FR;;;"), 0u) << text;
    EXPECT_NE(text.find("(A;IO;FR;;;Unix Group\\root)"), std::string::npos) << text;
    // Account names differ between hosts, so they are looked up here, and the check is left out
    // where either uid has no account.
    std::string daemon = shellOutput("getent passwd 1 | cut -d: -f1");
    std::string uucp = shellOutput("getent passwd 10 | cut -d: -f1");
    if (!daemon.empty() && !uucp.empty()) {
        // Drops the newline that ends the command's output.
        daemon.pop_back();
        uucp.pop_back();
        EXPECT_NE(text.find("(A;;FR;;;Unix User\\" + daemon + ")"), std::string::npos) << text;
        // Fails if names are put in by plain text replacement: with uid 1 named daemon, replacing
        // S-1-22-1-1 first would turn S-1-22-1-10 into "Unix User\daemon0".
        EXPECT_NE(text.find("(A;;FR;;;Unix User\\" + uucp + ")"), std::string::npos) << text;
    }
    // uid 424242 is expected to have no account; the lookup's error text takes the place of the
    // name and nothing is thrown.
    EXPECT_NE(text.find("(A;;FR;;;<unknown:No mapping between account names and security IDs was done"),
              std::string::npos)
        << text;
    // Three bytes are too few for a SID, and this too ends up in the text. This form has a blank
    // after the colon, the one inside a descriptor has none.
    EXPECT_EQ(sidToString(ByteBlock(std::vector<uint8_t>{1, 2, 3})).find("<unknown: "), 0u);
    EXPECT_EQ(ByteBlock::forSystemAccount().bytes(), sid("S-1-5-18"));
}

TEST(SecurityDescriptorForm, EmptyDescriptorCannotBeMadeAbsolute)
{
    SecurityDescriptor empty;
    try {
        empty.makeAbsolute();
        FAIL() << "an empty descriptor";
    } catch (const VL_ExcT<1>& error) {
        // Compared as a prefix because the system's error text follows.
        EXPECT_EQ(error.getMessage().find("SecurityDescriptor is not initialized failed: "), 0u) << error.getMessage();
        EXPECT_STREQ(error.getFile(), "win\\SecurityDescriptor");
    }
    // Three bytes cannot hold a descriptor's header, so asking for the DACL must throw and not
    // read past the end.
    EXPECT_THROW(SecurityDescriptor(std::vector<uint8_t>{1, 0, 4}).hasDacl(), VL_ExcT<1>);
}

class SecurityDescriptorFiles : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        initWindowsPlatform();
        // The skip returns from SetUp before the files are made. TearDown still runs and then
        // finds no handles to close.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give files other owners";
        source_ = makeFile("source.txt", "s");
        target_ = makeFile("target.txt", "t");
    }
    void TearDown() override
    {
        // The handles are closed while the base fixture is still set up.
        for (HANDLE handle : opened_)
            platform::closeHandle(handle);
        VelmorPlatformRoot::TearDown();
    }

    // The tests open the same file again while earlier handles stay open until TearDown, so the
    // share mode has to let those opens through.
    HANDLE open(const std::wstring& path)
    {
        HANDLE handle = platform::createFileW(path, platform::GENERIC_READ | platform::GENERIC_WRITE, 7,
                                              platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
        EXPECT_NE(handle, platform::INVALID_HANDLE_VALUE);
        opened_.push_back(handle);
        return handle;
    }

    // Numeric ids and no header: the header would name the file and its owner, and two files with
    // equal ACLs would then never compare equal.
    std::string facl(const std::string& name) { return shellOutput("getfacl -pn --omit-header " + hostFile(name)); }

    struct stat statOf(const std::string& name)
    {
        struct stat st {};
        ::stat(hostFile(name).c_str(), &st);
        return st;
    }

    std::wstring source_, target_;
    std::vector<HANDLE> opened_;
};

TEST_F(SecurityDescriptorFiles, LargeDescriptorLoadsAndAppliesWhole)
{
    // One named entry and a hundred more for uids 2000 to 2099. An ACE for such a SID takes 24
    // bytes (8 for header and mask, 16 for the SID), so 101 of them come to 2424 bytes, well over
    // the 1024 checked below.
    std::string entries = "u:daemon:rw";
    for (int uid = 2000; uid < 2100; ++uid)
        entries += ",u:" + std::to_string(uid) + ":r";
    ASSERT_EQ(std::system(("setfacl -m " + entries + " " + hostFile("source.txt")).c_str()), 0);
    ASSERT_EQ(::chown(hostFile("source.txt").c_str(), 4242, 4343), 0);
    // The mode comes last: on Linux a change of owner can clear the setuid and setgid bits, and on
    // a file with an ACL the group bits of chmod set the ACL's mask.
    ASSERT_EQ(::chmod(hostFile("source.txt").c_str(), 06750), 0);
    SecurityDescriptor descriptor;
    descriptor.load(open(source_), false);
    EXPECT_GT(descriptor.bytes().size(), 1024u);
    descriptor.apply(open(target_));
    EXPECT_EQ(facl("target.txt"), facl("source.txt"));
    // Compares the whole mode, so the setuid and setgid bits must have come over as well.
    EXPECT_EQ(statOf("target.txt").st_mode, statOf("source.txt").st_mode);
    EXPECT_EQ(statOf("target.txt").st_uid, 4242u);
    EXPECT_EQ(statOf("target.txt").st_gid, 4343u);
    SecurityDescriptor back;
    back.load(open(target_), false);
    EXPECT_TRUE(back.equals(descriptor));
}

TEST_F(SecurityDescriptorFiles, RefusedOwnerFallsBackToSystemThenToNone)
{
    ASSERT_EQ(::chown(hostFile("source.txt").c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(hostFile("source.txt").c_str(), 0640), 0);
    // Three different owners make each outcome visible: 4242 means the source's owner was written,
    // 0 means SYSTEM, and 5151 means none was.
    ASSERT_EQ(::chown(hostFile("target.txt").c_str(), 5151, 5151), 0);
    SecurityDescriptor descriptor;
    descriptor.load(open(source_), false);

    platform::clearFaults();
    // The first write is refused for its owner; the second, with SYSTEM as owner, goes through and
    // still carries the source's group.
    platform::setFault("SetUserObjectSecurity", platform::ERROR_INVALID_OWNER, 1);
    descriptor.apply(open(target_));
    EXPECT_EQ(statOf("target.txt").st_uid, 0u); // SYSTEM
    EXPECT_EQ(statOf("target.txt").st_gid, 4242u);

    // The apply above left the file with uid 0, which would hide whether an owner is written now.
    ASSERT_EQ(::chown(hostFile("target.txt").c_str(), 5151, 5151), 0);
    platform::clearFaults();
    platform::setFault("SetUserObjectSecurity", platform::ERROR_INVALID_OWNER, 1);
    platform::setFault("SetUserObjectSecurity", platform::ERROR_INVALID_OWNER, 2);
    descriptor.apply(open(target_));
    EXPECT_EQ(statOf("target.txt").st_uid, 5151u); // no owner written
    // The mode shows that the third write, the one without an owner, still applied the rest.
    EXPECT_EQ(statOf("target.txt").st_mode & 07777, 0640u);

    // Without the right to give files away, the same happens for real: the caller keeps the file it owns and the
    // rest of the descriptor is written; a group it may not give fails the whole call.
    ASSERT_EQ(::chown(hostFile("target.txt").c_str(), kNobody, kNobody), 0);
    // The group is the caller's own this time, so that the owner is all the caller may not give.
    ASSERT_EQ(::chown(hostFile("source.txt").c_str(), 4242, kNobody), 0);
    ASSERT_EQ(::chmod(hostFile("source.txt").c_str(), 0604), 0);
    SecurityDescriptor giveable;
    giveable.load(open(source_), false);
    platform::clearFaults();
    // Opened before the identity changes, so that the apply alone runs with the lesser rights.
    HANDLE target = open(target_);
    platform::testing::runWithFileSystemIdentity(kNobody, kNobody, [&] { giveable.apply(target); });
    // 0604 differs from the 0640 left by the steps above, so the mode must have been written just
    // now.
    EXPECT_EQ(statOf("target.txt").st_mode & 07777, 0604u);
    ASSERT_EQ(::chown(hostFile("source.txt").c_str(), 4242, 4242), 0);
    SecurityDescriptor foreign;
    foreign.load(open(source_), false);
    platform::testing::runWithFileSystemIdentity(kNobody, kNobody, [&] {
        try {
            foreign.apply(target);
            FAIL() << "the group cannot be given away";
        } catch (const VL_ExcT<2>& error) {
            // The source's owner is 4242, yet the text says O:SY: the exception describes the
            // descriptor of the retry with SYSTEM, not the one that was loaded.
            EXPECT_NE(error.getMessage().find("SetUserObjectSecurity(O:SYG:S-1-22-2-4242D:"), std::string::npos)
                << error.getMessage();
        }
    });
    EXPECT_EQ(statOf("target.txt").st_uid, kNobody);
}

} // namespace
