/*
 * Checks how the agent's folder layout is derived from one registry value and which folders get
 * created on the way. The fixture supplies a registry kept in files and a drive tree, both under a
 * temporary root; a test writes the installation folder with setValue, calls initFromRegistry and
 * reads the resulting fields. Initialisation makes at most the last level of tmpdata, while
 * tmpDataPath creates each level it needs, so tests prepare parent folders when they expect the
 * former to work.
 */
#include "hostagents/zurozira/core/installation_paths.h"

#include "hostagents/platform/registry_impl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::RegistryRoot;

namespace {

class InstallationPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-inst-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // Drives D and E are left out, so table rows that use them derive paths without creating
        // anything.
        fs::create_directories(root_ / "drives/C");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        registry_ = std::make_unique<platform::FileRegistry>((root_ / "registry").string());
        // The platform is handed a raw pointer while the fixture keeps ownership, so registry_
        // must live for as long as it is registered.
        platform::setRegistry(registry_.get());
    }
    void TearDown() override
    {
        // Unregisters first, because the registry object is destroyed with the fixture soon after
        // and the pointer would dangle.
        platform::setRegistry(nullptr);
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // Can be called repeatedly in one test: creating a key that exists must also return 0. A
    // failed ASSERT leaves just this helper, and the calling test goes on.
    void setValue(uint32_t type, const std::vector<uint8_t>& data)
    {
        ASSERT_EQ(registry_->createKey(RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey), 0u);
        ASSERT_EQ(registry_->setValue(RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey, L"installdirectory",
                                      type, data),
                  0u);
    }

    fs::path root_;
    std::unique_ptr<platform::FileRegistry> registry_;
    InstallationPaths paths_;
};

TEST_F(InstallationPathsTest, NoRegistryKeyUsesTheDefault)
{
    // A missing key is not an error: the result is 0 and the default folder is used.
    EXPECT_EQ(paths_.initFromRegistry(), 0);
    EXPECT_EQ(paths_.installDir, "C:\\Program Files\\Talvoro");
    EXPECT_EQ(paths_.logFilePath, "C:\\Program Files\\Talvoro\\log\\ZurOzira.log");
    // Only the last level of tmpdata is created: without the installation folder there is none.
    EXPECT_FALSE(fs::exists(root_ / "drives/C/Program Files/Talvoro/tmpdata"));
}

TEST_F(InstallationPathsTest, DerivedFoldersTable)
{
    // Subfolders are joined with a backslash without looking at the end of the value, so
    // "D:\Agent\" gives a doubled one in "D:\Agent\\config". An empty value counts as no value and
    // gives the default. The row with null expectations tests length alone.
    struct Case {
        std::wstring value;
        const char* install;
        const char* config;
        const char* tmpdata;
        const char* logFile;
    } cases[] = {
        {L"D:\\Agent", "D:\\Agent", "D:\\Agent\\config", "D:\\Agent\\tmpdata", "D:\\Agent\\log\\ZurOzira.log"},
        {L"D:\\Agent\\", "D:\\Agent\\", "D:\\Agent\\\\config", "D:\\Agent\\\\tmpdata",
         "D:\\Agent\\\\log\\ZurOzira.log"},
        {L"", "C:\\Program Files\\Talvoro", "C:\\Program Files\\Talvoro\\config", "C:\\Program Files\\Talvoro\\tmpdata",
         "C:\\Program Files\\Talvoro\\log\\ZurOzira.log"},
        {L"E:", "E:", "E:\\config", "E:\\tmpdata", "E:\\log\\ZurOzira.log"},
        {std::wstring(1500, L'x'), nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        setValue(platform::REG_SZ, platform::registryString(c.value));
        // A fresh object for each row, so no field can pass with a value left over from the row
        // before.
        InstallationPaths paths;
        EXPECT_EQ(paths.initFromRegistry(), 0);
        if (!c.install) {
            EXPECT_EQ(paths.installDir, std::string(1500, 'x')); // a long value is read whole
            continue;
        }
        EXPECT_EQ(paths.installDir, c.install);
        EXPECT_EQ(paths.installDirSecond, c.install);
        EXPECT_EQ(paths.installDirThird, c.install);
        EXPECT_EQ(paths.configDir, c.config);
        EXPECT_EQ(paths.tmpDataDir, c.tmpdata);
        EXPECT_EQ(paths.logFilePath, c.logFile);
        EXPECT_EQ(paths.uploadDir, std::string(c.install) + "\\upload");
        EXPECT_EQ(paths.packagesDir, std::string(c.install) + "\\packages");
        // initFromRegistry does not fill this field.
        EXPECT_TRUE(paths.executablePath.empty());
    }
    // In the loop the E: row had no drive to work on. With the drive present, tmpdata is one level
    // below its root and can be created.
    fs::create_directories(root_ / "drives/E");
    InstallationPaths paths;
    // The registry still holds the 1500-character value here, so the second call also shows that a
    // new value replaces an earlier one.
    paths.initFromRegistry();
    setValue(platform::REG_SZ, platform::registryString(L"E:"));
    paths.initFromRegistry();
    EXPECT_TRUE(fs::is_directory(root_ / "drives/E/tmpdata"));
}

// The value must be a string; the last character is never cut off as if it were the NUL.
TEST_F(InstallationPathsTest, ValueTypeAndTerminator)
{
    // Read as UTF-16 these four bytes would be "AA", so getting the default shows that the type is
    // checked and not just the bytes.
    setValue(platform::REG_DWORD, platform::registryDword(0x00410041));
    paths_.initFromRegistry();
    EXPECT_EQ(paths_.installDir, "C:\\Program Files\\Talvoro");

    auto noNul = platform::registryString(L"D:\\Agent");
    // Takes off the last two bytes, the UTF-16 terminator. The final "t" must survive even though
    // no NUL follows it.
    noNul.resize(noNul.size() - 2);
    setValue(platform::REG_SZ, noNul);
    paths_.initFromRegistry();
    EXPECT_EQ(paths_.installDir, "D:\\Agent");

    setValue(platform::REG_EXPAND_SZ, platform::registryString(L"D:\\Expand"));
    paths_.initFromRegistry();
    EXPECT_EQ(paths_.installDir, "D:\\Expand");
}

TEST_F(InstallationPathsTest, TmpDataPathCreatesEveryLevel)
{
    setValue(platform::REG_SZ, platform::registryString(L"C:\\Agent"));
    // The parent has to be there before initFromRegistry, which would otherwise leave tmpdata
    // uncreated.
    fs::create_directories(root_ / "drives/C/Agent");
    paths_.initFromRegistry();
    EXPECT_TRUE(fs::is_directory(root_ / "drives/C/Agent/tmpdata"));
    // Doubled separators inside the argument collapse to one, and a leading one, as in the "\c"
    // call below, is not added to the joining backslash.
    EXPECT_EQ(paths_.tmpDataPath("a\\\\b"), "C:\\Agent\\tmpdata\\a\\b");
    EXPECT_TRUE(fs::is_directory(root_ / "drives/C/Agent/tmpdata/a/b"));
    EXPECT_EQ(paths_.tmpDataPath("\\c"), "C:\\Agent\\tmpdata\\c");
    EXPECT_EQ(paths_.tmpDataPath(""), "C:\\Agent\\tmpdata");
    // Removing the folder shows that an empty argument also creates tmpdata again, not just
    // returns its path.
    fs::remove_all(root_ / "drives/C/Agent/tmpdata");
    EXPECT_EQ(paths_.tmpDataPath(""), "C:\\Agent\\tmpdata");
    EXPECT_TRUE(fs::is_directory(root_ / "drives/C/Agent/tmpdata"));
}

TEST(InstallationPathsInstanceTest, IsOneProcessWideRecord)
{
    // Compares the results of two calls, which must name the same record. It needs neither
    // registry nor drive tree, hence no fixture.
    EXPECT_EQ(InstallationPaths::instance(), InstallationPaths::instance());
}

} // namespace
