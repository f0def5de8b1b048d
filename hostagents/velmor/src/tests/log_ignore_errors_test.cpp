/*
 * Checks the log of files that a bdd job failed on and went on without, from the first logged
 * failure to the next job's reading of the list. A test loads options through job(), reports
 * failures with logError, then calls close and, where the list matters to the next run,
 * keepForNextRun; LastBackupErrors reads that list back. The log and the options are process-wide,
 * so the fixture resets them around each test. Paths are stored relative to the source root, with
 * backslashes, tabs and line feeds escaped so that a line splits cleanly into three fields.
 */
#include "hostagents/velmor/src/log_ignore_errors.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/ignored_error_exception.h"
#include "hostagents/velmor/src/ignored_error_record.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/testing/fresh_options.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "rux/common/utils/encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The same file that writeList and the checks reach through hostFile; it lies below the target
// that job() sets.
const std::wstring kList = L"C:\\data\\stage\\.talvoro\\ignored_errors.gz";

class LogIgnoreErrorsTest : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        fs::create_directories(hostFile("src"));
        fs::create_directories(hostFile("stage\\.talvoro"));
        LogIgnoreErrors::instance()->resetForTesting();
    }

    // The log and the options outlive a test object, so both are dropped here, before the base
    // class is torn down; otherwise the next test would start with this one's state.
    void TearDown() override
    {
        LogIgnoreErrors::instance()->resetForTesting();
        VelmorOptions::release();
        VelmorPlatformRoot::TearDown();
    }

    // A bdd job from C:\data\src with the log C:\data\errors.gz (none when the threshold is negative).
    VelmorOptions& job(int64_t threshold, bool bdd = true)
    {
        // Some tests start several jobs in a row: without the reset, failures counted for one
        // would still count in the next.
        LogIgnoreErrors::instance()->resetForTesting();
        std::vector<std::string> args = {"--source", "C:\\data\\src", "--target", "C:\\data\\stage"};
        if (bdd)
            args.push_back("--bdd");
        // Zero is a real threshold, the strictest one, so the test is for negative values and not
        // for zero.
        if (threshold >= 0) {
            args.insert(args.end(), {"--ignored-error-file", "C:\\data\\errors.gz", "--ignored-error-threshold",
                                     std::to_string(threshold)});
        }
        return loadFreshOptions(args);
    }

    // A failed file as the engine names it: the long form of the path ("\\?\C:\data\src\f").
    static std::string engineName(const std::string& path) { return wideToUtf8(toLongPath(toWString(path))); }

    // The code comes back as the exit code once the threshold is passed, and the description
    // becomes the third field of the log line. The type field is not set here: the log finds it
    // itself, "file" for an existing file and "unknown" for a missing one.
    static IgnoredErrorRecord failure(const std::string& path, int32_t code = 5)
    {
        IgnoredErrorRecord record;
        record.path = path;
        record.code = code;
        record.description = "CreateFile:Access is denied.";
        return record;
    }

    // Uncompressed text is written byte for byte, which serves for a plain list as well as for a
    // damaged gzip stream. A failed ASSERT leaves this helper but not the test that called it.
    void writeList(const std::string& text, bool compressed = true)
    {
        std::string file = hostFile("stage\\.talvoro\\ignored_errors.gz");
        if (!compressed) {
            std::ofstream(file, std::ios::binary) << text;
            return;
        }
        gzFile out = ::gzopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(::gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
        ::gzclose(out);
    }

    // The iterator built with 0 starts at the first line and the one built with 1 marks the end.
    // In this loop next() gives the path of the current line and readLine() moves on. Exceptions
    // from a bad list pass through to the caller.
    static std::vector<std::wstring> readAll(const std::wstring& path)
    {
        std::vector<std::wstring> paths;
        LogIgnoreErrors::LastBackupErrors end(1, path);
        for (LogIgnoreErrors::LastBackupErrors it(0, path); it != end; it.readLine())
            paths.push_back(it.next());
        return paths;
    }

    static std::string gunzip(const std::string& file)
    {
        gzFile in = ::gzopen(file.c_str(), "rb");
        // The marker keeps a file that cannot be opened apart from an empty log.
        if (!in)
            return "<missing>";
        std::string text;
        char buffer[4096];
        int n;
        // gzread gives 0 at the end and a negative number on an error; both end the loop.
        while ((n = ::gzread(in, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        ::gzclose(in);
        return text;
    }
};

// With a threshold of 2, f0 and f1 are tolerated and the repeated f0 changes nothing. The third
// distinct file makes the count 3, so its line is written first and then the job ends with that
// failure's own code, 32.
TEST_F(LogIgnoreErrorsTest, ThresholdNEndsTheJobAtFileNPlusOneWithItsLineWritten)
{
    job(2);
    LogIgnoreErrors& log = *LogIgnoreErrors::instance();
    core_testing::LogCapture capture;
    ASSERT_EQ(engineName("C:\\data\\src\\f0"), "\\\\?\\C:\\data\\src\\f0");
    log.logError(failure(engineName("C:\\data\\src\\f0")));
    log.logError(failure("C:\\data\\src\\f1"));             // the ordinary form is below the source all the same
    log.logError(failure(engineName("C:\\data\\src\\f0"))); // once more: neither written nor counted again
    EXPECT_EQ(log.failureCount(), 2u);
    try {
        log.logError(failure(engineName("C:\\data\\src\\last"), 32));
        ADD_FAILURE() << "the job goes on";
    } catch (const IgnoredErrorException& e) {
        EXPECT_EQ(e.exitCode(), 32);
    }
    EXPECT_NE(capture.text().find("exceeded the error threshold of 2"), std::string::npos);
    log.close();
    // The root C:\data\src is cut off and the remaining backslash is doubled, so \f0 is stored as
    // \\f0. The type is "unknown" because none of these files exists.
    EXPECT_EQ(gunzip(hostFile("errors.gz")), "\\\\f0\tunknown\tCreateFile:Access is denied.\n"
                                             "\\\\f1\tunknown\tCreateFile:Access is denied.\n"
                                             "\\\\last\tunknown\tCreateFile:Access is denied.\n");
}

TEST_F(LogIgnoreErrorsTest, AThresholdOfZeroEndsTheJobAtTheFirstFile)
{
    job(0);
    // The file really exists, so its line must carry the type "file".
    std::ofstream(hostFile("src\\real.txt")) << "x";
    EXPECT_THROW(LogIgnoreErrors::instance()->logError(failure(engineName("C:\\data\\src\\real.txt"), 5)),
                 IgnoredErrorException);
    LogIgnoreErrors::instance()->close();
    EXPECT_EQ(gunzip(hostFile("errors.gz")), "\\\\real.txt\tfile\tCreateFile:Access is denied.\n");
}

TEST_F(LogIgnoreErrorsTest, NamesWithTabsBackslashesAndLineFeedsComeBackUnchanged)
{
    job(10);
    const std::vector<std::string> names = {"a\tb.txt", "back\\slash", "line\nfeed", "plain"};
    for (const std::string& name : names)
        LogIgnoreErrors::instance()->logError(failure(engineName("C:\\data\\src\\dir\\" + name)));
    LogIgnoreErrors::instance()->close();
    LogIgnoreErrors::instance()->keepForNextRun();

    std::string kept = hostFile("stage\\.talvoro\\ignored_errors.gz");
    ASSERT_TRUE(fs::exists(kept));
    // gzread also accepts plain text, so reading the list back would not prove that it is a
    // complete gzip stream; gzip -t does.
    EXPECT_EQ(std::system(("gzip -t '" + kept + "'").c_str()), 0);
    std::vector<std::wstring> expected;
    for (const std::string& name : names)
        expected.push_back(L"\\dir\\" + toWString(name));
    // The vectors are compared in order, so the list must also keep the order in which the
    // failures were logged.
    EXPECT_EQ(readAll(kList), expected);
}

// The kind of exception tells the cases apart: ShutdownException with 46 for a path outside the
// source and with 53 for a log that cannot be opened, IgnoredErrorException when no log was asked
// for.
TEST_F(LogIgnoreErrorsTest, WhatEndsTheJobInsteadOfBeingLogged)
{
    // A path outside the source root, also one that only shares the root's first letters.
    for (const std::string& path :
         {engineName("D:\\elsewhere\\f"), engineName("C:\\data\\src2\\f"), std::string("C:\\data\\src2\\f")}) {
        SCOPED_TRACE(path);
        job(5);
        core_testing::LogCapture log;
        try {
            LogIgnoreErrors::instance()->logError(failure(path));
            ADD_FAILURE() << "logged";
        } catch (const ShutdownException& e) {
            EXPECT_EQ(e.exitCode(), 46);
        }
        EXPECT_NE(log.text().find("is not in any source paths"), std::string::npos) << log.text();
    }
    job(5);
    EXPECT_THROW(LogIgnoreErrors::instance()->logError(failure("")), ShutdownException);

    // No log file given: nothing may be ignored.
    job(-1);
    EXPECT_THROW(LogIgnoreErrors::instance()->logError(failure("C:\\data\\src\\f", 7)), IgnoredErrorException);

    // The work file cannot be opened.
    job(5);
    // The fault comes after job() because the work file is opened by logError, not when the
    // options are loaded.
    platform::setFault("gzopen", platform::ERROR_ACCESS_DENIED);
    try {
        LogIgnoreErrors::instance()->logError(failure("C:\\data\\src\\f"));
        ADD_FAILURE() << "logged";
    } catch (const ShutdownException& e) {
        EXPECT_EQ(e.exitCode(), 53);
    }
    platform::clearFaults();

    // Outside bdd jobs nothing is recorded at all.
    job(5, false);
    // In a bdd job this path would end the job with 46; here it must neither throw nor open the
    // log.
    LogIgnoreErrors::instance()->logError(failure("D:\\elsewhere\\f"));
    EXPECT_FALSE(LogIgnoreErrors::instance()->isOpen());
}

TEST_F(LogIgnoreErrorsTest, AJobThatLoggedNothingLeavesNoListBehind)
{
    // A list left by an earlier run must go, or the next job would take its entries for failures
    // of this one.
    writeList("\\\\old\tfile\tx\n");
    job(5);
    LogIgnoreErrors::instance()->close();
    LogIgnoreErrors::instance()->keepForNextRun();
    EXPECT_FALSE(fs::exists(hostFile("stage\\.talvoro\\ignored_errors.gz")));
    EXPECT_FALSE(fs::exists(hostFile("errors.gz.tmp")));
    EXPECT_TRUE(readAll(kList).empty()) << "a missing list is at its end from the start";
}

// The second line has no line feed at its end and still counts. Its path decodes to
// \src\\dir\c.txt, and the doubled separator is then folded into one.
TEST_F(LogIgnoreErrorsTest, ThePreviousListGzipOrPlainWithLinesOfAnyLength)
{
    // A path with an escaped tab and a doubled separator, decoded and tidied; fields split at real tabs.
    const std::string lines = "\\\\src\\\\a\\tb.txt\tfile\tread:Access is denied.\n"
                              "\\\\src\\\\\\\\dir\\\\c.txt\tfile\topen";
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        writeList(lines, compressed);
        EXPECT_EQ(readAll(kList), (std::vector<std::wstring>{L"\\src\\a\tb.txt", L"\\src\\dir\\c.txt"}));
    }
    // Longer than one read of the buffer: still one line, never a second one made of its tail.
    const std::string longName(40000, 'n');
    writeList("\\\\" + longName + "\tfile\tx\n\\\\short\tfile\tx\n");
    EXPECT_EQ(readAll(kList), (std::vector<std::wstring>{L"\\" + toWString(longName), L"\\short"}));
}

// Exit codes separate the causes: 57 for a list that cannot be opened, 58 for a broken stream and
// 59 for a malformed line. A valid line has exactly two tabs, so one tab and three tabs both fail.
// The damaged stream is built with its length, 25, because its zero bytes would otherwise end the
// string early.
TEST_F(LogIgnoreErrorsTest, APreviousListThatCannotBeReadOrIsMalformedEndsTheJob)
{
    const struct {
        const char* what;
        std::optional<std::string> content; // none: the file cannot be opened
        bool compressed;
        int32_t exitCode;
        const char* line;
    } cases[] = {
        {"unreadable", std::nullopt, true, 57, "LogIgnoreErrors::LastBackupErrors gzopen failed: "},
        {"one tab", "\\\\a\tx\n", true, 59, "LogIgnoreErrors::LastBackupErrors invalid line read: \\\\a\tx"},
        {"three tabs", "\\\\a\tfile\tx\ty\n", true, 59, "invalid line read"},
        {"damaged stream", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03garbage-garbage", 25), false, 58,
         "cannot read the previous list"},
        {"a line past the limit", "\\\\" + std::string(LogIgnoreErrors::LastBackupErrors::kMaxLineBytes, 'n'), true, 59,
         "invalid line read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case without content still gets an empty file, since a missing list would simply read
        // as empty; the fault then makes opening it fail.
        writeList(c.content.value_or(""), c.compressed);
        if (!c.content)
            platform::setFault("gzopen", platform::ERROR_ACCESS_DENIED);
        core_testing::LogCapture log;
        try {
            readAll(kList);
            ADD_FAILURE() << "no exception";
        } catch (const ShutdownException& e) {
            EXPECT_EQ(e.exitCode(), c.exitCode);
        }
        platform::clearFaults();
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }

    // This line has its two tabs and passes the field check, so the error comes from decoding the
    // path.
    writeList("\\\\a\\q\tfile\tx\n");
    EXPECT_THROW(readAll(kList), std::runtime_error) << "a path with an escape the writer never makes";
}

} // namespace
