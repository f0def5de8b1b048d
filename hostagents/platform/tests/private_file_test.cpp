/*
 * Checks that a file's content is handed out only when its mode gives group and others nothing,
 * and that each refusal has its own status. The fixture makes a fresh folder per test, and its
 * helper writes a file and then sets the exact mode to be judged.
 */
#include "hostagents/platform/private_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

class PrivateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zur-private-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so the pattern holds the real folder
        // name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string make(const std::string& name, const std::string& content, mode_t mode)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << content;
        // Set after writing, since the stream creates the file with the umask's mode, and a file
        // already at 0400 could not be opened for writing.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string dir_;
};

TEST_F(PrivateFile, ReadsOnlyFilesNobodyElseCanAccess)
{
    std::string content = "before";
    EXPECT_EQ(readPrivateFile(make("ok", "secret\n", 0600), content), PrivateFileStatus::Read);
    EXPECT_EQ(content, "secret\n");
    EXPECT_EQ(readPrivateFile(make("ro", "r", 0400), content), PrivateFileStatus::Read);
    EXPECT_EQ(content, "r");

    for (mode_t mode : {0640, 0604, 0620, 0602, 0644}) {
        content = "before";
        EXPECT_EQ(readPrivateFile(make("open", "secret", mode), content), PrivateFileStatus::NotPrivate)
            << std::oct << mode;
        // A refused read leaves the caller's string as it was.
        EXPECT_EQ(content, "before");
    }
}

TEST_F(PrivateFile, MissingLinksAndFolders)
{
    std::string content;
    EXPECT_EQ(readPrivateFile(dir_ + "/none", content), PrivateFileStatus::Missing);
    std::string target = make("target", "secret", 0600);
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
    // The target alone would pass with its mode 0600, so it is the link that is refused.
    EXPECT_EQ(readPrivateFile(dir_ + "/link", content), PrivateFileStatus::Unreadable);
    // With 0700 nobody else has access, so the folder is refused for not being a file and not for
    // its mode.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(readPrivateFile(dir_, content), PrivateFileStatus::Unreadable);
}

} // namespace
} // namespace platform
