// Batch files the agent writes run as CreateProcess runs them: through the installation's cmd.
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using oracle_testing::OracleHost;

// Each test hands runBatch the text of a batch, which lands under drives/C/batch and is started as
// C:\batch\<name>. The programs in the batch write files whose names start with marks(), so a test
// tells from the files present how far the batch got.
class BatchFileRun : public OracleHost {
protected:
    // Writes the batch (CR LF, as the agent writes it) and runs it by its Windows path.
    int32_t runBatch(const std::string& text, std::string& output, const char* name = "job.bat", bool withCr = true)
    {
        std::string crlf;
        for (char c : text) {
            // Without withCr the text stays as given: a "#!/bin/sh" line ending in CR would name
            // an interpreter "/bin/sh\r".
            if (c == '\n' && withCr)
                crlf += '\r';
            crlf += c;
        }
        const fs::path file = root_.path() / "drives/C/batch" / name;
        fs::create_directories(file.parent_path());
        // Binary mode keeps the line ends built above, and the temporary stream is closed at the
        // end of the statement, before the batch runs.
        std::ofstream(file, std::ios::binary) << crlf;
        fs::permissions(file, fs::perms::owner_all);
        return runQuotedCommand(std::string("C:\\batch\\") + name, output);
    }
    fs::path marks() const { return root_.path() / "marks"; }
};

TEST_F(BatchFileRun, LinesRunInOrderWithTheirVariablesAndStopAtTheFirstFailure)
{
    const std::string sh = "\"/bin/sh\" -c ";
    // The variable is set as Greeting but read as %greeting% and, by the shell from its
    // environment, as $GREETING; "100%%" has to reach the shell as "100%".
    const std::string text = "@echo off\n\n"
                             "rem the agent's header\n"
                             "set MARKS=" +
                             marks().string() +
                             "\n"
                             "set Greeting=hello there\n" +
                             sh + "\"echo %greeting% 100%% [$GREETING] > $MARKS.1\"\n" +
                             "if errorlevel 1 exit /b %errorlevel%\n" + sh + "\"echo second > %MARKS%.2; exit 7\"\n" +
                             "if errorlevel 1 exit /b %errorlevel%\n" + sh + "\"echo never > %MARKS%.3\"\n" +
                             "exit %errorlevel%\n";
    std::string output;
    // The second program exits with 7, so "exit /b" ends the batch before the third line; the
    // caller sees -1, not 7.
    EXPECT_EQ(runBatch(text, output), -1) << output;
    EXPECT_EQ(oracle_testing::fileText(marks().string() + ".1"), "hello there 100% [hello there]\n");
    EXPECT_EQ(oracle_testing::fileText(marks().string() + ".2"), "second\n");
    EXPECT_FALSE(fs::exists(marks().string() + ".3"));

    // The last program's code is the batch's.
    EXPECT_EQ(runBatch(sh + "\"exit 0\"\nexit %errorlevel%\n", output), 0) << output;
}

TEST_F(BatchFileRun, ALineTheStandInDoesNotKnowEndsTheBatchThere)
{
    for (const char* line : {"echo hi", "copy a b", "if exist x exit 0", "set /a X=1"}) {
        std::string output;
        const std::string text =
            "@echo off\n" + std::string(line) + "\n\"/bin/sh\" -c \"echo ran > " + marks().string() + "\"\n";
        EXPECT_EQ(runBatch(text, output), -1) << line;
        // The program after the unknown line would have created this file, so its absence shows
        // that the batch ended at that line.
        EXPECT_FALSE(fs::exists(marks())) << line;
    }
}

TEST_F(BatchFileRun, AScriptNamedBatIsRunAsItself)
{
    std::string output;
    // The name ends in .cmd, yet the "#!" line decides: the shell runs the file and 0 comes back.
    EXPECT_EQ(runBatch("#!/bin/sh\necho itself > " + marks().string() + "\n", output, "script.cmd", false), 0)
        << output;
    EXPECT_EQ(oracle_testing::fileText(marks()), "itself\n");
}

} // namespace
