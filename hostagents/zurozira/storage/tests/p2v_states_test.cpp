// The physical-to-virtual operations of the storage-management job, run whole on a socket session as the
// appliance sees them: the conversion and its clean-up handed to the services, and the check run through the
// collection script of the installation (a script of the test's).
#include "hostagents/zurozira/storage/p2v_states.h"

#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/storage/p2v_validation_results.h"
#include "hostagents/zurozira/storage/tests/storage_job_test_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace storage_job_testing;

// The mount map of the requests. A service must receive exactly this element as a document of its
// own, so the expected texts are built from the same constant.
const char kApplications[] = "<applications><app name=\"a1\"><vol backedupmountpoint=\"C:\\\" "
                             "backedupvolumeid=\"v1\" mountedmountpoint=\"M:\\mp1\" mountedvolumeid=\"m1\"/></app>"
                             "</applications>";
const char kVmInformation[] = "<vminformation cpus=\"2\" memory=\"4096\"/>";

// The attributes go in as they are given, so a case can leave one out or add one.
std::string convertRequest(const std::string& attributes, const std::string& children)
{
    return "<storagemgmt opcode=\"convertp2v\" " + attributes + ">" + children + "</storagemgmt>";
}

// These four are required of a conversion; the refusal rows below each lack one of them or the
// mount map.
const char kAllAttributes[] = "target_platform=\"azure\" source_type=\"physical\" appliance_ip=\"10.0.0.1\" "
                              "repos_base_url=\"http://10.0.0.1/repo\"";

// Both services get the same call with the same values, and the job answers once for the two of
// them.
TEST_F(StorageJobTest, AConversionHandsEveryServiceTheRequestsValuesAndMountMap)
{
    StorageConnector* first = connector();
    StorageConnector* second = connector();
    EXPECT_EQ(Lines{reply("convertp2v", "OK")}, run(convertRequest(kAllAttributes, kApplications), {first, second}));
    // The two blanks at the end stand before two empty values: the opaque options and the VM
    // information, which this request does not hold.
    const Lines expected = {"convert2Vm_Impl " + document(kApplications) +
                            " azure physical 10.0.0.1 http://10.0.0.1/repo  "};
    EXPECT_EQ(expected, first->script().record.lines());
    EXPECT_EQ(expected, second->script().record.lines());
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    EXPECT_EQ(walk(1, 22), controller_->phases);
    EXPECT_NE(std::string::npos, log_.text().find("Convert2Vm::convert2Vm: mountMap " + document(kApplications)));

    // Now the optional values are present. The VM information precedes the mount map in the
    // request, yet each arrives as a separate document in its own place.
    StorageConnector* third = connector();
    EXPECT_EQ(Lines{reply("convertp2v", "OK")},
              run(convertRequest(std::string(kAllAttributes) + " opaque_options=\"a=b|c=d\"",
                                 std::string(kVmInformation) + kApplications),
                  {third}));
    EXPECT_EQ(Lines{"convert2Vm_Impl " + document(kApplications) + " azure physical 10.0.0.1 http://10.0.0.1/repo " +
                    "a=b|c=d " + document(kVmInformation)},
              third->script().record.lines());
}

// Each row lacks one thing, and the log must name it. The reply itself says only "failed", so the
// log is the one place these rows can be told apart.
TEST_F(StorageJobTest, AConversionRequestWithoutItsValuesIsRefusedBeforeAnyServiceIsCalled)
{
    struct Row {
        std::string request;
        const char* warning;
    };
    // The Repository Base URL row gives the attribute with an empty text, which counts as not
    // provided. The last row has child elements, but none that is a mount map.
    const Row rows[] = {
        {convertRequest("source_type=\"physical\" appliance_ip=\"10.0.0.1\" repos_base_url=\"u\"", kApplications),
         "Convert2Vm::convert2Vm: Target platform not provided"},
        {convertRequest("target_platform=\"azure\" appliance_ip=\"10.0.0.1\" repos_base_url=\"u\"", kApplications),
         "Convert2Vm::convert2Vm: Source Type not provided"},
        {convertRequest("target_platform=\"azure\" source_type=\"physical\" repos_base_url=\"u\"", kApplications),
         "Convert2Vm::convert2Vm: Appliance IP not provided"},
        {convertRequest("target_platform=\"azure\" source_type=\"physical\" appliance_ip=\"10.0.0.1\" "
                        "repos_base_url=\"\"",
                        kApplications),
         "Convert2Vm::convert2Vm: Repository Base URL not provided"},
        {convertRequest(kAllAttributes, kVmInformation), "Convert2Vm::convert2Vm: Mounted map not provided"},
    };
    for (const Row& row : rows) {
        // Cleared for each row, so that a warning found below was written by this row.
        log_.clear();
        StorageConnector* storage = connector();
        EXPECT_EQ(Lines{reply("convertp2v", "failed")}, run(row.request, {storage})) << row.request;
        // The request is checked as a whole before any service is entered, so a refused one leaves
        // nothing half started.
        EXPECT_EQ(0, storage->script().entries.load()) << row.request;
        EXPECT_EQ(std::vector<int>{1}, controller_->quits) << row.request;
        EXPECT_NE(std::string::npos, log_.text().find(row.warning)) << log_.text();
    }
}

TEST_F(StorageJobTest, AConversionThatFailsOrIsRefusedIsAnsweredFailed)
{
    // The service's code 5591 goes to the log only. One line in its record means the conversion
    // was not tried again.
    StorageConnector* failing = connector(5591);
    EXPECT_EQ(Lines{reply("convertp2v", "failed")}, run(convertRequest(kAllAttributes, kApplications), {failing}));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    EXPECT_EQ(1u, failing->script().record.lines().size());
    EXPECT_NE(std::string::npos, log_.text().find("Convert2Vm::convert2Vm: Failed to convert2vm, err 5591"));

    StorageConnector* refusing = connector();
    // When the first service does not accept the call, the second must not be entered at all: a
    // failure ends the round.
    refusing->script().refuseQueue = true;
    StorageConnector* second = connector();
    EXPECT_EQ(Lines{reply("convertp2v", "failed")},
              run(convertRequest(kAllAttributes, kApplications), {refusing, second}));
    EXPECT_EQ(0, second->script().entries.load());

    // Without a service nothing converts: never answered as done.
    EXPECT_EQ(Lines{reply("convertp2v", "failed")}, run(convertRequest(kAllAttributes, kApplications), {}));
}

TEST_F(StorageJobTest, ACleanUpPassesWhatTheRequestHoldsAndEmptyTextsForTheRest)
{
    StorageConnector* storage = connector();
    EXPECT_EQ(Lines{reply("convert2vm_cleanup", "OK")}, run("<storagemgmt opcode=\"convert2vm_cleanup\"/>", {storage}));
    // Three blanks follow the name because three empty values do: target platform, source type and
    // VM information. Unlike a conversion, a clean-up does not insist on them.
    EXPECT_EQ(Lines{"convert2VmCleanup_Impl   "}, storage->script().record.lines());

    StorageConnector* other = connector();
    // Asking for a heartbeat puts one heartbeat frame ahead of the reply, so two messages are
    // expected here in this order.
    EXPECT_EQ((Lines{kHeartbeatFrame, reply("convert2vm_cleanup", "OK")}),
              run(std::string("<storagemgmt opcode=\"convert2vm_cleanup\" sendHeartBeat=\"yes\" "
                              "target_platform=\"aws\" source_type=\"physical\">") +
                      kVmInformation + "</storagemgmt>",
                  {other}));
    EXPECT_EQ(Lines{"convert2VmCleanup_Impl aws physical " + document(kVmInformation)}, other->script().record.lines());
}

// The check whether the host can be converted, through a collection script of the test's that records its
// arguments and writes the results the case gives into the log folder.
class ValidateP2vTest : public StorageJobTest {
protected:
    static constexpr const char* kLogDir = "C:\\Program Files\\Talvoro\\log";

    // The installation's paths are one shared object, so the old log folder is kept and put back
    // for the tests that follow.
    void SetUp() override
    {
        savedLogDir_ = InstallationPaths::instance()->logDir;
        InstallationPaths::instance()->logDir = kLogDir;
    }
    void TearDown() override
    {
        InstallationPaths::instance()->logDir = savedLogDir_;
        StorageJobTest::TearDown();
    }

    fs::path logs() const { return platform::hostPath(std::string(kLogDir)); }
    // The arguments are recorded beside the log folder and not in it, so the record does not mix
    // with the results.
    fs::path args() const { return logs().parent_path() / "args"; }

    // A new job whose script runs the commands in the log folder and exits with the code.
    void makeValidation(const std::string& commands, int exitCode)
    {
        makeJob({});
        const fs::path folder =
            platform::hostPath(std::string(backup_testing::TestInstallation::kInstallDir) + "\\tal_scripts\\p2v");
        fs::create_directories(folder);
        // The script first writes the number of its arguments and then each on a line, before it
        // enters the log folder. Should that folder be missing it ends with 92, a code no row
        // uses, so the fault is not taken for a result.
        std::ofstream(folder / "collect.bat") << "#!/bin/sh\n"
                                              << "printf '%s\\n' \"$#\" \"$@\" > '" << args().string() << "'\n"
                                              << "cd '" << logs().string() << "' || exit 92\n"
                                              << commands << "\nexit " << exitCode << "\n";
        fs::permissions(folder / "collect.bat", fs::perms::owner_all);
    }
    static std::string writes(const std::string& text)
    {
        // The quoted end mark keeps the shell from expanding anything in the text, so the XML
        // reaches source.xml as written.
        return "cat > source.xml <<'END_OF_FILE'\n" + text + "\nEND_OF_FILE\n";
    }
    // The job must have been made first, by makeValidation or makeJob. The count is checked with
    // EXPECT, since ASSERT cannot be used in a function that returns a value; without a message
    // the result is an empty text.
    std::string validationReply()
    {
        const Lines messages = runMade("<storagemgmt opcode=\"validatep2v\"/>");
        EXPECT_EQ(1u, messages.size());
        return messages.empty() ? std::string() : messages[0];
    }
    // A file that cannot be opened gives an empty text, so callers compare the content or check
    // for emptiness.
    static std::string readText(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string savedLogDir_;
};

// Findings without any content, which do not count as findings. This text also serves as the
// leftover of an earlier run.
const char kFirstResults[] = "<cloud_conversion_results><all><blockers><blocker/></blockers><warnings><warning/>"
                             "</warnings></all></cloud_conversion_results>";
// Also free of real findings, but different from the first, so a reply shows which of the two was
// passed on.
const char kLastResults[] = "<cloud_conversion_results><x64><blockers/><warnings><warning/><warning/></warnings>"
                            "</x64></cloud_conversion_results>";
const char kWarningResults[] = "<cloud_conversion_results><all><blockers><blocker/></blockers><warnings>"
                               "<warning>Low disk space</warning></warnings></all></cloud_conversion_results>";
// The blocker has no text directly in it, only in its child elements, and must count as a finding
// all the same.
const char kBlockerResults[] = "<cloud_conversion_results><all><blockers><blocker><element_code>C1</element_code>"
                               "<element_message>Unsupported disk</element_message></blocker></blockers></all>"
                               "</cloud_conversion_results>";

std::string source(const std::string& results)
{
    return "<source><conversion_validation_results>" + results + "</conversion_validation_results></source>";
}

// With results the reply carries them as elements inside errormessage, also when the value is OK.
// Without them it is the plain reply with no children.
std::string validationReplyText(const std::string& value, const std::string& results)
{
    if (results.empty())
        return reply("validatep2v", value);
    return document("<storagemgmt opcode=\"validatep2v\" value=\"" + value + "\"><errormessage>" + results +
                    "</errormessage></storagemgmt>");
}

TEST_F(ValidateP2vTest, TheAnswerByTheScriptsExitCodeAndResults)
{
    struct Row {
        const char* name;
        std::string commands;
        int exitCode;
        std::string reply;
        const char* logLine;
    };
    // Exit 0 is OK even with a blocker in the file, and exit 1 fails without passing results on.
    // Only 3 and 4 have the results judged: the same exit 3 gives OK for empty findings and failed
    // for a blocker. Of two results without findings, the last is sent. Unreadable XML, another
    // root or no file fails with no results.
    const Row rows[] = {
        {"exit 0 whatever the results hold", writes(source(kBlockerResults)), 0, validationReplyText("OK", ""),
         "collect script \"C:\\Program Files\\Talvoro\\tal_scripts\\p2v\\collect.bat\" completed successfully. "
         "Exit code: 0"},
        {"exit 3 with empty findings", writes(source(std::string(kFirstResults) + kLastResults)), 3,
         validationReplyText("OK", kLastResults), "Exit code: 3"},
        {"exit 4 with a warning", writes(source(kWarningResults)), 4, validationReplyText("failed", kWarningResults),
         "ValidateP2V: XML error msg: "},
        {"exit 3 with a blocker told by its elements", writes(source(kBlockerResults)), 3,
         validationReplyText("failed", kBlockerResults), "ValidateP2V: XML error msg: "},
        {"exit 1", writes(source(kFirstResults)), 1, validationReplyText("failed", ""), "Exit code: 1"},
        {"exit 3 with another root",
         writes("<target><conversion_validation_results>" + std::string(kWarningResults) +
                "</conversion_validation_results></target>"),
         3, validationReplyText("failed", ""), "Exit code: 3"},
        {"exit 4 with results that are no XML", writes("<source><unclosed>"), 4, validationReplyText("failed", ""),
         "Exit code: 4"},
        {"exit 3 without results", "", 3, validationReplyText("failed", ""),
         "ValidateP2V::validateP2V: Failed to read file "
         "C:\\Program Files\\Talvoro\\log\\source.xml"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        makeValidation(row.commands, row.exitCode);
        // What an earlier run left is never judged as this run's.
        fs::create_directories(logs());
        // At exit 3 empty findings like these are answered OK. The row whose script writes no file
        // must still fail, which it could not do if this leftover were read.
        std::ofstream(logs() / "source.xml") << source(kFirstResults);

        EXPECT_EQ(row.reply, validationReply());
        // The job's exit value follows the reply: 0 for OK, 1 for failed.
        EXPECT_EQ(std::vector<int>{row.reply.find("value=\"OK\"") != std::string::npos ? 0 : 1}, controller_->quits);
        EXPECT_NE(std::string::npos, log_.text().find(row.logLine)) << log_.text();
        // The script path is the program; the log folder is its one argument.
        EXPECT_EQ("1\nC:\\Program Files\\Talvoro\\log\n", readText(args()));
        if (row.commands.empty()) {
            // The script wrote nothing in this row, so the file can only be gone because the job
            // removed it before the run.
            EXPECT_FALSE(fs::exists(logs() / "source.xml"));
        }
        // The ended script must also leave the list of running children.
        EXPECT_EQ(0u, runningChildCount());
    }
}

TEST_F(ValidateP2vTest, TheLaunchLineAndTheScriptsOutputAreLogged)
{
    makeValidation("echo checking the host; echo done >&2", 0);
    TalvoroLogger* logger = TalvoroLogger::instance();
    const int threshold = logger->threshold(LogChannel::GENERIC);
    // The launch line and the script's output are looked for with the channel at its most detailed
    // level. The threshold is shared, so it is read first and put back right after the run.
    logger->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    // The log folder is made when it is missing.
    ASSERT_FALSE(fs::exists(logs()));
    EXPECT_EQ(validationReplyText("OK", ""), validationReply());
    logger->setLevel(LogChannel::GENERIC, threshold, true);
    const std::string text = log_.text();
    EXPECT_NE(std::string::npos, text.find("ValidateP2V: validating P2V\n")) << text;
    EXPECT_NE(std::string::npos,
              text.find("Launched collect script \"C:\\Program Files\\Talvoro\\tal_scripts\\p2v\\collect.bat\" with "
                        "arguments [0]=\"C:\\Program Files\\Talvoro\\tal_scripts\\p2v\\collect.bat\" "
                        "[1]=\"C:\\Program Files\\Talvoro\\log\" pid "))
        << text;
    // Standard output and error both, in the order written (each line of the log gets its own prefix).
    const size_t returned = text.find("collect.bat\" returned: checking the host\n");
    EXPECT_NE(std::string::npos, returned) << text;
    // The search starts at the first line's position, which proves the order. If that line was not
    // found, the position is npos and this check fails too.
    EXPECT_NE(std::string::npos, text.find("] done\n", returned)) << text;
    EXPECT_NE(std::string::npos, text.find("StorageMgmtController: Entering ValidateP2V"));
}

TEST_F(ValidateP2vTest, AScriptThatCannotStartFails)
{
    // Only the job is made, without makeValidation, so this case puts no collect.bat in place.
    makeJob({});
    EXPECT_EQ(validationReplyText("failed", ""), validationReply());
    EXPECT_NE(std::string::npos, log_.text().find("collect script \"C:\\Program Files\\Talvoro\\tal_scripts\\p2v\\"
                                                  "collect.bat\" failed to start"))
        << log_.text();
    EXPECT_EQ(0u, runningChildCount());
}

TEST_F(ValidateP2vTest, AScriptStillRunningAtTheLimitIsEndedAndTheCheckFails)
{
    // With exec the sleep takes over the shell's process, so the number written to the pid file is
    // that of the process to be ended.
    makeValidation("echo $$ > pid\nexec sleep 300", 0);
    std::optional<common_testing::GatedClock> clock;
    clock.emplace();
    // Time stands until the script has reached its wait; then each poll leaps a minute.
    clock->gate = [&] { return fs::exists(logs() / "pid"); };
    clock->leap = std::chrono::minutes(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(validationReplyText("failed", ""), validationReply());
    // Real time is measured here, not the gated clock's. The script would sleep for 300 seconds,
    // so finishing within 60 shows it was ended and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // The limit is an hour, 3,600,000 ms on the gated clock, which takes 60 leaps of a minute.
    EXPECT_GE(clock->elapsedMs(), 3600 * 1000);
    clock.reset();
    // With the gated clock gone, the fixture's own is set again for whatever still asks for the
    // time.
    platform::setClock(&clock_);
    EXPECT_NE(std::string::npos, log_.text().find("timedout. Terminating pid=")) << log_.text();
    const std::string pid = readText(logs() / "pid");
    ASSERT_FALSE(pid.empty());
    // The file holds the number and a line end, which is cut off for the path. A process that was
    // ended but not waited for would still be listed in /proc, so this checks both.
    EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
    EXPECT_EQ(0u, runningChildCount());
}

TEST(P2vValidationResultsTest, FindingsAreJudgedByTheirContent)
{
    struct Row {
        const char* name;
        std::string document;
        int code;
        // A part of the text that judgeResults must hand back; empty means nothing may be handed
        // back.
        const char* kept;
    };
    // A finding counts only within its list, and the list only one level below the results, as in
    // all/warnings/warning. Misplaced ones give code 0, though their text is kept. Judging stops
    // at the first results with a finding, so C1 is kept and not the later results. A source
    // without results passes, while another root, an empty text or a document type counts as a
    // failed script.
    const Row rows[] = {
        {"blanks only",
         source("<cloud_conversion_results><all><warnings><warning> \n\t</warning></warnings></all>"
                "</cloud_conversion_results>"),
         0, "<warning>"},
        {"a warning's text", source(kWarningResults), p2v_validation::kValidationFailed, "Low disk space"},
        {"a finding outside its list",
         source("<cloud_conversion_results><all><warning>W</warning>"
                "<blocker>B</blocker></all></cloud_conversion_results>"),
         0, "<warning>W</warning>"},
        {"a list directly below the results",
         source("<cloud_conversion_results><warnings><warning>W</warning>"
                "</warnings></cloud_conversion_results>"),
         0, "<warnings>"},
        {"the later results are not read after a finding", source(std::string(kBlockerResults) + kLastResults),
         p2v_validation::kValidationFailed, "C1"},
        {"no results at all", "<source/>", 0, ""},
        {"another root", "<sources/>", p2v_validation::kScriptFailed, ""},
        {"empty", "", p2v_validation::kScriptFailed, ""},
        {"a document type", "<!DOCTYPE source [<!ENTITY x \"y\">]><source/>", p2v_validation::kScriptFailed, ""},
    };
    for (const Row& row : rows) {
        std::string kept;
        EXPECT_EQ(row.code, p2v_validation::judgeResults(row.document, kept)) << row.name;
        // Searching for an empty text succeeds in any string, so this case needs an exact
        // comparison.
        if (*row.kept == '\0') {
            EXPECT_EQ("", kept) << row.name;
        } else {
            EXPECT_NE(std::string::npos, kept.find(row.kept)) << row.name << ": " << kept;
            // The kept results form a document of their own, with the XML declaration at the very
            // start.
            EXPECT_EQ(0u, kept.find(kDeclaration)) << row.name;
        }
    }
}

} // namespace
