/*
 * Drives the log truncation service against a fake VSS requestor, a fake SQL Server service and a
 * shell script that takes the place of powershell on the PATH. A test sets the applications, the
 * fakes' answers and the script's report and exit code, calls truncate(), and then reads the
 * records the fakes filled, the script's own run list and the captured log. The service object
 * lives through a whole test, so its truncated flag carries over between calls of truncate().
 */
#include "hostagents/zurozira/services/vss_truncate_app_logs_service.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/testing/installation_folder.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/sqlserver/testing/fake_sql_app_service.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"
#include "rux/common/utils/guid_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sqlserver_testing::FakeSqlAppService;
using vss_testing::FakeVssRequestor;

constexpr const wchar_t* kInstallDir = L"C:\\Program Files\\Talvoro";
// Written out here and not taken from the service's constants, so a change to a writer name there
// fails these tests.
constexpr const char* kExchange = "Microsoft Exchange Writer";
constexpr const char* kExchangeReplica = "Microsoft Exchange Replica Writer";
constexpr const char* kSql = "SqlServerWriter";

// The writer goes in as the entity's type, which the service compares to choose between Exchange
// and SQL Server handling.
std::shared_ptr<ManagedEntity> app(const std::string& name, const std::string& writer)
{
    return std::make_shared<ManagedEntity>(name, name, writer, "");
}

std::vector<std::string> names(const VssRequestor::ApplicationList& list)
{
    std::vector<std::string> out;
    for (const auto& entry : list)
        out.push_back(entry->getName());
    return out;
}

// What the fake powershell on the tool path does: writes the report it is given (or nothing) and exits with the
// code it is given.
struct DbInfoScript {
    // Unset means the script writes no file at all, which differs from writing an unusable one.
    std::optional<std::string> report;
    int exitCode = 0;
};

class VssTruncateAppLogsServiceTest : public ::testing::Test {
protected:
    // The installation folder has to be recorded first, since the service builds the paths of the
    // report and the script from it. The fake tool's folder goes to the front of PATH so that it
    // is found before any other powershell; the old value is kept for TearDown().
    void SetUp() override
    {
        ASSERT_EQ(core_testing::recordInstallationFolder(kInstallDir), 0u);
        reportPath_ = platform::hostPath(std::wstring(kInstallDir) + L"\\tmpdata\\DbInfo.xml");
        fs::create_directories(fs::path(reportPath_).parent_path());
        fs::create_directories(root_.path() / "bin");
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", ((root_.path() / "bin").string() + ":" + savedPath_).c_str(), 1);

        // The service will own both fakes, so plain pointers are taken before the move to steer
        // them later.
        auto requestor = std::make_unique<FakeVssRequestor>(vss_);
        auto sql = std::make_unique<FakeSqlAppService>(sqlRecord_);
        requestor_ = requestor.get();
        sql_ = sql.get();
        service_ = std::make_unique<VssTruncateAppLogsService>(nullptr, nullptr, std::move(requestor), std::move(sql));
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

    // Runs the truncation with a powershell that does what script_ says.
    int truncate()
    {
        // The tool is rewritten on each call, so a change to script_ takes effect with the next
        // truncate().
        const fs::path tool = root_.path() / "bin" / "powershell";
        {
            // The inner block closes the stream, so the whole script is on disk before it is made
            // executable and run.
            std::ofstream out(tool);
            // With IFS set to |, "$*" joins the arguments with that sign, so one run gives one
            // line and an argument with spaces stays whole. The subshell keeps the changed IFS
            // from the rest of the script.
            out << "#!/bin/sh\n(IFS='|'; printf '%s\\n' \"$*\") >> '" << (root_.path() / "powershell.runs").string()
                << "'\n";
            // The quoted REPORT marker stops the shell from expanding anything in the report text.
            if (script_.report)
                out << "cat > '" << reportPath_ << "' <<'REPORT'\n" << *script_.report << "\nREPORT\n";
            out << "exit " << script_.exitCode << "\n";
        }
        fs::permissions(tool, fs::perms::owner_all);
        ExecutionResult result;
        return service_->truncateAppLogs_Impl(result);
    }
    // The arguments of each powershell run, joined by "|".
    std::vector<std::string> runs()
    {
        std::vector<std::string> lines;
        std::ifstream in(root_.path() / "powershell.runs");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    // Declared first and so destroyed last: the other members go while the platform root still
    // exists.
    core_testing::TempPlatformRoot root_{"vsstrunc"};
    core_testing::LogCapture log_;
    std::string savedPath_;
    std::string reportPath_;
    // The fakes write into these two records. They are declared before service_, so they outlive
    // it, and a test clears them by assigning in place.
    FakeVssRequestor::Record vss_;
    FakeSqlAppService::Record sqlRecord_;
    DbInfoScript script_;
    FakeVssRequestor* requestor_ = nullptr;
    FakeSqlAppService* sql_ = nullptr;
    std::unique_ptr<VssTruncateAppLogsService> service_;
};

// The order the service must keep; the failure cases take a leading part of it and add
// completeBackup.
const std::vector<std::string> kWholeBackup = {"discoverApplications", "initializeComponentsForBackup",
                                               "CreateVssSnapshotSet", "prepareSnapshotSet",
                                               "activateSnapshotSet",  "completeBackup"};

TEST_F(VssTruncateAppLogsServiceTest, AHostWithoutApplicationsTakesNoSnapshot)
{
    EXPECT_EQ(truncate(), 0);
    // The service returns right after discovery: with no backup begun there is none to complete.
    EXPECT_EQ(vss_.calls, std::vector<std::string>{"discoverApplications"});
    EXPECT_EQ(service_->isLogTruncated(), 0);
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(logged("Gathering application details for logtruncate"));
}

TEST_F(VssTruncateAppLogsServiceTest, TheWritersGetAFullBackupWithTheSystemProvider)
{
    requestor_->applications = {app("Sales", kSql), app("Other", "Some Writer")};
    EXPECT_EQ(truncate(), 0);
    EXPECT_EQ(vss_.calls, kWholeBackup);
    EXPECT_EQ(guidToString(vss_.providerId), "b5946137-7b9f-4925-af80-51abd60b20d5");
    EXPECT_TRUE(vss_.fullBackup);
    EXPECT_EQ(vss_.context, 0);
    EXPECT_EQ(guidToString(vss_.snapshotSetId), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(vss_.snapshotSetFlags, 0);
    EXPECT_TRUE(vss_.completedSuccessfully);
    EXPECT_EQ(names(vss_.initializedApplications), (std::vector<std::string>{"Sales", "Other"}));
    // No Exchange writer: no report asked for.
    EXPECT_TRUE(runs().empty());
}

TEST_F(VssTruncateAppLogsServiceTest, AFailedStepTellsTheWritersOfAnUnsuccessfulBackup)
{
    // The completeBackup case differs from the rest: it is told of success, since the five steps
    // before it worked, and then fails itself.
    const struct {
        const char* failing;
        size_t callsBeforeComplete; // requestor calls made up to and including the failing one
        bool completedSuccessfully;
    } cases[] = {
        {"discoverApplications", 1, false}, {"initializeComponentsForBackup", 2, false},
        {"CreateVssSnapshotSet", 3, false}, {"prepareSnapshotSet", 4, false},
        {"activateSnapshotSet", 5, false},  {"completeBackup", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Without the two resets, the calls and log backups of the previous case would count
        // towards this one.
        vss_ = {};
        sqlRecord_ = {};
        requestor_->applications = {app("Sales", kSql)};
        // The cast gives a negative int, which the service's >= 0 tests take as failure.
        requestor_->answers = {{c.failing, static_cast<int>(0x80042302u)}};
        EXPECT_EQ(truncate(), 5000);
        // For prepareSnapshotSet, 4 gives the first four names, and the completeBackup added below
        // makes five calls in all.
        std::vector<std::string> expected(kWholeBackup.begin(), kWholeBackup.begin() + c.callsBeforeComplete);
        expected.push_back("completeBackup");
        EXPECT_EQ(vss_.calls, expected);
        EXPECT_EQ(vss_.completedSuccessfully, c.completedSuccessfully);
        // No database is truncated after a failed backup.
        EXPECT_TRUE(sqlRecord_.logBackups.empty());
    }
    EXPECT_EQ(service_->isLogTruncated(), 0);
}

TEST_F(VssTruncateAppLogsServiceTest, ExchangeDatabasesThatAreNotMountedAreLeftOut)
{
    const struct {
        const char* writer;
        const char* reportedName;
        const char* status; // null: no status attribute
        bool skipped;
    } cases[] = {
        {kExchange, "DB1", "False", true},
        {kExchange, "DB1", "true", true}, // only "True" counts as mounted
        {kExchange, "DB1", nullptr, true},
        {kExchange, "db1", "False", true}, // database names compare without case
        {kExchangeReplica, "DB1", "False", true},
        {kExchange, "DB1", "True", false},
        {kExchange, "DB10", "False", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.writer) + " " + c.reportedName + " " + (c.status ? c.status : "(none)"));
        vss_ = {};
        fs::remove(root_.path() / "powershell.runs");
        // The service sets the flag but does not clear it, so a 1 from the previous case would
        // hide a missing set in this one.
        service_->setLogTruncated(0);
        // DB2 is reported as mounted and must stay in the backup in every case.
        requestor_->applications = {app("DB1", c.writer), app("DB2", kExchange)};
        const std::string status = c.status ? std::string(" status='") + c.status + "'" : "";
        // The Other element names DB2 with status False; as only Database elements are read, DB2
        // is not skipped by it.
        script_.report = std::string("<?xml version='1.0'?><Databases><Database name='") + c.reportedName + "'" +
                         status + "/><Database name='DB2' status='True'/><Other name='DB2' status='False'/>" +
                         "</Databases>";
        EXPECT_EQ(truncate(), 0);
        // The run list was removed above, so one line means one script run for this case.
        ASSERT_EQ(runs().size(), 1u);
        const std::vector<std::string> backedUp =
            c.skipped ? std::vector<std::string>{"DB2"} : std::vector<std::string>{"DB1", "DB2"};
        EXPECT_EQ(names(vss_.initializedApplications), backedUp);
        // The message carries the name as the report spells it, "db1" included. The DB10 case logs
        // nothing, as names match whole and not by prefix.
        EXPECT_EQ(logged("Skipping the Database Name: " + std::string(c.reportedName) + "  Mounted: "), c.skipped);
        // The Exchange writers truncate their logs on the successful backup.
        EXPECT_EQ(service_->isLogTruncated(), 1);
        // A skip message left here would be found by the next case's search.
        ASSERT_TRUE(log_.clear());
    }
    // The command line reaches the script as its words.
    EXPECT_EQ(runs().back(), "-ExecutionPolicy|Bypass|-File|C:\\Program Files\\Talvoro\\tal_scripts\\Get-DbInfo.ps1|"
                             "-XmlFileName|C:\\Program Files\\Talvoro\\tmpdata\\DbInfo.xml|"
                             "-LogFileName|C:\\Program Files\\Talvoro\\tmpdata\\DbInfo.log");
}

TEST_F(VssTruncateAppLogsServiceTest, WriterNamesCompareExactly)
{
    // In lower case the names match neither kind of writer: no report is asked for, and Sales gets
    // no log backup, yet both applications are still part of the VSS backup.
    requestor_->applications = {app("DB1", "microsoft exchange writer"), app("Sales", "sqlserverwriter")};
    script_.report = "<Databases><Database name='DB1' status='False'/></Databases>";
    EXPECT_EQ(truncate(), 0);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(names(vss_.initializedApplications), (std::vector<std::string>{"DB1", "Sales"}));
    EXPECT_TRUE(sqlRecord_.logBackups.empty());
    EXPECT_EQ(service_->isLogTruncated(), 0);
}

TEST_F(VssTruncateAppLogsServiceTest, AnUnreadableReportStopsTheTruncationBeforeTheBackup)
{
    const char* reports[] = {"", "<Volumes><Database name='DB1' status='False'/></Volumes>", "not xml at all"};
    for (const char* report : reports) {
        SCOPED_TRACE(report);
        vss_ = {};
        requestor_->applications = {app("DB1", kExchange)};
        script_.report = report;
        // The answer is -1 and not 5000: the run ends before the first backup step, so
        // completeBackup is not called either.
        EXPECT_EQ(truncate(), -1);
        EXPECT_EQ(vss_.calls, std::vector<std::string>{"discoverApplications"});
        EXPECT_TRUE(logged("Failed to skip unmounted databases"));
        EXPECT_EQ(service_->isLogTruncated(), 0);
    }
}

TEST_F(VssTruncateAppLogsServiceTest, AReportLeftByAnEarlierJobIsNeverRead)
{
    // An earlier job's report says DB1 is not mounted.
    std::ofstream(reportPath_) << "<Databases><Database name='DB1' status='False'/></Databases>";
    requestor_->applications = {app("DB1", kExchange)};

    // This run's script fails: no database is skipped, and the old report is gone.
    script_.exitCode = 1;
    // Exit code 1 makes the service go on with the full list. The old report is deleted before the
    // script starts, so it cannot be read in place of a new one.
    EXPECT_EQ(truncate(), 0);
    EXPECT_EQ(names(vss_.initializedApplications), std::vector<std::string>{"DB1"});
    EXPECT_FALSE(fs::exists(reportPath_));

    // A script that succeeds without writing a report leaves nothing to read.
    std::ofstream(reportPath_) << "<Databases><Database name='DB1' status='False'/></Databases>";
    vss_ = {};
    script_.exitCode = 0;
    // Exit code 0 with script_.report still unset: the file is missing, which counts as an
    // unusable report and stops the run with -1.
    EXPECT_EQ(truncate(), -1);
    EXPECT_EQ(vss_.calls, std::vector<std::string>{"discoverApplications"});

    // What cannot be removed is not trusted either: the script is not run and nothing is skipped.
    fs::remove(root_.path() / "powershell.runs");
    fs::remove(reportPath_);
    // A folder with something in it now has the report's name, so removing it as a file fails.
    fs::create_directories(fs::path(reportPath_) / "in-the-way");
    vss_ = {};
    script_.report = "<Databases><Database name='DB1' status='False'/></Databases>";
    EXPECT_EQ(truncate(), 0);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(names(vss_.initializedApplications), std::vector<std::string>{"DB1"});
    EXPECT_TRUE(logged("cannot remove the earlier"));
}

TEST_F(VssTruncateAppLogsServiceTest, SqlServerLogsGoToTheNullDeviceUntilOneFails)
{
    // The password goes in encrypted, as the service decrypts that option; the user name is plain
    // and the extra key plays no part.
    service_->setOptions("username#sa|password#" + encryptString("s3cret") + "|other#x");
    requestor_->applications = {app("Skipped", kSql), app("Truncated", kSql), app("Failing", kSql),
                                app("NeverTried", kSql)};
    // 1 is the failure answer that stops the loop; 2 is neither success nor failure and is passed
    // over. Databases not named here get the fake's default answer, which the service takes as
    // success.
    sql_->answers = {{"Skipped", 2}, {"Failing", 1}};
    sql_->failureMessage = "BACKUP LOG failed: login failed";

    EXPECT_EQ(truncate(), 5000);
    // Skipped, Truncated and Failing were tried; the failure ends the loop before NeverTried.
    ASSERT_EQ(sqlRecord_.logBackups.size(), 3u);
    EXPECT_EQ(sqlRecord_.logBackups[0].database, "Skipped");
    EXPECT_EQ(sqlRecord_.logBackups[2].database, "Failing");
    for (const auto& backup : sqlRecord_.logBackups) {
        EXPECT_EQ(backup.userName, "sa");
        EXPECT_EQ(backup.password, "s3cret");
        EXPECT_TRUE(backup.truncate);
        EXPECT_EQ(backup.target, "NUL");
        EXPECT_TRUE(backup.retryAfterFullBackup);
        EXPECT_FALSE(backup.compress);
        EXPECT_EQ(backup.bufferCount, 0);
        EXPECT_EQ(backup.maxTransferSize, 0);
    }
    EXPECT_EQ(service_->getErrorMsg(), "BACKUP LOG failed: login failed");
    // Truncated came before Failing, and the later failure does not take its success back.
    EXPECT_EQ(service_->isLogTruncated(), 1);
    EXPECT_EQ(sql_->getLogBackupTargets(), std::vector<std::string>{"NUL"});
    EXPECT_FALSE(logged("s3cret"));

    // Passed-over databases do not fail the job; the next ones are tried.
    sqlRecord_ = {};
    // 7 is not the failure answer either, so all four databases are tried this time.
    sql_->answers = {{"Skipped", 2}, {"Failing", 7}};
    EXPECT_EQ(truncate(), 0);
    EXPECT_EQ(sqlRecord_.logBackups.size(), 4u);
    // Each target is recorded once, however many truncations there were.
    EXPECT_EQ(sql_->getLogBackupTargets(), std::vector<std::string>{"NUL"});
}

} // namespace
