/*
 * Checks the report that an engine exception leaves: its exact text and file mode, silence while
 * the option is off, and its place when the option is on. The first test calls
 * writeExceptionReport directly; the others go through setDumpOnException and
 * logStackTraceIfEnabled. The option outlasts a test, so each that needs it sets it explicitly.
 */
#include "hostagents/velmor/win/exception_dump.h"

#include "hostagents/velmor/win/testing/platform_root_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using ExceptionDumpTest = VelmorPlatformRoot;

TEST_F(ExceptionDumpTest, ReportIsTextForItsOwnerOnly)
{
    fs::create_directories(root_ + "/drives/C/log");
    // The file exists beforehand with the stream's default mode, so the check for 0600 also covers
    // replacing a file.
    std::ofstream(root_ + "/drives/C/log/report") << "an older, larger report that is replaced whole\n";
    ASSERT_TRUE(writeExceptionReport(L"C:\\log\\report", "ReadFileSource failed for C:\\x: denied",
                                     {"copyFileData(...)", "main"}));
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/drives/C/log/report").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(root_ + "/drives/C/log/report").rdbuf();
    EXPECT_EQ(text.str(), "ZurOzira copy engine exception report\n"
                          "Exception: ReadFileSource failed for C:\\x: denied\n"
                          "Stack of the throwing thread:\n"
                          "    Frame 0: copyFileData(...)\n"
                          "    Frame 1: main\n");
}

TEST_F(ExceptionDumpTest, NothingIsWrittenUnlessTheOptionIsSet)
{
    setDumpOnException(false);
    EXPECT_FALSE(dumpOnExceptionEnabled());
    logStackTraceIfEnabled("x");
    EXPECT_FALSE(fs::exists(root_ + "/drives/C/log/" + kExceptionReportName));
    // A report that cannot be written is told on standard error and nothing more.
    testing::internal::CaptureStderr();
    // An empty path cannot be opened. Fetching the captured text also ends the capture.
    EXPECT_FALSE(writeExceptionReport(L"", "x", {}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open"), std::string::npos);
}

// With the option set, a raised exception leaves its report in the program folder's "log" folder.
TEST_F(ExceptionDumpTest, RaisedExceptionLeavesItsReportInTheLogFolder)
{
    // The test program's folder becomes a drive, so that it has a Windows name.
    std::string programFolder = fs::read_symlink("/proc/self/exe").parent_path().string();
    // Overwrites the fixture's volume list, so P: is the one drive recorded from here on.
    std::ofstream(root_ + "/volumes.xml") << "<volumes><volume guid=\"{0000000a-0000-4000-8000-000000000001}\" "
                                             "letter=\"P\" folder=\"" +
                                                 programFolder + "\"/></volumes>\n";
    std::string logFolder = programFolder + "/log";
    // False when the folder was there already; it is then left in place at the end.
    bool made = fs::create_directory(logFolder);
    std::string report = logFolder + "/" + kExceptionReportName;
    // A report from an earlier run would otherwise pass for this one.
    fs::remove(report);
    setDumpOnException(true);
    logStackTraceIfEnabled("SetFileSize(10) failed for C:\\x: full");
    setDumpOnException(false);
    std::stringstream text;
    text << std::ifstream(report).rdbuf();
    struct stat st {};
    // Text and mode are taken before the file is removed, and the checks follow the clean-up, so a
    // failed one leaves nothing in the program folder.
    bool written = ::stat(report.c_str(), &st) == 0;
    fs::remove(report);
    if (made)
        fs::remove(logFolder);
    ASSERT_TRUE(written);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(text.str().find("Exception: SetFileSize(10) failed for C:\\x: full\n"), std::string::npos) << text.str();
    // The frames depend on the build, so the test asks just for a first one.
    EXPECT_NE(text.str().find("    Frame 0: "), std::string::npos) << text.str();
}

} // namespace
