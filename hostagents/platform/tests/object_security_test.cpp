#include "hostagents/platform/object_security.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/platform/testing/file_system_identity.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

Sid sidOf(const std::string& text)
{
    Sid sid;
    EXPECT_TRUE(convertStringSidToSid(text, sid)) << text;
    return sid;
}

TEST(SecurityDescriptorFormat, SidTexts)
{
    for (const char* text : {"S-1-5-18", "S-1-22-1-4242", "S-1-1-0", "S-1-5-88-3-2541", "S-1-5-21-1-2-3-500"}) {
        Sid sid;
        ASSERT_TRUE(convertStringSidToSid(text, sid)) << text;
        std::string back;
        ASSERT_TRUE(convertSidToStringSid(sid, back));
        EXPECT_EQ(back, text);
        EXPECT_EQ(sidLength(sid.data(), sid.size()), sid.size());
    }
    for (const char* text : {"", "S-1", "S-2-5", "X-1-5", "S-1-5-", "S-1-5-4294967296", "S-1-5-1x"}) {
        Sid sid;
        EXPECT_FALSE(convertStringSidToSid(text, sid)) << text;
        EXPECT_EQ(getLastError(), ERROR_INVALID_SID);
    }
    Sid truncated = sidOf("S-1-5-21-1-2");
    truncated.pop_back();
    EXPECT_EQ(sidLength(truncated.data(), truncated.size()), 0u);
    SecurityDescriptorParts parts;
    EXPECT_FALSE(parseSecurityDescriptor(truncated.data(), truncated.size(), parts));
    EXPECT_EQ(getLastError(), ERROR_INVALID_SECURITY_DESCR);
}

class ObjectSecurityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give files other owners";
        root_ = (fs::temp_directory_path() / ("zur-security-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/drives/C/d");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        std::ofstream(host("f")) << "data";
    }
    void TearDown() override
    {
        for (HANDLE handle : opened_)
            closeHandle(handle);
        if (!root_.empty())
            fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    std::string host(const char* name) const { return root_ + "/drives/C/d/" + name; }
    HANDLE open(const wchar_t* path)
    {
        HANDLE handle = createFileW(path, GENERIC_READ, 7, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
        opened_.push_back(handle);
        return handle;
    }
    std::vector<uint8_t> descriptorOf(HANDLE handle, uint32_t information)
    {
        uint32_t needed = 0;
        EXPECT_FALSE(getUserObjectSecurity(handle, information, nullptr, 0, &needed));
        EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<uint8_t> bytes(needed);
        EXPECT_TRUE(getUserObjectSecurity(handle, information, bytes.data(), needed, &needed));
        return bytes;
    }
    std::string sddl(const std::vector<uint8_t>& bytes)
    {
        std::string text;
        EXPECT_TRUE(convertSecurityDescriptorToSddl(bytes.data(), bytes.size(), 0x1F, text));
        return text;
    }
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
    EXPECT_EQ(sddl(descriptorOf(open(L"C:\\d\\f"), 0x7)),
              "O:S-1-22-1-4242G:S-1-22-2-4343D:(A;;0x12019f;;;OW)(A;;FR;;;CG)(A;;0x0;;;WD)(A;;0x0;;;S-1-5-88-3-416)");
    fs::create_directory(host("dir"));
    ASSERT_EQ(std::system(("setfacl -m u:0:rwx " + host("dir")).c_str()), 0);
    ASSERT_EQ(std::system(("setfacl -d -m g:4343:r " + host("dir")).c_str()), 0);
    ASSERT_EQ(::chmod(host("dir").c_str(), 02750), 0);
    std::string text = sddl(descriptorOf(open(L"C:\\d\\dir"), 0x5));
    // The access entries in the ACL's order, the mask, the mode (02750), then the default entries.
    EXPECT_EQ(text.find("O:SYD:(A;;FA;;;OW)(A;;FA;;;SY)(A;;0x1200a9;;;CG)(A;;0x1200a9;;;S-1-22-3-0)(A;;0x0;;;WD)"
                        "(A;;0x0;;;S-1-5-88-3-1512)(A;OICIIO;FA;;;OW)"),
              0u)
        << text;
    EXPECT_NE(text.find("(A;OICIIO;FR;;;S-1-22-2-4343)"), std::string::npos) << text;
    ASSERT_EQ(::symlink("f", host("link").c_str()), 0);
    EXPECT_EQ(sddl(descriptorOf(open(L"C:\\d\\link"), 0x3)), "O:SYG:S-1-22-2-0");
}

TEST_F(ObjectSecurityTest, DaclsTheFileCannotHoldChangeNothing)
{
    ASSERT_EQ(::chmod(host("f").c_str(), 04750), 0);
    HANDLE file = open(L"C:\\d\\f");
    auto attempt = [&](const std::string& owner, std::vector<Ace> aces, uint32_t information) {
        SecurityDescriptorParts parts;
        parts.owner = sidOf(owner);
        parts.control = SE_DACL_PRESENT;
        parts.dacl = buildAcl(aces);
        std::vector<uint8_t> bytes = buildSecurityDescriptor(parts);
        return setUserObjectSecurity(file, information, bytes.data(), bytes.size()) ? 0u : getLastError();
    };
    Ace denied{ACCESS_DENIED_ACE_TYPE, 0, 0x1F01FF, sidOf("S-1-1-0")};
    Ace administrators{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sidOf("S-1-5-32-544")};
    Ace owner{ACCESS_ALLOWED_ACE_TYPE, 0, 0x10000000, sidOf("S-1-22-1-77")};
    EXPECT_EQ(attempt("S-1-22-1-77", {denied}, 0x5), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(attempt("S-1-22-1-77", {administrators}, 0x5), ERROR_NONE_MAPPED);
    EXPECT_EQ(attempt("S-1-5-32-544", {owner}, 0x5), ERROR_INVALID_OWNER);
    EXPECT_EQ(statOf("f").st_uid, 0u);
    EXPECT_EQ(statOf("f").st_mode & 07777, 04750u);
    // The owner's own SID gives the owner's rights; the set-id bits stay without a mode entry.
    EXPECT_EQ(attempt("S-1-22-1-77", {owner}, 0x5), 0u);
    EXPECT_EQ(statOf("f").st_uid, 77u);
    EXPECT_EQ(statOf("f").st_mode & 07777, 04700u);
}

TEST_F(ObjectSecurityTest, CallerIsTheThreadsFileSystemUser)
{
    EXPECT_EQ(tokenUserSid(), sidOf("S-1-5-18"));
    Sid other;
    testing::runWithFileSystemIdentity(testing::kNobody, testing::kNobody, [&] { other = tokenUserSid(); });
    EXPECT_EQ(other, sidOf("S-1-22-1-65534"));
    std::string name, domain;
    ASSERT_TRUE(lookupAccountSid(other, name, domain));
    EXPECT_EQ(domain + "\\" + name, "Unix User\\nobody");
    EXPECT_FALSE(lookupAccountSid(sidOf("S-1-5-32-544"), name, domain));
    EXPECT_EQ(getLastError(), ERROR_NONE_MAPPED);
    Sid system;
    ASSERT_TRUE(lookupAccountName("SYSTEM", system));
    EXPECT_EQ(system, sidOf("S-1-5-18"));
}

} // namespace
} // namespace platform
