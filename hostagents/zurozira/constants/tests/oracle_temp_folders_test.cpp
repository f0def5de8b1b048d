/*
 * Drives the folder functions through the real process environment, then passes their results to
 * platform::hostPath to see where they land on this machine. The fixture's guards save both
 * variables before each test body and put them back afterwards, so a test may set them freely.
 */
#include "hostagents/zurozira/constants/oracle_temp_folders.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Restores an environment variable as the test found it.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        // The text is copied at once because a later setenv can invalidate the pointer from
        // getenv. An unset variable leaves saved_ without a value, which keeps it distinct from
        // one set to "".
        if (const char* v = std::getenv(name))
            saved_ = v;
    }
    ~EnvGuard()
    {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Not a copy, so the name must outlive the guard; the fixture passes string literals.
    const char* name_;
    std::optional<std::string> saved_;
};

class OracleTempFoldersTest : public ::testing::Test {
protected:
    // Built before the test body and destroyed after it, even when an assertion ends the body
    // early.
    EnvGuard systemDrive_{"SystemDrive"};
    EnvGuard root_{"ZUROZIRA_PLATFORM_ROOT"};
};

TEST_F(OracleTempFoldersTest, BuiltFromSystemDrive)
{
    setenv("SystemDrive", "C:", 1);
    EXPECT_EQ(OracleTempFolders::tempFolder(), "C:\\tal_tmp\\");
    EXPECT_EQ(OracleTempFolders::commandFolder(), "C:\\tal_tmp\\rcmd\\");
    setenv("SystemDrive", "D:", 1);
    EXPECT_EQ(OracleTempFolders::tempFolder(), "D:\\tal_tmp\\");
}

TEST_F(OracleTempFoldersTest, MissingOrEmptySystemDriveUsesTheDefaultDrive)
{
    unsetenv("SystemDrive");
    EXPECT_EQ(OracleTempFolders::tempFolder(), "C:\\tal_tmp\\");
    EXPECT_EQ(OracleTempFolders::commandFolder(), "C:\\tal_tmp\\rcmd\\");
    // A variable set to "" gives a non-null pointer to empty text, a different path from the unset
    // case above, yet with the same result.
    setenv("SystemDrive", "", 1);
    EXPECT_EQ(OracleTempFolders::tempFolder(), "C:\\tal_tmp\\");
    EXPECT_EQ(OracleTempFolders::tempFolderFor(nullptr), "C:\\tal_tmp\\");
    EXPECT_EQ(OracleTempFolders::commandFolderFor(""), "C:\\tal_tmp\\rcmd\\");
}

// Whatever the environment, the folders land below the platform root on this machine.
TEST_F(OracleTempFoldersTest, FoldersLieBelowThePlatformRoot)
{
    setenv("ZUROZIRA_PLATFORM_ROOT", "/tmp/zur-oracle-root", 1);
    for (const char* value : {"", "C:", "E:"}) {
        setenv("SystemDrive", value, 1);
        for (const std::string& folder : {OracleTempFolders::tempFolder(), OracleTempFolders::commandFolder()}) {
            SCOPED_TRACE(folder);
            std::string host = platform::hostPath(folder);
            // rfind with position 0 tests for a prefix. The added "/" keeps a sibling such as
            // "/tmp/zur-oracle-root2" from counting as below the root.
            EXPECT_EQ(host.rfind(platform::platformRoot() + "/", 0), 0u) << host;
            EXPECT_NE(host.find("/tal_tmp"), std::string::npos) << host;
        }
    }
}

} // namespace
