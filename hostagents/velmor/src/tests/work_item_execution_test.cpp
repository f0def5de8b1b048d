/*
 * Checks what runWorkItem makes of an item that throws: the outcome, the exit code, the log line
 * and whether the file is marked as failed. The result depends on the job options, the failing
 * call, its error code and path, and the kind of item. The mark lives in the WorkItemData that a
 * file's items share, which is how one failure makes later items of that file be skipped. A
 * nonzero code from an earlier failure silences the reports of later ones. The last tests read the
 * failure report itself line by line.
 */
#include "hostagents/velmor/src/work_item_execution.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/ignored_error_exception.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"
#include "hostagents/velmor/src/work_item_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace velmor_execution_test {

using velmor_testing::engineFailure;
using velmor_testing::FunctionItem;

// Restores treat a failing delete item apart from other items.
class DeleteWorkItem : public FunctionItem {
public:
    // Takes no file data, so only the class name sets this item apart from a plain FunctionItem.
    explicit DeleteWorkItem(std::function<void()> body) : FunctionItem(std::move(body)) {}
};

std::shared_ptr<WorkItemData> fileData(const std::wstring& source, const std::wstring& target)
{
    return std::make_shared<WorkItemData>(source, target, std::make_shared<File>(source),
                                          std::make_shared<File>(target), FileMetadata(), FileMetadata());
}

// Each value stands for a set of options written by setJob. The live kinds have neither a snapshot
// path nor the restore flag; the two bdd kinds differ only in whether an error file is named.
enum class Job { Snapshot, Live, LiveBdd, LiveBddWithErrorFile, Restore };

struct FailureCase {
    const char* name;
    Job job;
    std::function<void()> failure;
    // Runs the failure in a DeleteWorkItem, which carries no WorkItemData.
    bool deleteItem;
    WorkItemOutcome outcome;
    int32_t code;
    const char* line; // expected in the log
    // Whether the file's record must end up marked as failed. In a restore it also says whether
    // the log has to name the target as skipped.
    bool marks;
};

class WorkItemExecutionTest : public velmor_testing::WorkItemTest {
protected:
    // Writes every option that the cases vary, including the empty ones, because one fixture
    // serves the whole table and a value left from the previous row would change the next result.
    void setJob(Job job)
    {
        options->sourcePath = L"C:\\src";
        options->targetPath = L"E:\\stage";
        options->snapshotPath = job == Job::Snapshot ? L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1" : L"";
        options->snapshotJob = job == Job::Snapshot;
        options->bdd = job == Job::LiveBdd || job == Job::LiveBddWithErrorFile;
        options->ignoredErrorFile = job == Job::LiveBddWithErrorFile ? "E:\\errors.gz" : "";
        options->restore = job == Job::Restore;
    }

    // Zero means that no worker has failed. It has to stay zero across the Fatal rows of the
    // table, since a nonzero value would suppress the log lines that later rows expect.
    std::atomic<int32_t> noFailureYet{0};
};

const std::wstring kSource = L"C:\\src\\dir\\a.txt";
const std::wstring kTarget = L"E:\\stage\\dir\\a.txt";

std::function<void()> fails(int32_t code, const char* api, std::wstring path = kSource, int32_t exitCode = 0)
{
    // Captures by value, because the closure runs long after the arguments are gone. An exitCode
    // of 0 means that the failure brings no exit code of its own.
    return [=] { throw engineFailure(code, api, path, exitCode); };
}

// Outcome and code go together: Ignored and Done come with 0, while Fatal carries the code the job
// is to end with. A shutdown with code 0 therefore counts as Ignored, although its line is still
// logged.
TEST_F(WorkItemExecutionTest, EachFailureHasItsOutcomeCodeAndLine)
{
    // Unless the failure brings its own exit code (65 wins over the 49 of ReadFile), the failing
    // call picks it: 49 for ReadFile, 29 for WriteFile, -1 for others. Error 112 gives 20 although
    // the call is WriteFile. In a restore the error matters too: WriteFile is ignored with 33 but
    // fatal with 5. On a live copy a failed source read is ignored and the file marked, while
    // access denied on a target write stays fatal.
    const FailureCase cases[] = {
        {"disk full", Job::Snapshot, fails(112, "WriteFile", kTarget), false, WorkItemOutcome::Fatal, 20,
         "Disk full detected, failing Velmor job\n", false},
        {"read", Job::Snapshot, fails(5, "ReadFile"), false, WorkItemOutcome::Fatal, 49,
         "Worker thread failed: ReadFile", false},
        {"write, access denied", Job::Snapshot, fails(5, "WriteFile", kTarget), false, WorkItemOutcome::Fatal, 29,
         "Worker thread failed: WriteFile", false},
        {"other call", Job::Snapshot, fails(5, "GetFileInformationByHandle"), false, WorkItemOutcome::Fatal, -1,
         "Worker thread failed: GetFileInformationByHandle", false},
        {"explicit exit code", Job::Snapshot, fails(23, "ReadFile", kSource, 65), false, WorkItemOutcome::Fatal, 65,
         "Worker thread failed", false},
        {"restore delete", Job::Restore, fails(5, "RemoveDirectory", kTarget), true, WorkItemOutcome::Ignored, 0,
         "Ignoring failure to delete E:\\stage\\dir\\a.txt: Access is denied", true},
        {"restore set size", Job::Restore, fails(5, "SetFileSize", kTarget), false, WorkItemOutcome::Ignored, 0,
         "Ignoring failure to set the size of", true},
        {"restore open", Job::Restore, fails(5, "CreateFile(open)", kTarget), false, WorkItemOutcome::Ignored, 0,
         "Ignoring failure to open", true},
        {"restore write, lock violation", Job::Restore, fails(33, "WriteFile", kTarget), false,
         WorkItemOutcome::Ignored, 0, "Ignoring failure to write to", false},
        {"restore metadata", Job::Restore, fails(1307, "fchown", kTarget), false, WorkItemOutcome::Ignored, 0,
         "Ignoring failure to update metadata on", false},
        {"restore write, access denied", Job::Restore, fails(5, "WriteFile", kTarget), false, WorkItemOutcome::Fatal,
         29, "Worker thread failed", false},
        {"name too long on a live copy", Job::Live, fails(206, "CreateFile", kTarget), false, WorkItemOutcome::Ignored,
         0, "Ignoring failure on E:\\stage\\dir\\a.txt", true},
        {"source read on a live copy", Job::Live, fails(5, "ReadFile"), false, WorkItemOutcome::Ignored, 0,
         "Ignoring failure on C:\\src\\dir\\a.txt", true},
        {"target write on a live copy", Job::Live, fails(5, "WriteFile", kTarget), false, WorkItemOutcome::Fatal, 29,
         "Worker thread failed", false},
        {"bdd without an error file", Job::LiveBdd, fails(5, "ReadFile"), false, WorkItemOutcome::Fatal, 49,
         "Fatal failure on C:\\src\\dir\\a.txt : ReadFile", false},
        // The log's folder does not exist here: the log cannot be opened, before anything else is looked at.
        {"bdd with an error file", Job::LiveBddWithErrorFile, fails(5, "ReadFile"), false, WorkItemOutcome::Fatal, 53,
         "Worker thread failed: Shutdown with exit code 53", false},
        {"bdd, failure without a path", Job::LiveBddWithErrorFile, fails(206, "CreateFile", L""), false,
         WorkItemOutcome::Fatal, 53, "LogIgnoreErrors::init gzopen failed", false},
        {"shutdown", Job::Snapshot, [] { throw ShutdownException(27); }, false, WorkItemOutcome::Fatal, 27,
         "Worker thread failed: Shutdown with exit code 27", false},
        {"shutdown with 0", Job::Snapshot, [] { throw ShutdownException(0); }, false, WorkItemOutcome::Ignored, 0,
         "Worker thread failed: Shutdown with exit code 0", false},
        {"standard exception", Job::Snapshot, [] { throw std::runtime_error("bad thing"); }, false,
         WorkItemOutcome::Fatal, -1, "Worker thread failed: bad thing", false},
        {"unknown exception", Job::Snapshot, [] { throw 5; }, false, WorkItemOutcome::Fatal, -1,
         "Worker thread failed with an unknown exception", false},
        {"no failure", Job::Snapshot, [] {}, false, WorkItemOutcome::Done, 0, "", false},
    };
    for (const FailureCase& c : cases) {
        // Names the row in the output of any check that fails below.
        SCOPED_TRACE(c.name);
        setJob(c.job);
        // The log is searched as a whole, so lines of the previous row have to go first.
        log.clear();
        // Fresh for each row: a mark set by an earlier row would have the item skipped before its
        // failure is thrown.
        auto data = fileData(kSource, kTarget);
        std::shared_ptr<WorkItem> item;
        if (c.deleteItem)
            item = std::make_shared<DeleteWorkItem>(c.failure);
        else
            item = std::make_shared<FunctionItem>(c.failure, data);
        WorkItemResult result = runWorkItem(*item, noFailureYet);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.code, c.code);
        EXPECT_TRUE(logHas(c.line)) << log.text();
        // A backup that goes on without the file names it, by its source path, for the job's reply; a restore that
        // leaves a file as the failure left it names it by its target path.
        EXPECT_EQ(logHas("SkippedFile: C:\\src\\dir\\a.txt\t"),
                  c.job == Job::Live && c.outcome == WorkItemOutcome::Ignored)
            << log.text();
        // The delete row expects this line too, although its item has no data, so the path can
        // only come from the failure itself.
        EXPECT_EQ(logHas("SkippedFile: E:\\stage\\dir\\a.txt\t"), c.job == Job::Restore && c.marks) << log.text();
        // A delete item was not given this record, so its mark would say nothing about the item.
        if (!c.deleteItem) {
            EXPECT_EQ(data->failed.load(), c.marks);
        }
    }
}

TEST_F(WorkItemExecutionTest, AMarkedFileSkipsItsLaterItemsAndNoSuccessClearsTheMark)
{
    setJob(Job::Live);
    auto data = fileData(kSource, kTarget);
    // The name of the target is too long: on a live copy that is ignored, but the file is marked,
    // which sets up the skip below.
    FunctionItem a(fails(206, "CreateFile", kTarget), data);
    EXPECT_EQ(runWorkItem(a, noFailureYet).outcome, WorkItemOutcome::Ignored);
    ASSERT_TRUE(data->failed.load());

    // Stays false only if the body of the skipped item is not run at all; the outcome alone would
    // not show that.
    bool ran = false;
    FunctionItem b([&] { ran = true; }, data);
    EXPECT_EQ(runWorkItem(b, noFailureYet).outcome, WorkItemOutcome::Skipped);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(logHas("Skipping a class velmor_testing::FunctionItem on C:\\src\\dir\\a.txt due to an earlier failure "
                       "on this file"));

    // A later ignored failure of another kind leaves the mark in place, and the file is named once.
    data->failed = false;
    log.clear();
    // With the mark cleared by hand this item runs again, and its ignored read failure sets the
    // mark anew and names the file.
    FunctionItem c(fails(5, "ReadFile"), data);
    runWorkItem(c, noFailureYet);
    ASSERT_TRUE(data->failed.load());
    // The mark is set again, so this item is skipped as b was, and its own failure cannot name the
    // file a second time.
    FunctionItem d(fails(206, "CreateFile", kTarget), data);
    runWorkItem(d, noFailureYet);
    EXPECT_TRUE(data->failed.load());
    const std::string text = log.text();
    const size_t named = text.find("SkippedFile: C:\\src\\dir\\a.txt\tAccess is denied");
    // Searching from one past the first hit finds any second SkippedFile line, whatever path or
    // reason it carries.
    EXPECT_NE(named, std::string::npos) << text;
    EXPECT_EQ(text.find("SkippedFile:", named + 1), std::string::npos) << text;

    // During a restore the skip names the target.
    setJob(Job::Restore);
    log.clear();
    // Uses the same, still marked record. Its body would succeed, so the logged skip comes from
    // the mark alone.
    FunctionItem e([] {}, data);
    runWorkItem(e, noFailureYet);
    EXPECT_TRUE(logHas("on E:\\stage\\dir\\a.txt due to an earlier failure"));
}

// Later failures still return Fatal; what they leave out is the log, so the first cause is not
// buried under those that follow it.
TEST_F(WorkItemExecutionTest, OnlyTheFirstFailingWorkerReports)
{
    setJob(Job::Snapshot);
    // Any nonzero value stands for a worker that has already failed; 29 is what a failed WriteFile
    // gives in the table above.
    std::atomic<int32_t> earlierFailure{29};
    for (auto failure : {fails(5, "ReadFile"), fails(112, "WriteFile")}) {
        FunctionItem item(failure, fileData(kSource, kTarget));
        WorkItemResult result = runWorkItem(item, earlierFailure);
        EXPECT_EQ(result.outcome, WorkItemOutcome::Fatal);
    }
    EXPECT_FALSE(logHas("Worker thread failed"));
    EXPECT_FALSE(logHas("Disk full"));
    // Covers the report of the failed item as well, whose lines contain this word.
    EXPECT_FALSE(logHas("WorkItem"));
}

class FailureReportTest : public WorkItemExecutionTest {
protected:
    // Clears the log first, so that afterwards both the returned lines and log.text() hold this
    // one report and nothing else.
    std::vector<std::string> reportLines(const WorkItem& item)
    {
        log.clear();
        logFailedWorkItem(item);
        std::vector<std::string> lines;
        std::istringstream in(log.text());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(FailureReportTest, TheFileRecordAppearsOnlyForItemsWithData)
{
    // The file record and the line naming the item are expected even with the channel set to WARN.
    TalvoroLogger::instance()->setLevel(LogChannel::VELMOR, LogLevel::WARN, true);
    FunctionItem withData(nullptr, fileData(kSource, kTarget));
    reportLines(withData);
    std::string text = log.text();
    EXPECT_NE(text.find("WorkItemData:"), std::string::npos);
    EXPECT_NE(text.find("source: C:\\src\\dir\\a.txt"), std::string::npos);
    EXPECT_NE(text.find("target: E:\\stage\\dir\\a.txt"), std::string::npos);
    // The Files were created but not opened, and existed follows from an open target handle.
    EXPECT_NE(text.find("existed: false"), std::string::npos);
    EXPECT_NE(
        text.find("  WorkItemId " + std::to_string(withData.getId()) + " is a class velmor_testing::FunctionItem"),
        std::string::npos);

    // Without data the report leaves out the whole file record but still names the item and its
    // class.
    DeleteWorkItem withoutData(nullptr);
    reportLines(withoutData);
    text = log.text();
    EXPECT_EQ(text.find("WorkItemData"), std::string::npos);
    EXPECT_NE(text.find("is a class velmor_execution_test::DeleteWorkItem"), std::string::npos);
}

TEST_F(FailureReportTest, AtDebugTheDependenciesAscendOverLinesCutPastEightyCharacters)
{
    FunctionItem item(nullptr);
    std::vector<uint64_t> ids;
    // All but the first of these ids have 12 digits, so with ", " each takes 14 characters: five
    // make 68 and the sixth brings the line to 82. The 30 ids therefore fill five lines of six.
    for (uint64_t i = 0; i < 30; ++i)
        ids.push_back(1000000000000 - i * 7919); // inserted descending, printed ascending
    item.addDependencies(ids);
    std::vector<std::string> lines = reportLines(item);

    std::string joined;
    size_t idLines = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string body = lines[i].substr(lines[i].find("] ") + 2); // after the log line's prefix
        if (body.find("depended on:") != std::string::npos) {
            // rfind with position 0 matches only at the start of the text, so this is a prefix
            // check.
            EXPECT_EQ(body.rfind("  WorkItem " + std::to_string(item.getId()) + " (class ", 0), 0u) << body;
            // The heading carries no ids and must not get into the joined list.
            continue;
        }
        ASSERT_EQ(body.rfind("    ", 0), 0u) << body;
        std::string list = body.substr(4);
        ++idLines;
        // The last line ends because the ids run out, so it may be short and is left out of the
        // length checks.
        bool last = i + 1 == lines.size();
        if (!last) {
            EXPECT_GT(list.size(), 80u) << list;
            // Without its last id the line has to fit in 80 characters, which shows that the cut
            // came at the first id to pass the limit and not later.
            std::string withoutLastId = list.substr(0, list.rfind(", "));
            EXPECT_LE(withoutLastId.size(), 80u) << "cut at the first id past 80 characters: " << list;
        }
        // A line break stands in place of a separator, so ", " is put back between the pieces
        // before comparing.
        joined += (joined.empty() ? "" : ", ") + list;
    }
    // With a single line the checks on the cut would not have run at all.
    EXPECT_GT(idLines, 1u);
    std::string expected;
    // The set supplies the ascending order that the report must show for ids added in descending
    // order.
    for (uint64_t id : std::set<uint64_t>(ids.begin(), ids.end()))
        expected += (expected.empty() ? "" : ", ") + std::to_string(id);
    EXPECT_EQ(joined, expected);
}

} // namespace velmor_execution_test
