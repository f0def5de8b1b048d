// A collection script's run: its launch line, its one argument, its end and the part of its output that is kept.
#include "hostagents/zurozira/common/collect_script_run.h"

#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Puts a shell script where the Windows path in kScript leads: below drives/C of the temporary
// root. The blanks in the script's path and in the output folder put the quoting to the test.
class CollectScriptRunTest : public ::testing::Test {
protected:
    void script(const std::string& body)
    {
        fs::create_directories(root_.path() / "drives/C/Agent Files");
        const fs::path path = root_.path() / "drives/C/Agent Files/collect.bat";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    static constexpr const char* kScript = "C:\\Agent Files\\collect.bat";
    core_testing::TempPlatformRoot root_{"collect-script"};
    core_testing::LogCapture log_;
};

// The script exits with 91 unless it got exactly one argument with its blank intact, so the exit
// code 3 checked below proves the argument as well as a run to the end.
TEST_F(CollectScriptRunTest, TheFolderIsTheOneArgumentAndOnlyTheEndOfTheOutputIsKept)
{
    // Far more than is kept, in lines of different lengths, the last one marking the end.
    script("[ \"$#\" = 1 ] && [ \"$1\" = 'C:\\Out Folder' ] || exit 91\n"
           "i=0; while [ $i -lt 3000 ]; do echo \"line $i of the collection with some padding text\"; "
           "i=$((i+1)); done\nprintf 'the end'\nexit 3");
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "line " + std::to_string(i) + " of the collection with some padding text\n";
    expected += "the end";
    // Guards the test itself: were the output no longer than the kept part, nothing would be cut
    // off and the comparison below would prove little.
    ASSERT_GT(expected.size(), 2 * CollectScriptRun::kKeptOutputBytes);

    {
        // Construction alone launches the child, so it is counted before wait() is called. The
        // inner block ends the object's life, and the count after it must be back at zero.
        CollectScriptRun run(kScript, "C:\\Out Folder");
        EXPECT_EQ(1u, runningChildCount());
        ASSERT_EQ(CollectScriptRun::kEnded, run.wait("Test", std::chrono::seconds(3600)));
        EXPECT_EQ(3, run.exitCode());
        // The cut is made by bytes, not lines, so the kept text may begin in the middle of a line.
        EXPECT_EQ(expected.substr(expected.size() - CollectScriptRun::kKeptOutputBytes), run.output());
        EXPECT_EQ("\"C:\\Agent Files\\collect.bat\"", run.quotedScript());
        EXPECT_EQ("Launched collect script \"C:\\Agent Files\\collect.bat\" with arguments "
                  "[0]=\"C:\\Agent Files\\collect.bat\" [1]=\"C:\\Out Folder\" pid " +
                      std::to_string(run.pid()),
                  run.launchLine());
        EXPECT_NE(std::string::npos, log_.text().find(run.launchLine()));
    }
    EXPECT_EQ(0u, runningChildCount());
}

TEST_F(CollectScriptRunTest, AScriptThatIsNotThereFailsToStart)
{
    // No script was written, and the constructor gives no sign of it here: the failed start is
    // reported by wait() and in the log.
    CollectScriptRun run(kScript, "C:\\Out Folder");
    EXPECT_EQ(CollectScriptRun::kStartFailed, run.wait("Test", std::chrono::seconds(3600)));
    EXPECT_NE(std::string::npos,
              log_.text().find("Test - collect script \"C:\\Agent Files\\collect.bat\" failed to start"));
}

} // namespace
