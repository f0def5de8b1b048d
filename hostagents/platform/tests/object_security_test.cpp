/*
 * Checks how Windows-style SIDs, owners and DACLs map onto Linux owners, mode bits and POSIX ACLs.
 * A fixture builds a temporary drive tree and points ZUROZIRA_PLATFORM_ROOT at it, so C:\d\f and a
 * host path name the same file. Tests change that file with chown, chmod or setfacl and read its
 * descriptor, or apply a descriptor and inspect the file with lstat and getxattr. A derived
 * fixture prepares a folder for another account and tries real opens under other identities. The
 * fixture tests need root, and several also need the setfacl tool and a file system with POSIX
 * ACLs.
 */
#include "hostagents/platform/object_security.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle_status_scope.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/platform/testing/file_system_identity.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/xattrs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A text that does not parse is reported as a test failure but does not stop the test, so the
// caller goes on with whatever SID is left.
Sid sidOf(const std::string& text)
{
    Sid sid;
    EXPECT_TRUE(convertStringSidToSid(text, sid)) << text;
    return sid;
}

TEST(SecurityDescriptorFormat, SidTexts)
{
    // Each text must survive the trip to binary and back unchanged, and the length computed from
    // the binary header must equal the bytes produced, with nothing left over.
    for (const char* text : {"S-1-5-18", "S-1-22-1-4242", "S-1-1-0", "S-1-5-88-3-2541", "S-1-5-21-1-2-3-500"}) {
        Sid sid;
        ASSERT_TRUE(convertStringSidToSid(text, sid)) << text;
        std::string back;
        ASSERT_TRUE(convertSidToStringSid(sid, back));
        EXPECT_EQ(back, text);
        EXPECT_EQ(sidLength(sid.data(), sid.size()), sid.size());
    }
    // Rejected in turn: no text, no authority, a revision other than 1, a wrong prefix, an empty
    // last number, 4294967296 (2^32, one more than a 32-bit sub-authority holds) and trailing
    // letters.
    for (const char* text : {"", "S-1", "S-2-5", "X-1-5", "S-1-5-", "S-1-5-4294967296", "S-1-5-1x"}) {
        Sid sid;
        EXPECT_FALSE(convertStringSidToSid(text, sid)) << text;
        EXPECT_EQ(getLastError(), ERROR_INVALID_SID);
    }
    // Three sub-authorities (21, 1, 2) make 8 + 3 * 4 = 20 bytes. With one byte gone the header
    // still promises 20, so the length must come back as 0 rather than run past the buffer.
    Sid truncated = sidOf("S-1-5-21-1-2");
    truncated.pop_back();
    EXPECT_EQ(sidLength(truncated.data(), truncated.size()), 0u);
    SecurityDescriptorParts parts;
    EXPECT_FALSE(parseSecurityDescriptor(truncated.data(), truncated.size(), parts));
    EXPECT_EQ(getLastError(), ERROR_INVALID_SECURITY_DESCR);
}

// Owns the temporary tree and the handles the tests open through it. Tests use two spellings of
// one file: host("f") for Linux calls and C:\d\f for the platform calls.
class ObjectSecurityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, so root_ stays empty. TearDown still runs after a
        // skip and relies on that.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give files other owners";
        // The process id keeps test processes running at the same time apart. The removal that
        // follows clears what an earlier process with the same id may have left.
        root_ = (fs::temp_directory_path() / ("zur-security-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/drives/C/d");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        std::ofstream(host("f")) << "data";
    }
    void TearDown() override
    {
        // Handles are closed before the tree they point into is removed.
        for (HANDLE handle : opened_)
            closeHandle(handle);
        // An empty root_ means SetUp skipped and made no tree, so there is nothing to remove.
        if (!root_.empty())
            fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // An empty name gives the folder C:\d itself, with a trailing slash.
    std::string host(const char* name) const { return root_ + "/drives/C/d/" + name; }
    // The handle belongs to the fixture and is closed in TearDown, so a test must not close it
    // itself. The flags let folders be opened and make a symbolic link open as the link, not as
    // its target. Share mode 7 is read, write and delete together.
    HANDLE open(const wchar_t* path)
    {
        HANDLE handle = createFileW(path, GENERIC_READ, 7, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
        opened_.push_back(handle);
        return handle;
    }
    // Asks twice, as the Windows call expects: the first call has no buffer, must fail with
    // ERROR_INSUFFICIENT_BUFFER and reports the size, and the second fills a buffer of that size.
    // The information bits are 1 for the owner, 2 for the group and 4 for the DACL, so 0x5 is
    // owner and DACL.
    std::vector<uint8_t> descriptorOf(HANDLE handle, uint32_t information)
    {
        uint32_t needed = 0;
        EXPECT_FALSE(getUserObjectSecurity(handle, information, nullptr, 0, &needed));
        EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<uint8_t> bytes(needed);
        EXPECT_TRUE(getUserObjectSecurity(handle, information, bytes.data(), needed, &needed));
        return bytes;
    }
    // The mask 0x1F asks for more parts than the tests read. Parts the descriptor does not hold
    // are left out of the text, which is why a descriptor read with 0x5 shows no G: part.
    std::string sddl(const std::vector<uint8_t>& bytes)
    {
        std::string text;
        EXPECT_TRUE(convertSecurityDescriptorToSddl(bytes.data(), bytes.size(), 0x1F, text));
        return text;
    }
    // Uses lstat, so a symbolic link is described itself and not the file it points to.
    struct stat statOf(const char* name)
    {
        struct stat st {};
        ::lstat(host(name).c_str(), &st);
        return st;
    }

    std::string root_;
    std::vector<HANDLE> opened_;
};

TEST_F(ObjectSecurityTest, FileDescriptorStandsForOwnerGroupModeAndAcls)
{
    ASSERT_EQ(::chown(host("f").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod(host("f").c_str(), 0640), 0);
    // Mode 0640 traced: the owner's rw is 0x12019f (read 0x120089 joined with write 0x120116), the
    // group's r is FR, and others get an entry with no rights. The last entry carries the mode
    // itself as a decimal number: 0640 is 6 * 64 + 4 * 8 = 416.
    EXPECT_EQ(sddl(descriptorOf(open(L"C:\\d\\f"), 0x7)),
              "O:S-1-22-1-4242G:S-1-22-2-4343D:(A;;0x12019f;;;OW)(A;;FR;;;CG)(A;;0x0;;;WD)(A;;0x0;;;S-1-5-88-3-416)");
    fs::create_directory(host("dir"));
    ASSERT_EQ(std::system(("setfacl -m u:0:rwx " + host("dir")).c_str()), 0);
    ASSERT_EQ(std::system(("setfacl -d -m g:4343:r " + host("dir")).c_str()), 0);
    // On a folder with an ACL, chmod writes the group bits into the mask. The 5 of 02750 therefore
    // makes the mask r-x, seen as 0x1200a9 for S-1-22-3-0, while the entry for user 0 is still
    // reported with its full rwx (FA). The mode number is 1024 + 448 + 40 = 1512.
    ASSERT_EQ(::chmod(host("dir").c_str(), 02750), 0);
    std::string text = sddl(descriptorOf(open(L"C:\\d\\dir"), 0x5));
    // The access entries in the ACL's order, the mask, the mode (02750), then the default entries.
    EXPECT_EQ(text.find("O:SYD:(A;;FA;;;OW)(A;;FA;;;SY)(A;;0x1200a9;;;CG)(A;;0x1200a9;;;S-1-22-3-0)(A;;0x0;;;WD)"
                        "(A;;0x0;;;S-1-5-88-3-1512)(A;OICIIO;FA;;;OW)"),
              0u)
        << text;
    EXPECT_NE(text.find("(A;OICIIO;FR;;;S-1-22-2-4343)"), std::string::npos) << text;
    // The target f belongs to 4242 and 4343 while the link was made by root, so root's SIDs in the
    // answer show that the link's own status was read.
    ASSERT_EQ(::symlink("f", host("link").c_str()), 0);
    EXPECT_EQ(sddl(descriptorOf(open(L"C:\\d\\link"), 0x3)), "O:SYG:S-1-22-2-0");
}

// Where a listing does not name the ACLs a file keeps (FUSE file systems such as ntfs-3g, network ones), they are
// read whatever the listing says; the kernel's own file systems list them.
TEST(AclListings, OnlyTheKernelsOwnFileSystemsAreTrustedToNameTheirAcls)
{
    const std::string temp = fs::temp_directory_path().string();
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_TRUE(listingShowsAclsOf(st.st_dev, temp)) << temp;
    // procfs gets the answer false, as does a device and path that do not exist. False is the
    // cautious answer, since it leads to the ACLs being read.
    ASSERT_EQ(::stat("/proc/self", &st), 0);
    EXPECT_FALSE(listingShowsAclsOf(st.st_dev, "/proc/self"));
    EXPECT_FALSE(listingShowsAclsOf(makedev(0, 0), "/no/such/place"));
}

TEST_F(ObjectSecurityTest, DaclsTheFileCannotHoldChangeNothing)
{
    ASSERT_EQ(::chmod(host("f").c_str(), 04750), 0);
    HANDLE file = open(L"C:\\d\\f");
    // Applies an owner and a DACL in one call and returns 0 or the error code. The information
    // mask decides which parts of the descriptor count.
    auto attempt = [&](const std::string& owner, std::vector<Ace> aces, uint32_t information) {
        SecurityDescriptorParts parts;
        parts.owner = sidOf(owner);
        parts.control = SE_DACL_PRESENT;
        parts.dacl = buildAcl(aces);
        std::vector<uint8_t> bytes = buildSecurityDescriptor(parts);
        return setUserObjectSecurity(file, information, bytes.data(), bytes.size()) ? 0u : getLastError();
    };
    // A deny entry has no counterpart in mode bits or POSIX ACLs, so it must be refused and not
    // dropped, which would leave the file with wider rights than were asked for.
    Ace denied{ACCESS_DENIED_ACE_TYPE, 0, 0x1F01FF, sidOf("S-1-1-0")};
    Ace users{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sidOf("S-1-5-32-545")}; // BUILTIN\Users: no group here
    Ace owner{ACCESS_ALLOWED_ACE_TYPE, 0, 0x10000000, sidOf("S-1-22-1-77")};
    // The first two attempts name a valid new owner, 77, next to a DACL that cannot be held. The
    // uid still being 0 afterwards shows that the DACL is judged before the owner is changed. The
    // third has a usable DACL but a group, the administrators, as owner.
    EXPECT_EQ(attempt("S-1-22-1-77", {denied}, 0x5), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(attempt("S-1-22-1-77", {users}, 0x5), ERROR_NONE_MAPPED);
    EXPECT_EQ(attempt("S-1-5-32-544", {owner}, 0x5), ERROR_INVALID_OWNER);
    EXPECT_EQ(statOf("f").st_uid, 0u);
    EXPECT_EQ(statOf("f").st_mode & 07777, 04750u);
    // The owner's own SID gives the owner's rights; the set-id bits stay without a mode entry.
    EXPECT_EQ(attempt("S-1-22-1-77", {owner}, 0x5), 0u);
    EXPECT_EQ(statOf("f").st_uid, 77u);
    // The owner's entry gives 0700, group and others have no entry and get 0, and the earlier
    // set-user-id bit stays: 04700. Linux drops that bit on chown, so it has to be set again after
    // the owner changes.
    EXPECT_EQ(statOf("f").st_mode & 07777, 04700u);
}

// The security and then the attributes set from one status of the file leave it as a fresh read before each does:
// the set-id bits put back after a new owner, the group bits an ACL's mask sets, the bits of another file that took
// the descriptor's number.
TEST_F(ObjectSecurityTest, MetadataSetFromOneStatusEndsAsWhenEachCallReadsItsOwn)
{
    struct Case {
        const char* name;
        mode_t mode;
        const char* owner; // the descriptor's owner, or null to give none
        bool extraUser;    // an entry for another user, which makes the ACL extended
        uint32_t attributes;
    };
    const Case cases[] = {
        {"a new owner of a set-user-id file", 04755, "S-1-22-1-77", false, FILE_ATTRIBUTE_READONLY},
        {"a new owner, the mode the DACL gives", 04704, "S-1-22-1-79", false, FILE_ATTRIBUTE_NORMAL},
        {"an ACL with a mask", 0640, nullptr, true, FILE_ATTRIBUTE_READONLY},
        {"a new owner and an ACL", 02770, "S-1-22-1-78", true, FILE_ATTRIBUTE_NORMAL},
        {"no change but the attributes", 0444, nullptr, false, FILE_ATTRIBUTE_NORMAL},
    };
    // Sets the security and then the attributes, so the second call must see what the first one
    // changed. Without the extra user the DACL means 0704: S-1-3-4 (owner rights) has full access,
    // Everyone has read and the group has no entry.
    auto apply = [](HANDLE file, const Case& c) {
        SecurityDescriptorParts parts;
        uint32_t information = DACL_SECURITY_INFORMATION;
        if (c.owner) {
            parts.owner = sidOf(c.owner);
            information |= OWNER_SECURITY_INFORMATION;
        }
        std::vector<Ace> aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sidOf("S-1-3-4")},
                                 {ACCESS_ALLOWED_ACE_TYPE, 0, 0x120089, sidOf("S-1-1-0")}};
        if (c.extraUser)
            aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sidOf("S-1-22-1-4242")});
        parts.control = SE_DACL_PRESENT;
        parts.dacl = buildAcl(aces);
        std::vector<uint8_t> bytes = buildSecurityDescriptor(parts);
        EXPECT_TRUE(setUserObjectSecurity(file, information, bytes.data(), bytes.size())) << getLastError();
        EXPECT_TRUE(setFileBasicInfo(file, c.attributes, 0, 0, 0)) << getLastError();
    };
    // Returns the raw bytes of the access ACL, or an empty string when it cannot be read, as on a
    // file with plain mode bits. Comparing bytes also shows differences that the mode hides, such
    // as which user an entry names.
    auto acl = [this](const char* name) {
        std::string value(256, '\0');
        ssize_t n = ::getxattr(host(name).c_str(), "system.posix_acl_access", value.data(), value.size());
        return n < 0 ? std::string() : value.substr(0, static_cast<size_t>(n));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go through the same cases in the same order, so an owner or ACL left by one
        // case is alike on both when the next begins. The chmod then sets the case's mode, since
        // opening an existing file for writing keeps its old one.
        for (const char* name : {"each", "once"}) {
            std::ofstream(host(name)) << "data";
            ASSERT_EQ(::chmod(host(name).c_str(), c.mode), 0);
        }
        HANDLE each = createFileW(L"C:\\d\\each", GENERIC_READ, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        HANDLE once = createFileW(L"C:\\d\\once", GENERIC_READ, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_NE(each, INVALID_HANDLE_VALUE);
        ASSERT_NE(once, INVALID_HANDLE_VALUE);
        apply(each, c);
        {
            // Inside the scope both calls may work from one status of the file. The braces end the
            // scope before the handle is closed.
            HandleStatusScope statusOnce(once);
            apply(once, c);
        }
        closeHandle(each);
        closeHandle(once);
        EXPECT_EQ(statOf("once").st_mode, statOf("each").st_mode);
        EXPECT_EQ(statOf("once").st_uid, statOf("each").st_uid);
        EXPECT_EQ(acl("once"), acl("each"));
        // Here the DACL gives 0704, the permissions the file already has. A status from before the
        // chown would make the mode look right already, although the chown had dropped the
        // set-user-id bit, so the result is checked as a number and not just against the twin.
        if (c.mode == 04704)
            EXPECT_EQ(statOf("once").st_mode & 07777, 04704u);
    }

    // The scope's number taken by the next open: that file's own status counts.
    std::ofstream(host("first")) << "first";
    std::ofstream(host("second")) << "second";
    ASSERT_EQ(::chmod(host("first").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(host("second").c_str(), 0755), 0);
    HANDLE first = createFileW(L"C:\\d\\first", GENERIC_READ, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    HandleStatusScope statusOnce(first);
    EXPECT_TRUE(setFileBasicInfo(first, FILE_ATTRIBUTE_NORMAL, 0, 0, 0));
    // Closed on purpose while the scope is still alive, so that the descriptor number becomes free
    // for the next open.
    closeHandle(first);
    HANDLE second = createFileW(L"C:\\d\\second", GENERIC_READ, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    // POSIX hands out the lowest free number. If the number were not reused, the check below would
    // prove nothing, hence the assertion.
    ASSERT_EQ(second, first);
    EXPECT_TRUE(setFileBasicInfo(second, FILE_ATTRIBUTE_READONLY, 0, 0, 0));
    closeHandle(second);
    // Read-only strips the write bits: 0755 becomes 0555. Working from the first file's 0600 would
    // have given 0400.
    EXPECT_EQ(statOf("second").st_mode & 07777, 0555u);
}

// A copy reads and applies the descriptors of many files in turn on one thread, most of them alike: each answer is
// still the file's own, as a thread that never saw another file gives it.
TEST_F(ObjectSecurityTest, DescriptorsReadAndAppliedInTurnAreEachFilesOwn)
{
    // Gives the work a thread with no earlier per-thread state and waits for it, so the work may
    // capture local variables by reference.
    auto onFreshThread = [](const std::function<void()>& work) { std::thread(work).join(); };
    // A failed assertion leaves this lambda but not the test, which goes on with the failure
    // recorded.
    auto run = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
    // Files that differ in one thing each: owner, group, mode, a set-id bit, the user an ACL entry names, a default
    // ACL entry's permissions, a folder of a file's mode.
    struct Made {
        const char* name;
        const wchar_t* path;
    };
    const Made files[] = {{"u1", L"C:\\d\\u1"},     {"u2", L"C:\\d\\u2"},     {"g2", L"C:\\d\\g2"},
                          {"m", L"C:\\d\\m"},       {"s", L"C:\\d\\s"},       {"acl1", L"C:\\d\\acl1"},
                          {"acl2", L"C:\\d\\acl2"}, {"dir1", L"C:\\d\\dir1"}, {"dir2", L"C:\\d\\dir2"}};
    for (const char* name : {"u1", "u2", "g2", "m", "s", "acl1", "acl2"})
        std::ofstream(host(name)) << "data";
    fs::create_directory(host("dir1"));
    fs::create_directory(host("dir2"));
    for (const char* name : {"u1", "u2", "g2", "m", "s", "acl1", "acl2", "dir1", "dir2"}) {
        ASSERT_EQ(::chown(host(name).c_str(), 4242, 4343), 0);
        ASSERT_EQ(::chmod(host(name).c_str(), 0640), 0);
    }
    ASSERT_EQ(::chown(host("u2").c_str(), 4244, 4343), 0);
    ASSERT_EQ(::chown(host("g2").c_str(), 4242, 4344), 0);
    ASSERT_EQ(::chmod(host("m").c_str(), 0644), 0);
    // The set-user-id bit is set after the last chown of this file, because a chown would clear
    // it.
    ASSERT_EQ(::chmod(host("s").c_str(), 04640), 0);
    run("setfacl -m u:7:r " + host("acl1"));
    run("setfacl -m u:8:r " + host("acl2")); // the same mask: only the entry tells
    run("setfacl -d -m g:5:r " + host("dir1"));
    run("setfacl -d -m g:5:rw " + host("dir2"));
    constexpr uint32_t kAll = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    std::vector<std::vector<uint8_t>> own;
    for (const Made& file : files) {
        HANDLE handle = open(file.path);
        own.emplace_back();
        // The handle is opened on the test's thread but its descriptor is read on a new one, which
        // gives the reference answer for the comparisons below.
        onFreshThread([&] { own.back() = descriptorOf(handle, kAll); });
    }
    // If two files had equal descriptors, an answer mixed up between them would go unnoticed, so
    // each pair is checked to differ first.
    for (size_t i = 0; i < own.size(); ++i)
        for (size_t j = i + 1; j < own.size(); ++j)
            EXPECT_NE(own[i], own[j]) << files[i].name << " and " << files[j].name << " must differ to tell";
    // Goes back to a file right after a near-identical one: 0, 1, 0 is u1, u2, u1, then m, s, m,
    // then the two ACL files and the two folders in the same way. An answer kept from the
    // neighbour would show at once.
    const size_t order[] = {0, 1, 0, 2, 3, 4, 3, 5, 6, 5, 7, 8, 7, 0, 8};
    for (size_t i : order)
        EXPECT_EQ(descriptorOf(open(files[i].path), kAll), own[i]) << files[i].name;

    // Applying: one DACL that names the owner's SID, with no owner given, means the owner's entry for a file of that
    // owner and a named user's entry for any other; a symbolic link takes no DACL. Each file has a twin that takes
    // the same descriptor on a thread of its own.
    auto descriptor = [](uint32_t ownerRights) {
        SecurityDescriptorParts parts;
        parts.control = SE_DACL_PRESENT;
        parts.dacl = buildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, ownerRights, sidOf("S-1-22-1-4242")},
                               {ACCESS_ALLOWED_ACE_TYPE, 0, 0x120089, sidOf("S-1-3-1")},
                               {ACCESS_ALLOWED_ACE_TYPE, 0, 0, sidOf("S-1-1-0")}});
        return buildSecurityDescriptor(parts);
    };
    const std::vector<uint8_t> full = descriptor(0x1F01FF), readOnly = descriptor(0x120089);
    struct Target {
        const char* name;
        uid_t owner;
        bool link;
        const std::vector<uint8_t>* applied;
    };
    // The order matters. The link, which takes nothing, comes before a plain file with the same
    // owner and DACL, a different owner sits between two alike files, and a different DACL between
    // two more. A result carried over from the previous target would be wrong at each of these
    // changes.
    const Target targets[] = {{"t-link", 4242, true, &full},      {"t-own", 4242, false, &full},
                              {"t-other", 5555, false, &full},    {"t-own2", 4242, false, &full},
                              {"t-read", 4242, false, &readOnly}, {"t-own3", 4242, false, &full}};
    // The link is given the same owner as its file, so the two differ just in being a link.
    auto make = [&](const std::string& name, const Target& t) {
        std::ofstream(host(name.c_str())) << "data";
        ASSERT_EQ(::chmod(host(name.c_str()).c_str(), 0666), 0);
        ASSERT_EQ(::chown(host(name.c_str()).c_str(), t.owner, 0), 0);
        if (t.link) {
            ASSERT_EQ(::symlink(name.c_str(), host((name + ".lnk").c_str()).c_str()), 0);
            ASSERT_EQ(::lchown(host((name + ".lnk").c_str()).c_str(), t.owner, 0), 0);
        }
    };
    // For a link target the link is opened and its file left alone, so the mode check on t-link
    // can show that nothing passed through to the file.
    auto apply = [&](const std::string& name, const Target& t) {
        const std::string entry = t.link ? name + ".lnk" : name;
        HANDLE handle = open(fromUtf8("C:\\d\\" + entry).c_str());
        EXPECT_TRUE(setUserObjectSecurity(handle, DACL_SECURITY_INFORMATION, t.applied->data(), t.applied->size()))
            << name << ": " << getLastError();
    };
    auto acl = [this](const std::string& name) {
        std::string value(256, '\0');
        ssize_t n = ::getxattr(host(name.c_str()).c_str(), "system.posix_acl_access", value.data(), value.size());
        return n < 0 ? std::string() : value.substr(0, static_cast<size_t>(n));
    };
    for (const Target& t : targets) {
        make(t.name, t);
        make(std::string(t.name) + "-twin", t);
    }
    // The named files are handled in sequence on this thread, while a twin gets a new thread and
    // so cannot be influenced by the targets before it.
    for (const Target& t : targets) {
        apply(t.name, t);
        onFreshThread([&] { apply(std::string(t.name) + "-twin", t); });
    }
    for (const Target& t : targets) {
        const std::string twin = std::string(t.name) + "-twin";
        EXPECT_EQ(statOf(t.name).st_mode, statOf(twin.c_str()).st_mode) << t.name;
        EXPECT_EQ(acl(t.name), acl(twin)) << t.name;
    }
    EXPECT_EQ(statOf("t-link").st_mode & 07777, 0666u) << "the link's file keeps its mode";
    EXPECT_EQ(statOf("t-own").st_mode & 07777, 0740u);
    EXPECT_EQ(acl("t-own"), "") << "the owner's SID is the owner's entry";
    EXPECT_NE(acl("t-other"), "") << "another owner's SID is a named user's entry";
    // Same owner as the target handled two steps before, but the read-only descriptor: 0440 and
    // not 0740 shows that the DACL counts as well as the owner.
    EXPECT_EQ(statOf("t-read").st_mode & 07777, 0440u);
}

TEST_F(ObjectSecurityTest, CallerIsTheThreadsFileSystemUser)
{
    EXPECT_EQ(tokenUserSid(), sidOf("S-1-5-18"));
    Sid other;
    // Changes the identity used for file access while the callback runs, and the caller's SID must
    // follow it: user 0 is S-1-5-18, user 65534 is S-1-22-1-65534.
    testing::runWithFileSystemIdentity(testing::kNobody, testing::kNobody, [&] { other = tokenUserSid(); });
    EXPECT_EQ(other, sidOf("S-1-22-1-65534"));
    std::string name, domain;
    // Needs the host's account database to call user 65534 "nobody".
    ASSERT_TRUE(lookupAccountSid(other, name, domain));
    EXPECT_EQ(domain + "\\" + name, "Unix User\\nobody");
    EXPECT_FALSE(lookupAccountSid(sidOf("S-1-5-32-545"), name, domain));
    EXPECT_EQ(getLastError(), ERROR_NONE_MAPPED);
    // The host's administrators are its group 0.
    ASSERT_TRUE(lookupAccountSid(sidOf("S-1-5-32-544"), name, domain));
    EXPECT_EQ(domain + "\\" + name, "BUILTIN\\Administrators");
    Sid administrators;
    ASSERT_TRUE(lookupAccountName("BUILTIN\\Administrators", administrators));
    EXPECT_EQ(administrators, sidOf("S-1-5-32-544"));
    EXPECT_FALSE(lookupAccountName("NOSUCHHOST$", administrators));
    Sid system;
    ASSERT_TRUE(lookupAccountName("SYSTEM", system));
    EXPECT_EQ(system, sidOf("S-1-5-18"));
}

TEST_F(ObjectSecurityTest, NamedSecurityTakesOverAFileOrFolderByItsPath)
{
    ASSERT_EQ(::chown(host("f").c_str(), 4242, 4343), 0);
    // Adds a named user whose rights must be gone after the DACL is replaced. The descriptor at
    // the end of the test has no entry for 4444.
    ASSERT_EQ(std::system(("setfacl -m u:4444:rw " + host("f")).c_str()), 0);
    const Sid system = sidOf("S-1-5-18");
    const std::vector<uint8_t> onlySystem = buildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, system}});
    struct Object {
        const wchar_t* path;
        const char* name;
    };
    for (const Object& object : {Object{L"C:\\d\\f", "f"}, Object{L"C:\\d", ""}}) {
        // The owner goes first. Once user 0 owns the file, the SYSTEM entry in the DACL is the
        // owner's own entry and gives 0700. For a file still owned by 4242 it would stand for a
        // named user.
        ASSERT_TRUE(setNamedSecurityInfo(object.path, OWNER_SECURITY_INFORMATION, system, nullptr));
        ASSERT_TRUE(setNamedSecurityInfo(object.path, DACL_SECURITY_INFORMATION, {}, &onlySystem));
        EXPECT_EQ(statOf(object.name).st_uid, 0u) << object.name;
        EXPECT_EQ(statOf(object.name).st_mode & 07777, 0700u) << object.name;
    }
    // No mask and no named entry remain, and the mode entry reads 448, which is 0700.
    EXPECT_EQ(sddl(descriptorOf(open(L"C:\\d\\f"), 0x5)),
              "O:SYD:(A;;FA;;;OW)(A;;0x0;;;CG)(A;;0x0;;;WD)(A;;0x0;;;S-1-5-88-3-448)");
    EXPECT_FALSE(setNamedSecurityInfo(L"C:\\d\\missing", OWNER_SECURITY_INFORMATION, system, nullptr));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

// The check grants what the owner, ACL and mode give the caller, as POSIX decides for an unprivileged account.
TEST_F(ObjectSecurityTest, AccessCheckIgnoresTheOverrideOfRoot)
{
    // The caller is user 0 in group 0, so cases with owner 0 test the owner bits, group 0 the
    // group bits, and 4242 with 4343 the bits for others. With "u:0:rw,m::r" the entry offers rw
    // but the mask cuts it to r, so reading is granted and writing is not.
    struct Case {
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* acl; // setfacl -m argument, or ""
        bool read;
        bool write;
    } cases[] = {
        {0, 0, 0044, "", false, false}, // the owner gets the owner's bits only
        {0, 0, 0600, "", true, true},
        {4242, 4343, 0604, "", true, false},
        {4242, 4343, 0640, "", false, false},
        {4242, 0, 0640, "", true, false},         // a member of the owning group
        {4242, 0, 0604, "", false, false},        // a member gets the group's bits, not the others'
        {4242, 4343, 0600, "u:0:rw", true, true}, // a named user within the mask
        {4242, 4343, 0600, "u:0:rw,m::r", true, false},
        {4242, 4343, 0600, "g:0:r", true, false},
    };
    for (const Case& c : cases) {
        // Removing the file drops the ACL left by the previous case. On the first pass there is
        // nothing to remove, which is not an error for fs::remove.
        fs::remove(host("g"));
        std::ofstream(host("g")) << "data";
        ASSERT_EQ(::chown(host("g").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(host("g").c_str(), c.mode), 0);
        if (*c.acl) {
            // Runs after the chmod, because a chmod on a file that already has an ACL would
            // overwrite its mask.
            ASSERT_EQ(std::system(("setfacl -m " + std::string(c.acl) + " " + host("g")).c_str()), 0);
        }
        bool read = false, write = false;
        ASSERT_TRUE(accessCheck(L"C:\\d\\g", GENERIC_READ, read));
        // Asks for reading and writing together, so it must be refused when either is missing, as
        // for mode 0604, where others may read but not write.
        ASSERT_TRUE(accessCheck(L"C:\\d\\g", GENERIC_READ | GENERIC_WRITE, write));
        EXPECT_EQ(read, c.read) << c.owner << " " << c.group << " " << std::oct << c.mode << " " << c.acl;
        EXPECT_EQ(write, c.write) << c.owner << " " << c.group << " " << std::oct << c.mode << " " << c.acl;
    }
    // Starts as true so that the failing call has to clear it. A caller that looks at the flag
    // alone must not see access to a missing file.
    bool granted = true;
    EXPECT_FALSE(accessCheck(L"C:\\d\\missing", GENERIC_READ, granted));
    EXPECT_FALSE(granted);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- Handing a file to another account ----

TokenHandle tokenOf(uid_t uid)
{
    auto token = std::make_shared<LogonToken>();
    token->linuxIdentity = RunAsIdentity{uid, uid, {uid}};
    return token;
}

// What a user gets when it opens the path for reading (the whole file), for writing or as a listing: the text read,
// else "denied" (EACCES) or the errno.
std::string openedAs(uid_t uid, const std::string& path, int how = O_RDONLY)
{
    std::string result;
    testing::runWithFileSystemIdentity(uid, uid, [&] {
        const int fd = ::open(path.c_str(), how | O_CLOEXEC);
        if (fd < 0) {
            result = errno == EACCES ? "denied" : "errno " + std::to_string(errno);
            return;
        }
        char buffer[256];
        const ssize_t n = how == O_RDONLY ? ::read(fd, buffer, sizeof buffer) : 0;
        result = n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : "unread";
        if (how & O_DIRECTORY)
            result = "listed";
        ::close(fd);
    });
    return result;
}

// A call with no buffer returns the size of the attribute. A missing ACL and a failed call both
// give -1 and count as no ACL.
bool hasAccessAcl(const std::string& path)
{
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// Adds a folder prepared for user 65534 with two private files in it, one to be handed over and
// one that must stay closed.
class HandoverTest : public ObjectSecurityTest {
protected:
    void SetUp() override
    {
        ObjectSecurityTest::SetUp();
        // The skip in the base SetUp returns from that function alone, so it has to be checked
        // here before the tree is used.
        if (IsSkipped())
            return;
        // Mode 0711 lets other accounts pass through the temporary root without listing it. If
        // they could not, the denials in these tests would come from the path and not from the
        // files.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        ASSERT_TRUE(prepareHandoverFolder(kFolder, tokenOf(testing::kNobody))) << getLastError();
        writePrivate("s.sql", "select 1;");
        writePrivate("other", "the agent's");
    }
    // The chmod makes the mode 0600 whatever the umask, so access for the account can come from
    // the handover alone.
    void writePrivate(const char* name, const char* text) const
    {
        std::ofstream(handed(name)) << text;
        ASSERT_EQ(::chmod(handed(name).c_str(), 0600), 0);
    }
    // Without a name this is the folder itself, with no trailing slash.
    std::string handed(const char* name = "") const { return host("handed") + (*name ? "/" : "") + name; }

    static constexpr const wchar_t* kFolder = L"C:\\d\\handed";
    static constexpr const wchar_t* kFile = L"C:\\d\\handed\\s.sql";
    static constexpr uid_t kSomeoneElse = 4242;
};

TEST_F(HandoverTest, TheAccountReadsTheFileHandedToItAndNothingElse)
{
    // Checked before the handover as well, so the later success can be put down to
    // allowAccountToRead.
    EXPECT_EQ(openedAs(testing::kNobody, handed("s.sql")), "denied");
    ASSERT_TRUE(allowAccountToRead(kFile, tokenOf(testing::kNobody))) << getLastError();
    EXPECT_EQ(openedAs(testing::kNobody, handed("s.sql")), "select 1;");
    EXPECT_EQ(openedAs(testing::kNobody, handed("s.sql"), O_WRONLY), "denied");
    EXPECT_EQ(openedAs(testing::kNobody, handed("other")), "denied");
    // The account has execute on the folder but not read, so it can open a file whose name it
    // knows but cannot list the others.
    EXPECT_EQ(openedAs(testing::kNobody, handed(), O_RDONLY | O_DIRECTORY), "denied");
    EXPECT_EQ(openedAs(kSomeoneElse, handed("s.sql")), "denied");
    EXPECT_EQ(openedAs(kSomeoneElse, handed("other")), "denied");
    // The owner keeps its own rights; nobody else but the account is named.
    EXPECT_EQ(sddl(descriptorOf(open(kFile), 0x5)),
              "O:SYD:(A;;0x12019f;;;OW)(A;;FR;;;S-1-22-1-65534)(A;;0x0;;;CG)(A;;FR;;;S-1-22-3-0)(A;;0x0;;;WD)"
              "(A;;0x0;;;S-1-5-88-3-416)");
    EXPECT_EQ(sddl(descriptorOf(open(kFolder), 0x5)),
              "O:SYD:(A;;FA;;;OW)(A;;FX;;;S-1-22-1-65534)(A;;0x0;;;CG)(A;;FX;;;S-1-22-3-0)(A;;0x0;;;WD)"
              "(A;;0x0;;;S-1-5-88-3-456)");

    // Made ready again for the same account the folder never shuts it out; for the caller's own user (or a token
    // of no user of this host) it is the caller's alone again.
    ASSERT_TRUE(prepareHandoverFolder(kFolder, tokenOf(testing::kNobody)));
    EXPECT_EQ(openedAs(testing::kNobody, handed("s.sql")), "select 1;");
    for (const TokenHandle& own : {tokenOf(0), TokenHandle(), std::make_shared<LogonToken>()}) {
        // Opens the folder to the account again before each token is tried, so the closing is
        // tested from an open state each time.
        ASSERT_TRUE(prepareHandoverFolder(kFolder, tokenOf(testing::kNobody)));
        ASSERT_TRUE(prepareHandoverFolder(kFolder, own));
        EXPECT_EQ(statOf("handed").st_mode & 07777, 0700u);
        EXPECT_FALSE(hasAccessAcl(handed()));
        // The file may still carry the account's entry, but the folder is back to 0700 and the
        // path to the file is shut.
        EXPECT_EQ(openedAs(testing::kNobody, handed("s.sql")), "denied");
        // Nothing to hand over: the file stays the agent's alone.
        ASSERT_TRUE(allowAccountToRead(L"C:\\d\\handed\\other", own));
        EXPECT_FALSE(hasAccessAcl(handed("other")));
        EXPECT_EQ(statOf("handed/other").st_mode & 07777, 0600u);
    }
}

// A file that cannot be handed to the account alone, or that it could not reach, is not handed at all.
TEST_F(HandoverTest, AFileTheAccountCannotReachOrThatOthersCouldSwapIsNotHanded)
{
    // An obstacle to set up, and the step that takes it away so the next case starts from a valid
    // handover.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    const std::string file = handed("s.sql");
    // Write and execute for others on the folder (0773) would let them replace the file under its
    // name. Mode 0700 sets the ACL mask to nothing, so the account's entry stays but has no
    // effect. A second hard link shares the same ACL, so a grant would also open the file under
    // that other name.
    const Case cases[] = {
        {"a folder above that the account may not pass", [&] { fs::permissions(host(""), fs::perms::owner_all); },
         [&] { fs::permissions(host(""), fs::perms::owner_all | fs::perms::others_exec); }},
        {"its folder writable by others", [&] { ::chmod(handed().c_str(), 0773); },
         [&] { prepareHandoverFolder(kFolder, tokenOf(testing::kNobody)); }},
        {"its folder shut to the account", [&] { ::chmod(handed().c_str(), 0700); },
         [&] { prepareHandoverFolder(kFolder, tokenOf(testing::kNobody)); }},
        {"a second name", [&] { fs::create_hard_link(file, host("second")); }, [&] { fs::remove(host("second")); }},
        {"another owner", [&] { ::chown(file.c_str(), kSomeoneElse, kSomeoneElse); },
         [&] { ::chown(file.c_str(), 0, 0); }},
        {"a link in its place",
         [&] {
             // The link points to the real private file in the same folder, so following it would
             // hand over a file under a name that can be pointed elsewhere.
             fs::rename(file, handed("target"));
             fs::create_symlink("target", file);
         },
         [&] {
             fs::remove(file);
             fs::rename(handed("target"), file);
         }},
    };
    for (const Case& c : cases) {
        c.arrange();
        // Clears the error of the previous case, which is the same code and would otherwise hide a
        // call that fails without setting one.
        setLastError(0);
        EXPECT_FALSE(allowAccountToRead(kFile, tokenOf(testing::kNobody))) << c.what;
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED) << c.what;
        // The obstacle is removed before the file is checked. The account can reach the file
        // again, so a denial now shows that no rights were left behind, and not that the path was
        // blocked.
        c.undo();
        EXPECT_FALSE(hasAccessAcl(file)) << c.what;
        EXPECT_EQ(openedAs(testing::kNobody, file), "denied") << c.what;
    }
    EXPECT_FALSE(allowAccountToRead(L"C:\\d\\handed\\missing", tokenOf(testing::kNobody)));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);

    // A folder that is a link, or another user's, is not made one to hand files over in.
    fs::create_directory(host("theirs"));
    ASSERT_EQ(::chown(host("theirs").c_str(), kSomeoneElse, kSomeoneElse), 0);
    // The link leads to a folder that is itself properly prepared, so the refusal must come from
    // its being a link.
    fs::create_directory_symlink(handed(), host("linked"));
    for (const wchar_t* folder : {L"C:\\d\\theirs", L"C:\\d\\linked"}) {
        setLastError(0);
        EXPECT_FALSE(prepareHandoverFolder(folder, tokenOf(testing::kNobody)));
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    }
    // The refused folder keeps the mode it was created with, which assumes a umask of 022.
    EXPECT_EQ(statOf("theirs").st_mode & 07777, 0755u);
    EXPECT_FALSE(hasAccessAcl(host("theirs")));
}

} // namespace
} // namespace platform
