#include "hostagents/zurozira/hyperv/vhdx.h"

#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using hyperv_testing::kVhdxMiB;
using hyperv_testing::VhdxTestFile;

class VhdxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vhdx_test.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        c_ = root_ / "drives" / "C";
        fs::create_directories(c_ / "vms" / "a" / "b");
        fs::create_directories(c_ / "base");
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    fs::path root_, c_;
};

TEST_F(VhdxTest, OpensABaseDiskWithItsSizes)
{
    VhdxTestFile spec;
    spec.virtualSize = 10 * kVhdxMiB;
    spec.blockSize = 4 * kVhdxMiB;
    hyperv_testing::writeVhdxTestFile((c_ / "d.vhdx").string(), spec);
    Vhdx vhdx(L"C:\\d.vhdx");
    ASSERT_TRUE(vhdx.open(0));
    EXPECT_EQ(vhdx.virtualSize(), 10 * kVhdxMiB);
    EXPECT_EQ(vhdx.blockSize(), 4 * kVhdxMiB);
    EXPECT_EQ(vhdx.blockCount(), 3u);
    EXPECT_FALSE(vhdx.hasParent());
    EXPECT_EQ(vhdx.getParentPath(), L"");

    Vhdx missing(L"C:\\none.vhdx");
    EXPECT_FALSE(missing.open(0));
    EXPECT_EQ(missing.openResult(), kVhdxError);
}

TEST_F(VhdxTest, ParentLocatorResolution)
{
    touch(c_ / "vms" / "a" / "b" / "p.vhdx");
    touch(c_ / "vms" / "p.vhdx");
    touch(c_ / "base" / "parent.vhdx");
    struct Case {
        const char* name;
        const wchar_t* relative;
        const wchar_t* absolute;
        const wchar_t* parent;
    } cases[] = {
        {"same folder", L".\\p.vhdx", L"", L"C:\\vms\\a\\b\\p.vhdx"},
        {"two up", L"..\\..\\p.vhdx", L"", L"C:\\vms\\p.vhdx"},
        {"up and down", L".\\..\\..\\..\\base\\parent.vhdx", L"", L"C:\\base\\parent.vhdx"},
        {"absolute when the relative one is missing", L"..\\gone.vhdx", L"C:\\base\\parent.vhdx",
         L"C:\\base\\parent.vhdx"},
        {"relative first", L".\\p.vhdx", L"C:\\base\\parent.vhdx", L"C:\\vms\\a\\b\\p.vhdx"},
        {"neither exists", L".\\gone.vhdx", L"C:\\gone.vhdx", L""},
    };
    for (const Case& c : cases) {
        VhdxTestFile spec;
        spec.hasParent = true;
        spec.relativePath = c.relative;
        spec.absolutePath = c.absolute;
        hyperv_testing::writeVhdxTestFile((c_ / "vms" / "a" / "b" / "child.vhdx").string(), spec);
        Vhdx vhdx(L"C:\\vms\\a\\b\\child.vhdx");
        ASSERT_TRUE(vhdx.open(0)) << c.name;
        EXPECT_TRUE(vhdx.hasParent()) << c.name;
        EXPECT_EQ(vhdx.getParentPath(), c.parent) << c.name;
    }
}

TEST_F(VhdxTest, AReopenForgetsTheEarlierParent)
{
    touch(c_ / "p.vhdx");
    VhdxTestFile spec;
    spec.hasParent = true;
    spec.relativePath = L".\\p.vhdx";
    hyperv_testing::writeVhdxTestFile((c_ / "child.vhdx").string(), spec);
    Vhdx vhdx(L"C:\\child.vhdx");
    ASSERT_TRUE(vhdx.open(0));
    EXPECT_EQ(vhdx.getParentPath(), L"C:\\p.vhdx");
    fs::remove(c_ / "p.vhdx");
    ASSERT_TRUE(vhdx.open(0));
    EXPECT_EQ(vhdx.getParentPath(), L"");
    EXPECT_TRUE(vhdx.open(1)) << "reading and writing";
    EXPECT_FALSE(vhdx.open(2)) << "no other mode is offered";
}

} // namespace
