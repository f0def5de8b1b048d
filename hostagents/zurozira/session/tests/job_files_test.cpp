#include "hostagents/zurozira/session/job_files.h"

#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class JobFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedTmpData_ = InstallationPaths::instance()->tmpDataDir;
        InstallationPaths::instance()->tmpDataDir = "C:\\Agent\\tmpdata";
        fs::create_directories(tmpData());
    }
    void TearDown() override { InstallationPaths::instance()->tmpDataDir = savedTmpData_; }

    fs::path tmpData() const { return root_.path() / "drives/C/Agent/tmpdata"; }

    static std::string contentOf(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    core_testing::TempPlatformRoot root_{"jobfiles"};
    core_testing::LogCapture log_;
    std::string savedTmpData_;
};

TEST_F(JobFilesTest, RequestsAndRepliesAreSavedUnderTmpDataForTheirOwnerOnly)
{
    XmlCommand request("restore-mount");
    EXPECT_EQ(0, saveRequestToFile("<restore-mount jobname=\"j\"/>", "vol7", request));
    EXPECT_EQ(0, saveResponseToFile("<reply/>", "vol7", "restore-mount"));

    for (const auto& [name, content] :
         {std::pair<const char*, const char*>{"vol7_restore-mount", "<restore-mount jobname=\"j\"/>"},
          {"vol7_restore-mount_response", "<reply/>"}}) {
        SCOPED_TRACE(name);
        const fs::path file = tmpData() / name;
        EXPECT_EQ(content, contentOf(file));
        struct stat st {};
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_NE(std::string::npos,
                  log_.text().find("Saving response to file C:\\Agent\\tmpdata\\" + std::string(name)));
    }
    // A later save replaces the whole file.
    EXPECT_EQ(0, saveResponseToFile("<r/>", "vol7", "restore-mount"));
    EXPECT_EQ("<r/>", contentOf(tmpData() / "vol7_restore-mount_response"));

    EXPECT_EQ(0, unlinkFile("C:\\Agent\\tmpdata\\vol7_restore-mount"));
    EXPECT_FALSE(fs::exists(tmpData() / "vol7_restore-mount"));
}

TEST_F(JobFilesTest, NamesThatCouldLeaveTmpDataAreRefused)
{
    struct Case {
        const char* key;
        const char* name;
    } cases[] = {
        {"..\\config\\connector.conf", "x"},
        {"a/b", "x"},
        {"C:x", "x"},
        {"..", "x"},
        {"a..b", "x"},
        {"key", "ns:restore"},
        {"key", "..\\..\\x"},
        {"key", "a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        EXPECT_EQ(JobFiles::kErrorSaveFile, saveResponseToFile("text", c.key, c.name));
        EXPECT_EQ(JobFiles::kErrorSaveFile, saveRequestToFile("text", c.key, XmlCommand(c.name)));
    }
    // Nothing was written anywhere under the root but the tmpdata folder, which stays empty.
    EXPECT_TRUE(fs::is_empty(tmpData()));
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(0u, files);
}

TEST_F(JobFilesTest, FailedSaveIs5581)
{
    // The target is a folder: the file cannot be replaced.
    fs::create_directories(tmpData() / "vol7_restore-mount_response");
    EXPECT_EQ(JobFiles::kErrorSaveFile, saveResponseToFile("<reply/>", "vol7", "restore-mount"));
    // The tmpdata folder is a file: nothing can be made below it.
    fs::remove_all(tmpData());
    std::ofstream(tmpData()) << "not a folder";
    EXPECT_EQ(JobFiles::kErrorSaveFile, saveTextToFile("<reply/>", "C:\\Agent\\tmpdata\\vol7_x"));
    EXPECT_EQ(std::string::npos, log_.text().find("Saving response to file"));
}

} // namespace
