#include "hostagents/platform/extended_attributes.h"

#include "hostagents/platform/xattrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The kernel knows no "os2." space outside JFS: every other file system refuses its names, as a staging file system
// refuses a space it has no room for.
const std::string kUnkeptName = "os2.fruit";

class ExtendedAttributesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("zur-eas-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fd_ = ::open((dir_ / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        ::close(fd_);
        fs::remove_all(dir_);
    }

    int set(const std::string& name, const std::string& value)
    {
        return setExtendedAttribute(fd_, name, reinterpret_cast<const uint8_t*>(value.data()), value.size());
    }
    // The xattrs as the file system lists them.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> names = xattrNames(fd_);
        std::sort(names.begin(), names.end());
        return names;
    }
    // "name=value" of every extended attribute the layer reads back.
    std::vector<std::string> readBack() const
    {
        std::vector<ExtendedAttribute> eas;
        EXPECT_TRUE(readExtendedAttributes(fd_, xattrNames(fd_), eas));
        std::vector<std::string> texts;
        for (const ExtendedAttribute& ea : eas)
            texts.push_back(ea.name + "=" + std::string(ea.value.begin(), ea.value.end()));
        return texts;
    }

    fs::path dir_;
    int fd_ = -1;
};

TEST_F(ExtendedAttributesTest, EachIsKeptByItsOwnNameWhereTheFileSystemHoldsItElseCarried)
{
    ASSERT_EQ(set("user.origin", "ledger"), 0);
    ASSERT_EQ(set(kUnkeptName, "apple"), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"user.origin", "user.zurozira.ea." + kUnkeptName}));
    // Read back under their own names, in the order of their names.
    EXPECT_EQ(readBack(), (std::vector<std::string>{kUnkeptName + "=apple", "user.origin=ledger"}));

    ASSERT_EQ(set(kUnkeptName, "pear"), 0);
    EXPECT_EQ(readBack(), (std::vector<std::string>{kUnkeptName + "=pear", "user.origin=ledger"}));
    ASSERT_EQ(removeExtendedAttribute(fd_, kUnkeptName), 0);
    ASSERT_EQ(removeExtendedAttribute(fd_, "user.origin"), 0);
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(removeExtendedAttribute(fd_, "user.origin"), 0) << "one that is not there";
}

// A list longer than the first buffer the layer reads it into: every name comes back, by descriptor and by path,
// none cut at the buffer's end.
TEST_F(ExtendedAttributesTest, ANameListLongerThanTheFirstReadIsListedWhole)
{
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("user.a-name-of-some-length-" + std::to_string(100 + i));
        ASSERT_EQ(::fsetxattr(fd_, names.back().c_str(), "v", 1, 0), 0) << names.back() << ": " << std::strerror(errno);
    }
    size_t bytes = 0;
    for (const std::string& name : names)
        bytes += name.size() + 1;
    ASSERT_GT(bytes, 1024u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listed(), names);
    std::vector<std::string> byPath;
    ASSERT_TRUE(listXattrNamesOf((dir_ / "f").string(), byPath));
    std::sort(byPath.begin(), byPath.end());
    EXPECT_EQ(byPath, names);
}

TEST_F(ExtendedAttributesTest, WhatCannotBeCarriedFailsWithItsReason)
{
    // The carried name would pass the 255 bytes a name may have.
    EXPECT_EQ(set("os2." + std::string(240, 'x'), "v"), ERANGE);
    // A user attribute is never carried: a file system without room for one has none for the carried form either.
    EXPECT_EQ(set("user." + std::string(251, 'x'), "v"), ERANGE);
    EXPECT_EQ(listed(), std::vector<std::string>{});
}

TEST_F(ExtendedAttributesTest, OnlyNamesOfTheCarriedFormThatNameAnExtendedAttributeAreRead)
{
    // A carried form beside the attribute of its own name is a leftover: the listed one is what the file holds.
    ASSERT_EQ(::fsetxattr(fd_, "user.tag", "now", 3, 0), 0);
    ASSERT_EQ(::fsetxattr(fd_, "user.zurozira.ea.user.tag", "old", 3, 0), 0);
    // The layer's own marks and ACLs are no extended attributes, however they are spelled.
    ASSERT_EQ(::fsetxattr(fd_, "user.zurozira.ea.user.zurozira.short_name", "X", 1, 0), 0);
    ASSERT_EQ(::fsetxattr(fd_, "user.zurozira.ea.system.posix_acl_access", "X", 1, 0), 0);
    ASSERT_EQ(::fsetxattr(fd_, "user.zurozira.ea.", "X", 1, 0), 0);
    ASSERT_EQ(::fsetxattr(fd_, "user.zurozira.stream.s", "data", 4, 0), 0);
    EXPECT_EQ(readBack(), std::vector<std::string>{"user.tag=now"});
}

TEST_F(ExtendedAttributesTest, ANameSetWhereItIsListedLeavesNoCarriedCopy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "trusted.* attributes are root's";
    // What a file copied from a staging volume that could not list the name brings along.
    ASSERT_EQ(::fsetxattr(fd_, "user.zurozira.ea.trusted.key", "old", 3, 0), 0);
    ASSERT_EQ(set("trusted.key", "new"), 0);
    EXPECT_EQ(listed(), std::vector<std::string>{"trusted.key"});
    EXPECT_EQ(readBack(), std::vector<std::string>{"trusted.key=new"});
}

} // namespace
} // namespace platform
