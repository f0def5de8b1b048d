/*
 * Fixes the rules by which an ExecutionResult keeps its status, error code, texts and figures
 * together. Setting a code also sets the status, while setting a status leaves the code alone.
 * Error texts are joined as sentences and repeats are dropped, whereas warnings are simply strung
 * together. The tests work on local values; the one on repeated texts also takes over the session
 * log's sink for a while.
 */
#include "hostagents/zurozira/session/execution_result.h"

#include "hostagents/zurozira/session/session_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Captures the job-status lines written while it lives.
class JobStatusCapture {
public:
    JobStatusCapture()
    {
        setSessionLogSink([this](int level, const std::string& text) { lines.emplace_back(level, text); });
    }
    // The sink holds a pointer to this object and must be gone before the lines are. It is set to
    // null and not to an earlier sink, so two captures cannot be nested.
    ~JobStatusCapture() { setSessionLogSink(nullptr); }

    std::vector<std::pair<int, std::string>> lines;
};

TEST(ExecutionResultTest, DefaultIsUnsetAndEmpty)
{
    ExecutionResult r;
    EXPECT_TRUE(r.isUnset());
    EXPECT_FALSE(r.isSuccess());
    EXPECT_FALSE(r.isFailed());
    EXPECT_EQ(r.getStatus(), 0);
    EXPECT_EQ(r.getErrorCode(), 0);
    EXPECT_EQ(r.getProgress(), 0);
    EXPECT_EQ(r.getBytesCopied(), 0u);
    EXPECT_EQ(r.getDuration(), 0.0);
    EXPECT_EQ(r.getMessage(), "");
    EXPECT_EQ(r.getWarning(), "");
}

TEST(ExecutionResultTest, ConstructedWithStatusAndCode)
{
    ExecutionResult r(ExecutionResult::kStatusFailed, 5042);
    EXPECT_TRUE(r.isFailed());
    EXPECT_EQ(r.getErrorCode(), 5042);
    EXPECT_EQ(r.getProgress(), 0);
    EXPECT_EQ(r.getMessage(), "");
    // The constructor takes the status as given, even against the code.
    ExecutionResult odd(ExecutionResult::kStatusSuccess, 5);
    EXPECT_TRUE(odd.isSuccess());
}

TEST(ExecutionResultTest, StatusFollowsTheCode)
{
    struct Case {
        int32_t initialStatus;
        int32_t code;
        int32_t status;
    };
    // Code 0 gives status -1, success, and another code gives 1, failed, even a negative one. The
    // status before does not matter: the fourth row starts as failed with code 42, sets code 0 and
    // ends at -1.
    const Case cases[] = {
        {0, 0, -1},  {0, 5000, 1}, {0, -1, 1},   {1, 0, -1}, // a failed result made successful
        {-1, 87, 1}, {-1, 0, -1},  {1, 1095, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.initialStatus << " code " << c.code);
        ExecutionResult r(c.initialStatus, 42);
        r.setErrorCode(c.code);
        EXPECT_EQ(r.getErrorCode(), c.code);
        EXPECT_EQ(r.getStatus(), c.status);
    }
}

TEST(ExecutionResultTest, SetStatusLeavesTheCode)
{
    ExecutionResult r;
    r.setErrorCode(5011);
    // Only the status goes back to unset. The old code stays readable, so a code other than 0 does
    // not by itself prove a failure.
    r.setStatus(ExecutionResult::kStatusUnset);
    EXPECT_TRUE(r.isUnset());
    EXPECT_EQ(r.getErrorCode(), 5011);
}

TEST(ExecutionResultTest, AddErrorMsgJoinsTexts)
{
    struct Case {
        const char* message;
        const char* text;
        const char* expected;
    };
    // A full stop and a blank go between the texts, or just the blank if the message already ends
    // in a full stop. A text found anywhere in the message is not added again. So "first" and
    // "second" give "first. second", while "volume" is dropped because "volume lost" already
    // contains it.
    const Case cases[] = {
        {"", "first", "first"},
        {"first", "second", "first. second"},
        {"first.", "second", "first. second"},   // one blank only after a full stop
        {"first. ", "second", "first.  second"}, // no second full stop, the blank still added
        {"first!", "second", "first!. second"},
        {"first", "", "first"}, // empty text changes nothing
        {"", "", ""},
        {"disk failed. volume lost", "disk failed", "disk failed. volume lost"}, // repeated
        {"disk failed. volume lost", "volume", "disk failed. volume lost"},      // any piece of the message
        {"disk failed", "Disk failed", "disk failed. Disk failed"},              // the search is exact
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.message + "' + '" + c.text + "'");
        ExecutionResult r;
        // Puts the starting text in as it is, with no joining, so the call below is the only one
        // that applies the rules.
        r.setMessage(c.message);
        r.addErrorMsg(c.text);
        EXPECT_EQ(r.getMessage(), c.expected);
    }
}

TEST(ExecutionResultTest, RepeatedTextIsSkippedWithOneJobStatusLine)
{
    JobStatusCapture capture;
    ExecutionResult r;
    r.addErrorMsg("Snapshot failed.");
    r.addErrorMsg("Mount failed");
    EXPECT_TRUE(capture.lines.empty());
    r.addErrorMsg("Snapshot failed.");
    EXPECT_EQ(r.getMessage(), "Snapshot failed. Mount failed");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].first, 9);
    // The two full stops at the end are right: one belongs to the skipped text and one to the log
    // line.
    EXPECT_EQ(capture.lines[0].second,
              "ExecutionResult::addErrorMsg: Skipping repeated error message Snapshot failed..");
}

TEST(ExecutionResultTest, MessageIsEditableInPlace)
{
    ExecutionResult r;
    // The getter returns a reference, so an edit through it goes around the joining and the check
    // for repeats.
    r.getMessage() += "abc";
    r.getWarning() += "w";
    EXPECT_EQ(r.getMessage(), "abc");
    EXPECT_EQ(r.getWarning(), "w");
}

TEST(ExecutionResultTest, WarningsAreConcatenatedAsGiven)
{
    ExecutionResult r;
    r.addWarning("one.");
    r.addWarning("two");
    r.addWarning("two");
    // No separator is added and the second "two" is kept, unlike in the error message.
    EXPECT_EQ(r.getWarning(), "one.twotwo");
    r.setWarning("reset");
    EXPECT_EQ(r.getWarning(), "reset");
    EXPECT_EQ(r.getMessage(), ""); // warnings never touch the message
}

TEST(ExecutionResultTest, VmSnapshotFailureCodesWhateverTheStoredCode)
{
    ExecutionResult r;
    r.setErrorCode(1095);
    // The two codes that count are neighbours, so the values on either side test both borders. The
    // stored 1095 must have no effect: asking about 0 still gives false.
    const std::pair<int32_t, bool> cases[] = {{1095, true}, {1096, true},  {1094, false}, {1097, false},
                                              {0, false},   {5000, false}, {-1095, false}};
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(r.isVmSnapshotFailureCode(code), expected) << code;
}

TEST(ExecutionResultTest, CopyAndAssignmentCarryAllFields)
{
    ExecutionResult a;
    a.setErrorCode(5017);
    a.setProgress(64);
    // A count above 32 bits, so a copy that narrowed it would show up below.
    a.setDataCopied(1ull << 40, 12.5);
    a.addErrorMsg("socket closed");
    a.addWarning("slow link");

    const ExecutionResult copy(a);
    ExecutionResult assigned;
    assigned = a;
    ExecutionResult copied;
    copied.copyFrom(a);
    // The copy constructor, the assignment and copyFrom go through the same checks, so a field
    // left out by one of them is found.
    const ExecutionResult* results[] = {&copy, &assigned, &copied};
    for (const ExecutionResult* r : results) {
        EXPECT_TRUE(r->isFailed());
        EXPECT_EQ(r->getErrorCode(), 5017);
        EXPECT_EQ(r->getProgress(), 64);
        EXPECT_EQ(r->getBytesCopied(), 1ull << 40);
        EXPECT_EQ(r->getDuration(), 12.5);
        EXPECT_EQ(r->getMessage(), "socket closed");
        EXPECT_EQ(r->getWarning(), "slow link");
    }
    // Copies are independent.
    assigned.addErrorMsg("more");
    EXPECT_EQ(a.getMessage(), "socket closed");
    // Self-assignment must keep the texts and not clear them before they are copied.
    a = a;
    EXPECT_EQ(a.getMessage(), "socket closed");
}

} // namespace
