/*
 * Drives the requestor through connecting, fetching, querying, calling methods and following their
 * jobs against a scripted repository, and checks results, log lines and pauses. Tests that need a
 * connection take it from connected(), because operations before connect() just answer empty.
 * runJob() bundles the path of the job tests: write the script, connect, fetch the machine, empty
 * the log and call the method. A fake clock records the sleeps, so retry and polling waits are
 * compared as lists of durations instead of being waited for.
 */
#include "hostagents/zurozira/common/wmi_requestor.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/wmi_method_handlers.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/job_hooks.h"

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;
using platform::testing::FakeClock;
using platform::testing::WmiRepositoryFixture;

namespace {

const char* const kNs = "root\\virtualization\\v2";
// Both paths are relative and name the objects that writeJobFixture() provides. The log lines and
// built statements below repeat them literally, so a change here means changing those texts too.
const char* const kJobPath = "CIM_ConcreteJob.InstanceID=\"job-1\"";
const char* const kVmPath = "Msvm_ComputerSystem.Name=\"vm1\"";

// The search moves on by one character after a hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class WmiRequestorTest : public ::testing::Test {
protected:
    WmiRequestorTest()
    {
        fixture_.emplace("wmi-req");
        fixture_->addNamespace(kNs);
        log_.emplace();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
    }
    ~WmiRequestorTest() override
    {
        // The destructor body runs before the members are destroyed, so faults, log and repository
        // go in this order while clock_ is still in place.
        platform::clearFaults();
        log_.reset();
        fixture_.reset();
    }

    std::unique_ptr<WmiRequestor> connected()
    {
        auto requestor = std::make_unique<WmiRequestor>(kNs, "", "");
        // The function returns a value, so it cannot use a fatal assertion. After a failed connect
        // the caller still gets a requestor, whose operations then answer empty.
        EXPECT_TRUE(requestor->connect()) << std::hex << requestor->getLastError();
        return requestor;
    }

    // Calls RequestStateChange on vm1, whose job runs as `jobLines` script it.
    WmiMethodResult runJob(const std::string& jobLines, uint32_t flags, int64_t waitLimitMs = 0)
    {
        fixture_->writeJobFixture(kNs, jobLines);
        auto requestor = connected();
        // A limit of 0 means the requestor keeps the limit it was built with.
        if (waitLimitMs > 0)
            requestor->setJobWaitLimitMs(waitLimitMs);
        auto vm = requestor->getInstance(kVmPath, 0);
        EXPECT_TRUE(vm);
        std::shared_ptr<WmiInstance> out;
        // Drops the lines from connecting and fetching, so the tests count only what the method
        // call and its job write.
        log_->clear();
        return requestor->invokeMethod(vm, "RequestStateChange", nullptr, out, flags);
    }

    // With n = 0 the list is empty, so "no pause at all" is checked by the same comparison.
    std::vector<std::chrono::milliseconds> pauses(std::chrono::milliseconds each, size_t n)
    {
        return std::vector<std::chrono::milliseconds>(n, each);
    }

    // Optional, so that a test can replace the repository in the middle, as the progress test does
    // to start its job script again.
    std::optional<WmiRepositoryFixture> fixture_;
    std::optional<core_testing::LogCapture> log_;
    FakeClock clock_;
};

TEST_F(WmiRequestorTest, AMissingNamespaceFailsQuietly)
{
    WmiRequestor requestor("root\\nothing", "", "");
    EXPECT_FALSE(requestor.connect());
    // The result is a signed type and negative for failures, hence the cast before comparing with
    // the hexadecimal value. The error is kept for the caller although nothing is logged, unlike
    // the connect failures in the next test.
    EXPECT_EQ(static_cast<uint32_t>(requestor.getLastError()), 0x8004100Eu);
    EXPECT_EQ(requestor.getLastErrorText(), "WBEM_E_INVALID_NAMESPACE");
    EXPECT_EQ(log_->text(), "");
}

TEST_F(WmiRequestorTest, ConnectFailuresAreLoggedWithTheirResult)
{
    // The first case needs no fault: WMI refuses a user name for a connection to the local
    // machine. The others make one step of connecting fail each, and the expected line tells which
    // step it was.
    struct Case {
        const char* fault;
        const char* user;
        const char* line;
    } cases[] = {
        {nullptr, "admin", "Failed to connect to namespace root\\virtualization\\v2: WBEM_E_LOCAL_CREDENTIALS"},
        {"ConnectServer", "", "Failed to connect to namespace root\\virtualization\\v2: WBEM_E_ACCESS_DENIED"},
        {"CoCreateInstance(WbemLocator)", "", "CoCreateInstance failed: "},
        {"CoSetProxyBlanket", "", "CoSetProxyBlanket failed: "},
    };
    for (const auto& c : cases) {
        // Only one step may fail per round, or an earlier step would hide the one under test.
        platform::clearFaults();
        if (c.fault)
            platform::setFault(c.fault, 0x80041003);
        log_->clear();
        WmiRequestor requestor(kNs, c.user, "secret-pw");
        EXPECT_FALSE(requestor.connect()) << c.line;
        std::string text = log_->text();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // The password is passed in every round and must not show up in any of the failure lines.
        EXPECT_EQ(text.find("secret-pw"), std::string::npos);
        // Matters most for the last case, where the server had already answered before the proxy
        // step failed: such a connection must not be usable.
        EXPECT_FALSE(requestor.execQuery("SELECT * FROM CIM_ConcreteJob")); // still not connected
    }
}

TEST_F(WmiRequestorTest, ConnectingNeedsComOnTheCallingThread)
{
    // COM is initialised per thread, so undoing it here makes the requestor's first COM call fail.
    platform::coUninitialize(); // the fixture's initialisation
    WmiRequestor requestor(kNs, "", "");
    EXPECT_FALSE(requestor.connect());
    // Put back before anything else, so that the fixture's own teardown finds the initialisation
    // it made. The requestor has stored its error, so it can still be read afterwards.
    platform::coInitializeEx(platform::COINIT_MULTITHREADED);
    EXPECT_EQ(requestor.getLastError(), platform::CO_E_NOTINITIALIZED);
    EXPECT_NE(log_->text().find("CoCreateInstance failed: "), std::string::npos) << log_->text();
}

TEST_F(WmiRequestorTest, EveryOperationBeforeConnectAnswersEmptyAtOnce)
{
    // Two of the operations are given 5 retries, yet no pause may be recorded: the missing
    // connection is found before the retry loop starts. Each round also checks the error code
    // E_INVALIDARG (0x80070057).
    WmiRequestor requestor(kNs, "", "");
    const std::function<bool()> operations[] = {
        [&] { return requestor.enumerateClasses("") != nullptr; },
        [&] { return requestor.enumerateInstances("CIM_ConcreteJob", 5) != nullptr; },
        [&] { return requestor.getFirstInstance("CIM_ConcreteJob") != nullptr; },
        [&] { return requestor.getInstance(kJobPath, 5) != nullptr; },
        [&] { return requestor.execQuery("SELECT * FROM CIM_ConcreteJob") != nullptr; },
        [&] { return requestor.queryFirstInstance("SELECT * FROM CIM_ConcreteJob") != nullptr; },
        [&] { return requestor.execNotificationQuery("SELECT * FROM __InstanceCreationEvent") != nullptr; },
        [&] { return requestor.associatorsOf(kVmPath, "CIM_ConcreteJob") != nullptr; },
        [&] { return requestor.referencesOf(kVmPath, "", "", "") != nullptr; },
    };
    for (const auto& operation : operations) {
        EXPECT_FALSE(operation());
        EXPECT_EQ(static_cast<uint32_t>(requestor.getLastError()), 0x80070057u);
    }
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_EQ(log_->text(), "");
}

TEST_F(WmiRequestorTest, FailedFetchesAreRetriedWithThreeSecondPauses)
{
    auto requestor = connected();
    EXPECT_FALSE(requestor->enumerateClasses("NoSuchClass"));
    std::string text = log_->text();
    // enumerateClasses takes no retry count here and makes six attempts, numbered 0 to 5.
    for (int i = 0; i <= 5; ++i)
        EXPECT_NE(
            text.find("enumerateClasses for NoSuchClass failed: WBEM_E_INVALID_CLASS, retry " + std::to_string(i)),
            std::string::npos)
            << text;
    EXPECT_EQ(count(text, "enumerateClasses for"), 6u);
    // Six attempts give six pauses, so the last failure is also followed by a pause: 18 seconds
    // pass before the caller gets its empty answer.
    EXPECT_EQ(clock_.sleeps(), pauses(3000ms, 6));

    struct Case {
        int retries;
        size_t attempts;
        size_t pauses;
    };
    // The same pattern with a count given by the caller: retries = 0 still means one attempt and
    // one pause, and 5 means six of each.
    for (const Case& c : {Case{0, 1, 1}, Case{5, 6, 6}}) {
        log_->clear();
        // A clock of its own gives each round an empty list of sleeps; clock_ already holds those
        // from above.
        FakeClock clock;
        EXPECT_FALSE(requestor->enumerateInstances("NoSuchClass", c.retries));
        EXPECT_EQ(count(log_->text(), "enumerateInstances for class NoSuchClass failed"), c.attempts);
        EXPECT_EQ(clock.sleeps(), pauses(3000ms, c.pauses));
    }
    // getInstance pauses only between attempts: 2 retries give 3 attempts and 2 pauses, 0 gives
    // one attempt without a pause. With -1 the loop does not run at all, so the answer is empty
    // and nothing is logged.
    for (const Case& c : {Case{2, 3, 2}, Case{0, 1, 0}, Case{-1, 0, 0}}) {
        log_->clear();
        FakeClock clock;
        EXPECT_FALSE(requestor->getInstance("CIM_ConcreteJob.InstanceID=\"none\"", c.retries));
        std::string lines = log_->text();
        EXPECT_EQ(count(lines, "GetInstance for root\\virtualization\\v2\\CIM_ConcreteJob.InstanceID=\"none\" failed: "
                               "WBEM_E_INVALID_CLASS, attempt "),
                  c.attempts)
            << lines;
        EXPECT_EQ(clock.sleeps(), pauses(3000ms, c.pauses));
    }
}

TEST_F(WmiRequestorTest, AssociationQueriesNameOnlyTheClausesGiven)
{
    fixture_->writeJobFixture(kNs, "JobState = 7\n");
    auto requestor = connected();
    // A refused query becomes a visible word, so a null enumerator shows up as a text mismatch
    // rather than a crash.
    auto text = [](const std::shared_ptr<WmiEnumerator>& e) { return e ? e->queryText() : std::string("<refused>"); };
    // In the two-argument form the second value is the result class, whereas in the long form
    // below it is the association class.
    EXPECT_EQ(text(requestor->associatorsOf(kVmPath, "CIM_ConcreteJob")),
              "ASSOCIATORS OF {Msvm_ComputerSystem.Name=\"vm1\"} WHERE ResultClass = CIM_ConcreteJob");
    // With all clauses empty the WHERE has to go as well, since a WHERE with nothing after it is
    // no valid statement.
    EXPECT_EQ(text(requestor->associatorsOf(kVmPath, "", "", "", "", "", "")),
              "ASSOCIATORS OF {Msvm_ComputerSystem.Name=\"vm1\"}");
    // Six different letters show which argument lands in which clause, so two swapped arguments
    // would be noticed.
    EXPECT_EQ(text(requestor->associatorsOf(kVmPath, "A", "B", "C", "D", "E", "F")),
              "ASSOCIATORS OF {Msvm_ComputerSystem.Name=\"vm1\"} WHERE AssocClass = A RequiredAssocQualifier = B "
              "RequiredQualifier = C ResultClass = D ResultRole = E Role = F");
    EXPECT_EQ(text(requestor->referencesOf(kVmPath, "", "", "")), "REFERENCES OF {Msvm_ComputerSystem.Name=\"vm1\"}");
    // The empty argument in the middle leaves no trace, not even a second blank between its
    // neighbours.
    EXPECT_EQ(text(requestor->referencesOf(kVmPath, "Q", "", "Role1")),
              "REFERENCES OF {Msvm_ComputerSystem.Name=\"vm1\"} WHERE RequiredQualifier = Q Role = Role1");
    auto vm = requestor->getInstance(kVmPath, 0);
    ASSERT_TRUE(vm);
    // Given an object instead of a path, the query uses the object's relative path and so has the
    // same text as above.
    EXPECT_EQ(text(requestor->associatorsOf(vm, "X")),
              "ASSOCIATORS OF {Msvm_ComputerSystem.Name=\"vm1\"} WHERE ResultClass = X");
}

TEST_F(WmiRequestorTest, PathsAndClauseValuesThatWouldChangeTheStatementAreRefused)
{
    fixture_->writeJobFixture(kNs, "JobState = 7\n");
    auto requestor = connected();
    // ExecQuery would fail with this; a refused statement never gets that far.
    platform::setFault("ExecQuery", 0x80041003);
    // The statement is built by joining texts. A path could close the brace early and add a clause
    // of its own, and a blank, tab, quote or equals sign in a class name could do the same behind
    // the WHERE.
    struct Case {
        const char* path;
        const char* resultClass;
    } refused[] = {
        {"Msvm_ComputerSystem.Name=\"vm1\"} WHERE ResultClass = Other", ""},
        {"Msvm_ComputerSystem.Name=\"vm1", ""}, // an open quote would swallow the closing brace
        {"Msvm_ComputerSystem.Name=\"vm1\"", "X Role = Y"},
        {"Msvm_ComputerSystem.Name=\"vm1\"", "X'"},
        {"Msvm_ComputerSystem.Name=\"vm1\"", "Role=Y"},
        {"Msvm_ComputerSystem.Name=\"vm1\"", "X\tY"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(requestor->associatorsOf(c.path, c.resultClass)) << c.path << " / " << c.resultClass;
        // E_INVALIDARG comes from the check before the query. The armed fault would give
        // 0x80041003, so the code tells a refused statement from one that was run.
        EXPECT_EQ(requestor->getLastError(), platform::E_INVALIDARG) << c.path << " / " << c.resultClass;
        EXPECT_FALSE(requestor->referencesOf(c.path, "", c.resultClass, "")) << c.path;
        EXPECT_EQ(requestor->getLastError(), platform::E_INVALIDARG) << c.path;
    }
    // A brace inside a quoted key value is part of the path (volume names have them) and is run.
    EXPECT_FALSE(requestor->associatorsOf("Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{1}\\\\\"", ""));
    // The fault's own code proves that the statement was accepted and reached ExecQuery.
    EXPECT_EQ(static_cast<uint32_t>(requestor->getLastError()), 0x80041003u);
}

TEST_F(WmiRequestorTest, AJobIsFollowedToItsEndWithProgressLines)
{
    // The first line is the state the job starts in, and each poll line scripts one later look at
    // it. State 4 keeps the wait going and state 7 ends it with code 0.
    const std::string script = "JobState = 4\n"
                               "poll JobState=4 PercentComplete=10\n"
                               "poll JobState=4 PercentComplete=10\n"
                               "poll JobState=4 PercentComplete=55\n"
                               "poll JobState=7 PercentComplete=100\n";
    // Bit 1 of the flags turns the progress lines on. The outcome and the pauses must be the same
    // without it.
    for (uint32_t flags : {1u, 0u}) {
        fixture_.emplace("wmi-req"); // fresh poll counts
        fixture_->addNamespace(kNs);
        FakeClock clock;
        WmiMethodResult result = runJob(script, flags);
        EXPECT_EQ(result.code, 0);
        // The job reports no completion status, so this stays at the failure value although the
        // code is 0. Success is to be read from the code.
        EXPECT_EQ(result.status, 0x80004005u);
        std::string text = log_->text();
        // Four polls give only two lines: the second 10 is not repeated, and the 100 that arrives
        // together with the end state is not printed.
        EXPECT_EQ(count(text, "%"), flags ? 2u : 0u) << text;
        if (flags) {
            size_t ten = text.find("   Turning on vm1 10%");
            size_t fiftyFive = text.find("   Turning on vm1 55%");
            EXPECT_NE(ten, std::string::npos) << text;
            EXPECT_NE(fiftyFive, std::string::npos) << text;
            EXPECT_LT(ten, fiftyFive);
        }
        // Pauses lie between polls, so four polls need three, and none follows the one that sees
        // the end.
        EXPECT_EQ(clock.sleeps(), pauses(500ms, 3));
    }
}

TEST_F(WmiRequestorTest, AFailedJobGivesItsCodeStatusAndCleanedTexts)
{
    // State 10 ends the wait as a failure. ErrorCode becomes the result's code and
    // JobCompletionStatusCode its status.
    WmiMethodResult result = runJob("JobState = 4\n"
                                    "poll JobState=10 ErrorCode=32779 JobCompletionStatusCode=0x80041001 "
                                    "ErrorDescription=\"first\\n\\nsecond\\n\\n\\nthird\" "
                                    "ErrorSummaryDescription=\"summary\"\n",
                                    2);
    EXPECT_EQ(result.code, 32779);
    EXPECT_EQ(result.status, 0x80041001u); // a status with its high bit set survives the uint32 read
    // Each pair of line breaks shrinks to one in a single pass, without looking at the result
    // again: two become one, but three become two, so one blank line is left before "third".
    EXPECT_EQ(result.errorDescription, "first\nsecond\n\nthird");
    EXPECT_EQ(result.errorSummary, "summary");
    std::string text = log_->text();
    size_t failed = text.find("Method RequestStateChange did not complete successfully: 32779");
    size_t summary = text.find("WMI Error Summary Description:");
    size_t description = text.find("WMI Error Description:");
    // Fatal, because a text that was not found has the largest possible position and would make
    // the order checks below meaningless.
    ASSERT_NE(failed, std::string::npos) << text;
    ASSERT_NE(summary, std::string::npos) << text;
    ASSERT_NE(description, std::string::npos) << text;
    EXPECT_LT(failed, summary);
    EXPECT_LT(summary, description);
}

TEST_F(WmiRequestorTest, AJobThatDisappearsEndsTheWait)
{
    // After one normal poll the script removes the job. The wait must end there with code -1
    // instead of polling until its limit. Flags are 0, so this line is written even without
    // progress output.
    WmiMethodResult result = runJob("JobState = 4\npoll JobState=4\npoll gone\n", 0);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.status, 0x80004005u);
    EXPECT_NE(log_->text().find("Unable to find a job instance for CIM_ConcreteJob.InstanceID=\"job-1\": "
                                "WBEM_E_NOT_FOUND"),
              std::string::npos)
        << log_->text();
}

TEST_F(WmiRequestorTest, TheJobWaitEndsAtItsLimitOrWhenTheSessionIsCancelled)
{
    // The script has no poll lines, so the job stays in state 4 and only the limit can end the
    // wait.
    WmiMethodResult result = runJob("JobState = 4\n", 0, 10000);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.status, 0x80004005u);
    EXPECT_NE(log_->text().find("Stopped waiting for job CIM_ConcreteJob.InstanceID=\"job-1\" of method "
                                "RequestStateChange: still running after 10 seconds"),
              std::string::npos)
        << log_->text();
    // 10000 ms in steps of 500 ms make 20 pauses.
    EXPECT_EQ(clock_.sleeps(), pauses(500ms, 20));

    // The session layer answers this for the session of the thread; here the job is simply cancelled.
    job_hooks::setCancelCheck([] { return true; });
    FakeClock clock;
    result = runJob("JobState = 4\n", 0);
    // The check is installed globally, so it is removed right after the call; otherwise later job
    // waits would be cancelled too.
    job_hooks::setCancelCheck(nullptr);
    EXPECT_EQ(result.code, -1);
    EXPECT_NE(log_->text().find("RequestStateChange: the session was cancelled"), std::string::npos) << log_->text();
    // No pause is recorded, so cancellation is looked at before the first sleep and not only after
    // it.
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(WmiRequestorTest, MethodFailuresGiveCodeAndStatus)
{
    fixture_->writeJobFixture(kNs, "JobState = 7\n");
    fixture_->writeClass(kNs, "Msvm_Other",
                         "class Msvm_Other\n"
                         "property Name string key\n"
                         "method Refuse\nout ReturnValue uint32\nanswer ReturnValue=32775\n");
    auto requestor = connected();
    std::shared_ptr<WmiInstance> out;

    // Called with a class name, the method needs an instance to run on. The class exists at this
    // point but has none, which ends the call with code -1 before anything is executed.
    WmiMethodResult r = requestor->invokeMethod("Msvm_Other", "Refuse", nullptr, out, 2);
    EXPECT_EQ(r.code, -1);
    EXPECT_NE(log_->text().find("WmiRequestor: Unable to find an instance of Msvm_Other to call function Refuse"),
              std::string::npos);

    // Writes the class again, now with an instance. The requestor that is already connected has to
    // find it without a new connection.
    fixture_->writeClass(kNs, "Msvm_Other",
                         "class Msvm_Other\n"
                         "property Name string key\n"
                         "method Refuse\nout ReturnValue uint32\nanswer ReturnValue=32775\n"
                         "instance\nName = \"o\"\n");
    r = requestor->invokeMethod("Msvm_Other", "Refuse", nullptr, out, 2);
    // A nonzero ReturnValue is passed on as the code, and the status stays at the general failure
    // value because no job took part.
    EXPECT_EQ(r.code, 32775);
    EXPECT_EQ(r.status, 0x80004005u);
    EXPECT_NE(log_->text().find("Method Refuse failed with a return value of 32775"), std::string::npos);

    platform::setFault("ExecMethod", 0x80041003);
    log_->clear();
    r = requestor->invokeMethod("Msvm_ComputerSystem", "RequestStateChange", nullptr, out, 0);
    // Here the call itself failed, so there is no return value: the code is -1 and the status
    // carries the system's result.
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.status, 0x80041003u);
    EXPECT_NE(log_->text().find("WmiRequestor: Could not execute method Msvm_ComputerSystem.RequestStateChange: "
                                "WBEM_E_ACCESS_DENIED"),
              std::string::npos)
        << log_->text();
}

TEST_F(WmiRequestorTest, InputParametersComeFromTheMethodSignature)
{
    fixture_->writeJobFixture(kNs, "JobState = 7\n");
    fixture_->writeClass(kNs, "Msvm_Other",
                         "class Msvm_Other\nproperty Name string key\n"
                         "method NoInput\nout ReturnValue uint32\n");
    auto requestor = connected();
    std::string seen;
    // The handler takes the place of the scripted answer and notes the parameter that arrives,
    // which shows that the input object really travels with the call. Returning 0 as ReturnValue
    // makes the method succeed without a job.
    platform::registerWmiMethodHandler(L"Msvm_ComputerSystem", L"RequestStateChange",
                                       [&](platform::WmiMethodCall& call) {
                                           platform::Variant v;
                                           call.in->get(L"RequestedState", &v, nullptr);
                                           seen = std::to_string(v.lVal);
                                           // The variant used for reading is filled again in full,
                                           // type and value, before it goes out as the return
                                           // value.
                                           v.vt = platform::VT_I4;
                                           v.lVal = 0;
                                           return call.out->put(L"ReturnValue", &v, 0);
                                       });
    auto in = requestor->getMethodInParameters("Msvm_ComputerSystem", "RequestStateChange");
    ASSERT_TRUE(in);
    platform::Variant state;
    state.vt = platform::VT_I4;
    state.lVal = 2;
    EXPECT_EQ(in->put("RequestedState", state), 0);
    std::shared_ptr<WmiInstance> out;
    WmiMethodResult r = requestor->invokeMethod("Msvm_ComputerSystem", "RequestStateChange", in, out, 0);
    // The handler holds a reference to the local variable seen, so it must be gone before this
    // test returns.
    platform::registerWmiMethodHandler(L"Msvm_ComputerSystem", L"RequestStateChange", nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(seen, "2");

    struct Case {
        const char* className;
        const char* method;
        // Each case gets one step further than the one before: the class is missing, the class has
        // no such method, and the method exists but declares no input.
        const char* line;
    } failures[] = {
        {"Msvm_None", "X", "Unable to find an object named Msvm_None: WBEM_E_INVALID_CLASS"},
        {"Msvm_Other", "Missing", "Unable to find a method named Msvm_Other.Missing: WBEM_E_NOT_FOUND"},
        {"Msvm_Other", "NoInput", "Unable to get input parameter definitions of Msvm_Other.NoInput"},
    };
    for (const auto& c : failures) {
        log_->clear();
        EXPECT_FALSE(requestor->getMethodInParameters(c.className, c.method));
        EXPECT_NE(log_->text().find(c.line), std::string::npos) << log_->text();
    }
}

TEST_F(WmiRequestorTest, EnumeratorsHandOutEachObjectOnceAndLogUnusualFailures)
{
    fixture_->writeJobFixture(kNs, "JobState = 7\n");
    auto requestor = connected();
    auto first = requestor->queryFirstInstance("SELECT * FROM CIM_ConcreteJob WHERE JobState = 7");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getStringProperty("InstanceID"), "job-1");
    // A query without a match also answers null; finding nothing is an ordinary outcome here.
    EXPECT_FALSE(requestor->queryFirstInstance("SELECT * FROM CIM_ConcreteJob WHERE JobState = 4"));

    auto jobs = requestor->enumerateInstances("CIM_ConcreteJob", 0);
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->lastResult(), platform::E_FAIL); // nothing asked yet
    // A timeout of -1 means waiting without a limit in WMI.
    EXPECT_TRUE(jobs->next(-1));
    EXPECT_FALSE(jobs->next(-1));
    EXPECT_FALSE(jobs->next(-1)); // the end stays the end
    // This code marks the regular end, so after a null a caller can tell "no more objects" from a
    // failure.
    EXPECT_EQ(jobs->lastResult(), platform::WBEM_S_FALSE);

    // Only the first code is written to the log. The other three are handed to the caller through
    // lastResult() alone, so a caller that cares must ask for it.
    struct Case {
        uint32_t code;
        bool logged;
    } cases[] = {{0x80041001, true}, {0x800706D9, false}, {0x80041010, false}, {0x8004100C, false}};
    for (const auto& c : cases) {
        // A new enumerator per round, because one that has ended stays ended and would not show
        // the next fault.
        auto e = requestor->enumerateInstances("CIM_ConcreteJob", 0);
        ASSERT_TRUE(e);
        platform::clearFaults();
        platform::setFault("Next", c.code);
        log_->clear();
        EXPECT_FALSE(e->next(-1));
        EXPECT_EQ(static_cast<uint32_t>(e->lastResult()), c.code);
        bool logged = log_->text().find("Failed to retrieve next object from enumerator 'CIM_ConcreteJob': ") !=
                      std::string::npos;
        EXPECT_EQ(logged, c.logged) << std::hex << c.code << log_->text();
    }
}

TEST_F(WmiRequestorTest, EventQueriesWaitForEventsAndReportRefusals)
{
    fixture_->writeJobFixture(kNs, "JobState = 7\n");
    auto requestor = connected();
    auto events = requestor->execNotificationQuery("SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE "
                                                   "TargetInstance ISA 'Msvm_ComputerSystem'");
    ASSERT_TRUE(events);
    // A timeout of 0 asks without waiting. The answer is a timeout and not the end of the
    // enumeration, so the caller may go on asking for events.
    EXPECT_FALSE(events->next(0));
    EXPECT_EQ(events->lastResult(), platform::WBEM_S_TIMEDOUT);

    // The class holds ordinary objects and not events, so the query is refused at once and the log
    // line names both the query and the reason.
    EXPECT_FALSE(requestor->execNotificationQuery("SELECT * FROM Msvm_ComputerSystem"));
    EXPECT_NE(log_->text().find("ExecNotificationQuery(SELECT * FROM Msvm_ComputerSystem) failed: "
                                "WBEM_E_NOT_EVENT_CLASS"),
              std::string::npos)
        << log_->text();
}

} // namespace
