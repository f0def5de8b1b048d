#include "hostagents/zurozira/vss/restore/app_service.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/applications/tests/discovery_host.h"
#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A writer whose files lie in a folder named through an environment variable, and in a folder that does not
// exist.
constexpr char kDataWriter[] = "name=Data Writer\nid={70707070-0000-0000-0000-000000000070}\n"
                               "instance={00000000-0000-0000-0000-000000000071}\n"
                               "component=db\nselectable=true\nfile=%DATA%\\db|x.mdf|false\n"
                               "file=E:\\gone\\|y.ldf|false\n";

class AppServiceFilesTest : public discovery_testing::DiscoveryHost {
protected:
    void SetUp() override
    {
        DiscoveryHost::SetUp();
        ::setenv("DATA", "E:", 1);
        ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), "70-data", kDataWriter));
        fs::create_directories(root_.path() / "drives/E/db");
        std::ofstream(root_.path() / "drives/E/db/x.mdf") << "data";
        VssRequestor::ApplicationList discovered;
        ASSERT_EQ(requestor_.discoverApplications(discovered, 0, false, false), 0);
        for (const auto& entity : discovered) {
            auto application = std::dynamic_pointer_cast<Application>(entity);
            if (application && application->getType() == "Data Writer")
                data_ = application;
        }
        ASSERT_TRUE(data_);
    }
    void TearDown() override
    {
        ::unsetenv("DATA");
        DiscoveryHost::TearDown();
    }

    std::vector<std::string> filesOn(const std::string& volume, bool resolve, bool* answer = nullptr)
    {
        std::vector<std::string> files;
        bool result = service_.getFileListForApplication(data_, volume, files, resolve);
        if (answer)
            *answer = result;
        return files;
    }

    ApplicationVssRequestor requestor_;
    GenericVssAppService service_{&requestor_, nullptr};
    std::shared_ptr<Application> data_;
};

TEST_F(AppServiceFilesTest, TheWritersFoldersAreExpandedAndJoinedWithTheirFiles)
{
    struct Case {
        const char* volume;
        bool resolve;
        std::vector<std::string> expected;
    } cases[] = {
        // Without a volume every folder counts, as the writer names it once expanded.
        {"", true, {"E:\\db\\x.mdf", "E:\\gone\\y.ldf"}},
        {"", false, {"E:\\db\\x.mdf", "E:\\gone\\y.ldf"}},
        // Resolved through the volume: a folder that does not exist adds nothing and is no failure.
        {"E:\\", true, {"E:\\db\\x.mdf"}},
        // The volume without its backslash still names E:'s root, not E:'s current folder.
        {"E:", true, {"E:\\db\\x.mdf"}},
        // Not resolved: the folders that begin with the volume's name.
        {"e:\\", false, {"E:\\db\\x.mdf", "E:\\gone\\y.ldf"}},
        {"C:\\", false, {}},
        // A file on another volume keeps no name.
        {"C:\\", true, {}},
    };
    for (const Case& c : cases) {
        bool answer = false;
        EXPECT_EQ(filesOn(c.volume, c.resolve, &answer), c.expected) << c.volume << " resolve " << c.resolve;
        EXPECT_TRUE(answer) << c.volume;
    }
    // The generic service lists the files of every writer without a service of its own.
    EXPECT_EQ(service_.getFileListForApplications({data_}, "", false),
              (std::vector<std::string>{"E:\\db\\x.mdf", "E:\\gone\\y.ldf"}));
    EXPECT_EQ(service_.getFileListsByApplication({data_})[data_],
              (std::vector<std::string>{"E:\\db\\x.mdf", "E:\\gone\\y.ldf"}));
}

TEST_F(AppServiceFilesTest, AFolderThatCannotBeOpenedEndsTheListWithFalse)
{
    platform::setFault("CreateFile", platform::ERROR_ACCESS_DENIED);
    bool answer = true;
    EXPECT_TRUE(filesOn("E:\\", true, &answer).empty());
    EXPECT_FALSE(answer);
    EXPECT_TRUE(logged("GetFileNameFromHandle - Failed to open file E:\\db\\"));
}

TEST_F(AppServiceFilesTest, AnUnsetVariableStaysAsTheWriterWroteIt)
{
    ::unsetenv("DATA");
    EXPECT_EQ(filesOn("", false), (std::vector<std::string>{"%DATA%\\db\\x.mdf", "E:\\gone\\y.ldf"}));
}

TEST_F(AppServiceFilesTest, FileNamesFromHandles)
{
    struct Case {
        const char* path;
        const char* volume;
        bool answer;
        std::string name;
    } cases[] = {
        {"E:\\db\\x.mdf", "E:\\", true, "E:\\db\\x.mdf"},
        {"E:\\db\\x.mdf", "E:", true, "E:\\db\\x.mdf"},
        {"E:\\db\\", "e:\\", true, "e:\\db"},
        {"E:\\db\\x.mdf", "", true, "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\db\\x.mdf"},
        // Missing: true, with the path itself only when no volume was given.
        {"E:\\db\\none.mdf", "E:\\", true, "unchanged"},
        {"E:\\db\\none.mdf", "", true, "E:\\db\\none.mdf"},
        {"E:\\gone\\y.ldf", "E:\\", true, "unchanged"},
        // On another volume than the one given: unchanged.
        {"E:\\db\\x.mdf", "C:\\", true, "unchanged"},
    };
    for (const Case& c : cases) {
        std::string name = "unchanged";
        EXPECT_EQ(service_.GetFileNameFromHandle(c.path, c.volume, name), c.answer) << c.path << " on " << c.volume;
        EXPECT_EQ(name, c.name) << c.path << " on " << c.volume;
    }
}

} // namespace
