// Catalog scan requests as the appliance's end of a socket session receives their replies, with a stand-in scanner
// program that records its arguments, writes the two result files and ends with the exit code it is told.
#include "hostagents/zurozira/flr/catalog_file_scanner.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/common/tests/shell_output.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/flr/testing/polling.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace catalog_file_scanner_test {

using flr_testing::within;

const char* const kScanner = "#!/bin/sh\n"
                             "root=\"$ZUROZIRA_PLATFORM_ROOT\"\n"
                             "printf '[%s]' \"$@\" > \"$root/args.txt\"\n"
                             "while [ -e \"$root/hold\" ]; do sleep 0.02; done\n"
                             "out=$(printf '%s' \"$3\" | sed 's|\\\\|/|g; s|^C:|'\"$root\"'/drives/C|')\n"
                             "printf 'the index' > \"$out\"\n"
                             "printf 'the report\\n' > \"$(dirname \"$out\")/scanfs.txt\"\n"
                             "echo 'scanner said this'\n"
                             "exit $(cat \"$root/exit-code\" 2>/dev/null || echo 0)\n";

// The expected digest comes from the sha1sum program and not from the code under test. The text
// stands in single quotes on the shell's command line, so it must not contain one.
std::string sha1Of(const std::string& text)
{
    return common_testing::shellOutput("printf '%s' '" + text + "' | sha1sum | cut -c1-40 | tr -d '\\n'");
}

// Requests go straight to the scanner's single instance, and the test reads the replies at the far
// end of the link. The instance and the installation paths outlive a test: the paths are saved and
// put back, and each test uses job names that no other test here uses, since a job such as
// "failing" is never fetched.
class CatalogFileScannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_.setConfig(kConfigLinkMode, "plain-text");
        host_.setConfig(kConfigChallengeClient, "false");
        link_ = std::make_unique<session_testing::SocketSession>();
        // The whole structure is copied before two of its fields change, so TearDown can restore
        // it with one assignment.
        paths_ = *InstallationPaths::instance();
        // Job folders are made below this one; jobFolder() spells the same place as a Linux path
        // and must change with it.
        InstallationPaths::instance()->tmpDataDir = "C:\\tal\\tmpdata";
        const fs::path scanner = fs::path(host_.root()) / "scanner.sh";
        std::ofstream(scanner) << kScanner;
        // The agent starts this script in place of its own executable, and a file written by a
        // stream has no execute permission.
        fs::permissions(scanner, fs::perms::owner_all);
        InstallationPaths::instance()->executablePath = scanner.string();
    }
    void TearDown() override
    {
        *InstallationPaths::instance() = paths_;
        link_.reset();
    }

    // One request on the session's messenger, as the dispatcher hands it over; the reply the appliance reads.
    std::string ask(const std::string& request)
    {
        CatalogFileScanner::instance().handleRequest(request, &link_->messenger());
        return link_->readReply();
    }
    std::string status(const std::string& job)
    {
        return ask("<catalog-file-scan op=\"status\" jobname=\"" + job + "\"/>");
    }
    // Polls until the job's state is no longer Running; the last status reply.
    std::string finished(const std::string& job)
    {
        // Any state but Running ends the polling, Failed and Nonexistent included, so a caller
        // that cares compares the returned text. Each poll names the job and so also renews the
        // time for which its results are kept.
        std::string reply;
        EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
            reply = status(job);
            return reply.find("state=\"Running\"") == std::string::npos;
        })) << reply;
        return reply;
    }
    fs::path jobFolder(const std::string& job) const { return fs::path(host_.root()) / "drives/C/tal/tmpdata" / job; }
    std::string scannerArguments() const
    {
        std::ifstream in(fs::path(host_.root()) / "args.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The script reads this file as its last step, so the code has to be set before the scan
    // starts to be sure of its effect.
    void setExitCode(int code) { std::ofstream(fs::path(host_.root()) / "exit-code") << code; }
    // Fetches the results of a finished job so that its name is free again.
    void fetch(const std::string& job)
    {
        // A successful get sends three messages: the reply element, which ask() reads, then the
        // contents of the two result files. They are read here because the next ask() would
        // otherwise take a file's contents for its reply.
        ask("<catalog-file-scan op=\"get\" jobname=\"" + job + "\"/>");
        link_->readReply(200);
        link_->readReply(200);
    }

    session_testing::ChallengeTestHost host_;
    std::unique_ptr<session_testing::SocketSession> link_;
    InstallationPaths paths_;
};

TEST_F(CatalogFileScannerTest, AJobRunsItsScanKeepsItsResultsAndIsGoneOnceTheyAreFetched)
{
    // Three tolerances in one request: the op value is matched without regard to case, the double
    // space separates the two disks like a single one, and "12abc" gives the limit 12.
    EXPECT_EQ(ask("<catalog-file-scan op=\"START\" jobname=\"cat1\" disk=\"SCSI:0:1:2  SCSI:0:2:2\" "
                  "max-size-mb=\"12abc\"/>"),
              "<catalog-file-scan jobname=\"cat1\" status=\"OK\"/>");
    EXPECT_EQ(finished("cat1"), "<catalog-file-scan jobname=\"cat1\" state=\"Succeeded\" status=\"OK\"/>");
    EXPECT_EQ(scannerArguments(),
              "[scanfs][-o][C:\\tal\\tmpdata\\cat1\\index0.txt.gz][--disk][SCSI:0:1:2][SCSI:0:2:2][--max-size-mb][12]");

    // The sizes are the bytes the script wrote: "the report" with its newline is 11, "the index"
    // is 9. The file elements stand in the order in which the contents follow.
    EXPECT_EQ(ask("<catalog-file-scan op=\"GET\" jobname=\"cat1\"/>"),
              "<catalog-file-scan jobname=\"cat1\" status=\"OK\"><file filename=\"scanfs.txt\" sha1=\"" +
                  sha1Of("the report\n") + "\" size=\"11\"/><file filename=\"index0.txt.gz\" sha1=\"" +
                  sha1Of("the index") + "\" size=\"9\"/></catalog-file-scan>");
    EXPECT_EQ(link_->readReply(), "the report\n");
    EXPECT_EQ(link_->readReply(), "the index");
    // The job's folder goes with the job.
    EXPECT_FALSE(fs::exists(jobFolder("cat1")));

    // The first get ended the job. A second get is therefore a failure, while a status request for
    // the unknown name is still answered with status OK and the state Nonexistent.
    EXPECT_EQ(ask("<catalog-file-scan op=\"get\" jobname=\"cat1\"/>"),
              "<catalog-file-scan errorcode=\"5662\" jobname=\"cat1\" message=\"Talvoro Connector: Unable to retrieve "
              "scan results; there is no record of this job\" status=\"failed\"/>");
    EXPECT_EQ(status("cat1"), "<catalog-file-scan jobname=\"cat1\" state=\"Nonexistent\" status=\"OK\"/>");
}

TEST_F(CatalogFileScannerTest, TheLimitAndTheDisksReachTheScannerAsGiven)
{
    // Only a limit above zero is passed on: "0" and " -5" leave the option out, "+7" arrives as 7.
    // A run of spaces in disk is one separator, and separators at the ends leave empty pieces:
    // three spaces give [][], and a name with a space on both sides gives an empty argument before
    // and after it.
    struct Case {
        const char* attributes;
        const char* arguments;
    } cases[] = {
        {"disk=\"SCSI:0:1:2\"", "[--disk][SCSI:0:1:2]"},
        {"disk=\"SCSI:0:1:2\" max-size-mb=\"0\"", "[--disk][SCSI:0:1:2]"},
        {"disk=\"SCSI:0:1:2\" max-size-mb=\" -5\"", "[--disk][SCSI:0:1:2]"},
        {"disk=\"SCSI:0:1:2\" max-size-mb=\"+7\"", "[--disk][SCSI:0:1:2][--max-size-mb][7]"},
        {"disk=\"   \"", "[--disk][][]"},
        {"disk=\" SATA:0:1:2 \"", "[--disk][][SATA:0:1:2][]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(ask(std::string("<catalog-file-scan op=\"start\" jobname=\"limits\" ") + c.attributes + "/>"),
                  "<catalog-file-scan jobname=\"limits\" status=\"OK\"/>");
        // The scan has to end before args.txt is read, or the file could still hold the arguments
        // of the previous case.
        finished("limits");
        EXPECT_EQ(scannerArguments(),
                  std::string("[scanfs][-o][C:\\tal\\tmpdata\\limits\\index0.txt.gz]") + c.arguments);
        // All cases share one job name, and it stays taken until the results are fetched; without
        // this the next start would be refused.
        fetch("limits");
    }
}

TEST_F(CatalogFileScannerTest, RequestsThatCannotBeServedAreRefused)
{
    // A finished job whose results wait, and a job whose scan is still running.
    ask("<catalog-file-scan op=\"start\" jobname=\"done\" disk=\"SCSI:0:1:2\"/>");
    finished("done");
    // The scanner script waits while this file exists, so "busy" stays Running through the whole
    // table.
    std::ofstream(fs::path(host_.root()) / "hold");
    ask("<catalog-file-scan op=\"start\" jobname=\"busy\" disk=\"SCSI:0:1:2\"/>");

    // Builds the expected refusal with its attributes in alphabetical order. In this table only a
    // refusal caused by an existing job carries the jobname attribute; a malformed request is
    // answered without it.
    auto refused = [](int code, const std::string& message, const std::string& job = "") {
        return "<catalog-file-scan errorcode=\"" + std::to_string(code) + "\"" +
               (job.empty() ? "" : " jobname=\"" + job + "\"") + " message=\"" + message + "\" status=\"failed\"/>";
    };
    const std::string invalid = "Talvoro Connector: Invalid XML for catalog-file-scan command; ";
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {"<catalog-file-scan jobname=\"x\"/>", refused(5650, invalid + "missing op attribute")},
        {"<catalog-file-scan op=\"start\" disk=\"SCSI:0:1:2\"/>", refused(5650, invalid + "missing jobname attribute")},
        {"<catalog-file-scan op=\"list\" jobname=\"x\"/>", refused(5650, invalid + "unsupported op value")},
        {"<catalog-file-scan op=\"start\" jobname=\"x\"/>", refused(5650, invalid + "missing disk attribute")},
        {"<catalog-file-scan op=\"start\" jobname=\"x\" disk=\"SCSI:0:1:2\" max-size-mb=\"x\"/>",
         refused(5650, invalid + "invalid max-size-mb attribute")},
        // An identifier the scanner would take for its output option.
        {"<catalog-file-scan op=\"start\" jobname=\"x\" disk=\"SCSI:0:1:2 -o C:\\tal\\config\\keys.conf\"/>",
         refused(5650, invalid + "invalid disk attribute")},
        // The name becomes a folder below tmpdata.
        {"<catalog-file-scan op=\"start\" jobname=\"..\\..\\config\" disk=\"SCSI:0:1:2\"/>",
         refused(5650, invalid + "invalid jobname attribute")},
        {"<catalog-file-scan op=\"start\" jobname=\"done\" disk=\"SCSI:0:1:2\"/>",
         refused(5650, invalid + "scan job already exists", "done")},
        {"<catalog-file-scan op=\"start\" jobname=\"busy\" disk=\"SCSI:0:1:2\"/>",
         refused(5650, invalid + "scan job already exists", "busy")},
        {"<catalog-file-scan op=\"Get\" jobname=\"busy\"/>",
         refused(5662, "Talvoro Connector: Unable to retrieve scan results; the job has not completed", "busy")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask(c.request), c.reply);
    }
    EXPECT_FALSE(fs::exists(fs::path(host_.root()) / "drives/C/tal/config"));
    // Lets the waiting script end. Both jobs are then fetched, so that neither stays behind in the
    // scanner instance that later tests share.
    fs::remove(fs::path(host_.root()) / "hold");
    finished("busy");
    fetch("busy");
    fetch("done");
}

TEST_F(CatalogFileScannerTest, AFailedScanIsToldByItsStatusWithTheScannersOutputAndLeavesNoResults)
{
    // The script writes both result files before it exits with 2, so the nearly empty folder
    // checked below shows that the agent removed them.
    setExitCode(2);
    ask("<catalog-file-scan op=\"start\" jobname=\"failing\" disk=\"SCSI:0:9:9\"/>");
    // Two results in one reply: status="OK" says that the request was answered, state="Failed"
    // says how the scan ended. The newline that closes the script's output line arrives as a
    // character reference.
    EXPECT_EQ(finished("failing"),
              "<catalog-file-scan errorcode=\"5651\" jobname=\"failing\" message=\"Talvoro Connector: The catalog scan "
              "failed; scanner said this&#10;\" state=\"Failed\" status=\"OK\"/>");
    // The folder holds nothing but its job's mark (JobFolder) until the job goes.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(jobFolder("failing")), fs::directory_iterator()));
    EXPECT_TRUE(fs::exists(jobFolder("failing") / JobFolder::kMarkName));
    // The failed job is still on record, so the refusal says that it has not completed and not
    // that it is unknown.
    EXPECT_EQ(ask("<catalog-file-scan op=\"get\" jobname=\"failing\"/>"),
              "<catalog-file-scan errorcode=\"5662\" jobname=\"failing\" message=\"Talvoro Connector: Unable to "
              "retrieve scan results; the job has not completed\" status=\"failed\"/>");
    // Its name stays taken until the results would have expired.
    EXPECT_NE(ask("<catalog-file-scan op=\"start\" jobname=\"failing\" disk=\"SCSI:0:9:9\"/>")
                  .find("scan job already exists"),
              std::string::npos);
}

TEST_F(CatalogFileScannerTest, AResultFileThatWentMissingIsNotSentAsIfItWereThere)
{
    ask("<catalog-file-scan op=\"start\" jobname=\"lost\" disk=\"SCSI:0:1:2\"/>");
    finished("lost");
    // Only one of the two files goes. The get is refused as a whole, and scanfs.txt, which is
    // still there, is not sent either.
    fs::remove(jobFolder("lost") / "index0.txt.gz");
    EXPECT_EQ(ask("<catalog-file-scan op=\"get\" jobname=\"lost\"/>"),
              "<catalog-file-scan errorcode=\"5662\" jobname=\"lost\" message=\"Talvoro Connector: Unable to "
              "retrieve scan results; the result file index0.txt.gz is missing\" status=\"failed\"/>");
    EXPECT_EQ(link_->readReply(200), "");
}

TEST_F(CatalogFileScannerTest, FinishedResultsWaitTenMinutesAfterTheLastRequestNamingTheirJob)
{
    // Created before the job starts, so that the waits of the job's thread are counted on this
    // clock from the first one.
    platform::testing::FakeClock clock;
    ask("<catalog-file-scan op=\"start\" jobname=\"kept\" disk=\"SCSI:0:1:2\"/>");
    finished("kept");
    // From here the job's thread only waits out its checks; this request starts the ten minutes.
    status("kept");
    const std::chrono::milliseconds check(CatalogFileScanner::kRetentionCheckMs);
    size_t waits = 0;
    // Each round lets the job's thread begin its next wait before the clock moves, so no check is
    // skipped. Forty checks make 600 s, which is 15 s for each.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(clock.awaitWait(check, ++waits));
        clock.advance(check);
    }
    // The check at 600 s has been made once the next wait begins.
    ASSERT_TRUE(clock.awaitWait(check, ++waits));
    // At exactly 600 s the results are still kept; the next check, at 615 s, is the one that
    // removes them.
    EXPECT_TRUE(fs::exists(jobFolder("kept") / "index0.txt.gz"));
    clock.advance(check);
    // The removal happens on the job's thread in real time, so the folder is polled for although
    // the clock is a fake one.
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return !fs::exists(jobFolder("kept")); }));
    EXPECT_EQ(status("kept"), "<catalog-file-scan jobname=\"kept\" state=\"Nonexistent\" status=\"OK\"/>");
}

// Running, Failed, Succeeded and Nonexistent are also the words that status replies carry in their
// state attribute. A number outside 0 to 4, on either side, is shown inside the text.
TEST(ScanStateNameTest, NamesEveryStateAndMarksOthersInvalid)
{
    EXPECT_EQ(scanStateName(0), "Uninitialized");
    EXPECT_EQ(scanStateName(1), "Running");
    EXPECT_EQ(scanStateName(2), "Failed");
    EXPECT_EQ(scanStateName(3), "Succeeded");
    EXPECT_EQ(scanStateName(4), "Nonexistent");
    EXPECT_EQ(scanStateName(7), "<invalid 7>");
    EXPECT_EQ(scanStateName(-1), "<invalid -1>");
}

} // namespace catalog_file_scanner_test
