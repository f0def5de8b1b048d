/*
 * Drives a VSS requestor against writers, volumes and call failures described by files in a
 * temporary platform root, and checks which writers it keeps, which failures it returns and what
 * it logs. The fixture lays out volumes and writers first; a test then calls queryWriterMetadata
 * alone, or takes the single steps from initializeContext to checkSelectedWriterStatus itself.
 * Injected faults, log level, configuration directory, status sink and requestor factory live
 * outside the test objects, so they are put back after use. The tests without the fixture cover
 * COM initialisation per thread, error texts, name helpers, the snapshot device lookup and the
 * factory.
 */
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/vss/unavailable_vss_requestor.h"
#include "hostagents/platform/atomic_file.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <typeinfo>

namespace {

// Used both as the id of 05-dep and as the dependency target of 10-sql. The two must stay equal,
// or the dependency of SqlServerWriter no longer resolves and the gathering tests lose "Dep
// Writer".
constexpr char kDepWriterId[] = "{d0d0d0d0-0000-0000-0000-0000000000d0}";

// The host's writers, in enumeration order. The writer that SQL Server's database depends on comes first, so it is
// passed over until the dependency is seen.
const std::pair<const char*, std::string> kHostWriters[] = {
    {"05-dep", std::string("name=Dep Writer\nid=") + kDepWriterId +
                   "\ninstance={00000000-0000-0000-0000-0000000000d1}\ncomponent=xc\nfile=E:\\x\\|x.dat|false\n"},
    {"10-sql", "name=SqlServerWriter\nid={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\n"
               "instance={00000000-0000-0000-0000-0000000000a1}\nstatus.identify=7 0x800423F4\n"
               "component=db\nselectable=true\nfile=C:\\db\\|db.mdf|false\n"
               "dependency=" +
                   std::string(kDepWriterId) + "||xc\n"},
    {"20-sql-again", "name=SqlServerWriter\nid={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\n"
                     "instance={00000000-0000-0000-0000-0000000000a2}\ncomponent=other\n"},
    {"30-system", "name=System Writer\nusage=system\ninstance={00000000-0000-0000-0000-000000000051}\n"
                  "component=System Files\n"},
    {"40-oracle", "name=oracle vss writer - ORCL\ncomponent=db\n"},
    {"50-center", "name=MICROSOFT SYSTEM CENTER 2012\ncomponent=db\n"},
    {"60-remote", "name=Remote Writer\ninstance={00000000-0000-0000-0000-000000000061}\n"
                  "component=remote\ndependency={e0e0e0e0-0000-0000-0000-0000000000e0}|\\\\srv\\x|y\n"
                  "component=local\n"},
};

// The agent's requestor with the fields that the restore road fills, for the tests.
class TestRequestor : public UnavailableVssRequestor {
public:
    using VssRequestor::isRestore;
    using VssRequestor::restoreWithoutWriters;
    using VssRequestor::restoreWriters;
    using VssRequestor::vssObject;
};

// Kept at namespace scope because the status sink is a plain function without captures. Lines add
// up across tests, so a test clears the list before it installs the sink.
std::vector<std::string> statusLines;
// Turns one status call into one comparable string: level 9 with the message "x" becomes "9 x".
void recordStatusLine(int level, const std::string& message)
{
    statusLines.push_back(std::to_string(level) + " " + message);
}

// Gives each test its own root with the volumes and all writers of kHostWriters, plus a log
// capture. googletest builds a new fixture object for every test, so a test may delete or
// overwrite writer files without touching the next one.
class VssRequestorGatheringTest : public ::testing::Test {
protected:
    // The files have to be in place before a requestor enumerates writers. The generic channel is
    // opened down to DEBUG so that lines of that level also reach the captured log in which the
    // tests count.
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        for (const auto& [file, text] : kHostWriters)
            ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), file, text));
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
    }
    // Faults, log level and configuration directory outlive the fixture object. A fault left set
    // here could fire in an unrelated test, and a left-over directory would point at a root that
    // is gone.
    void TearDown() override
    {
        platform::clearFaults();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
        ConnectorConfig::instance()->setConfigDirectory("");
    }

    // Keeps the requestor's own order. The expected lists are therefore sorted by name, not by the
    // number in front of the writer file: "SqlServerWriter" is enumerated before "Remote Writer"
    // but stands after it.
    static std::vector<std::string> names(const VssRequestor& requestor)
    {
        std::vector<std::string> result;
        for (const VssWriterMetadata& writer : requestor.getGatheredWriters())
            result.push_back(writer.writerName);
        return result;
    }

    // How often the line stands in the log.
    size_t count(const std::string& line)
    {
        std::string text = log_.text();
        size_t n = 0;
        // Searches for a substring, not for a whole line, so a text that begins like a longer log
        // line is counted too. Moving on by one character lets the loop end at npos after the last
        // match.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }

    core_testing::TempPlatformRoot root_{"vss-gathering"};
    core_testing::LogCapture log_;
};

// Runs the same seven writers through four selections. The system writer appears only when asked
// for, the excluded ones never, and the second SqlServerWriter instance never adds a second name.
TEST_F(VssRequestorGatheringTest, WritersAreGatheredAsTheJobSelectsThem)
{
    // In the third case only SqlServerWriter and FileSystem are selected, yet "Dep Writer" is
    // expected as well, because component db depends on its component xc. "Remote Writer" is
    // neither selected nor needed and drops out. In the fourth case the selected names differ from
    // the files in letter case and are still refused.
    struct Case {
        const char* label;
        bool includeSysWriters;
        std::vector<WriterApplication> applications; // none: no selection
        std::vector<std::string> expected;
    } cases[] = {
        {"all user writers", false, {}, {"Dep Writer", "Remote Writer", "SqlServerWriter"}},
        {"system writers too", true, {}, {"Dep Writer", "Remote Writer", "SqlServerWriter", "System Writer"}},
        {"selected with what it depends on",
         false,
         {{"SqlServerWriter", "x"}, {"FileSystem", "C:"}},
         {"Dep Writer", "SqlServerWriter"}},
        {"excluded even when selected",
         true,
         {{"Oracle VSS Writer - ORCL", ""}, {"Microsoft System Center 2012", ""}},
         {}},
    };
    for (const Case& c : cases) {
        TestRequestor requestor;
        // An empty list in the table means that no selection is made at all, so the initialiser is
        // not called for it. This keeps "everything" apart from "a selection that matches
        // nothing".
        if (!c.applications.empty())
            requestor.initializeExplicitWritersList(c.applications);
        ASSERT_EQ(requestor.queryWriterMetadata(c.includeSysWriters), 0) << c.label;
        EXPECT_EQ(names(requestor), c.expected) << c.label;
    }
    // The log is shared by all four cases, and an enumeration can restart for a dependency, so the
    // same writer may be skipped more than once. Only a lower bound is fixed.
    EXPECT_GE(count("Skipping system level vss writer System Writer"), 1u);
    EXPECT_GE(count("Skipping explicitly excluded vss writer oracle vss writer - ORCL"), 1u);
    EXPECT_GE(count("Skipping explicitly excluded vss writer MICROSOFT SYSTEM CENTER 2012"), 1u);
}

// Follows one dependency that can be met on this host and one that points to another server, and
// checks the marks left on both ends.
TEST_F(VssRequestorGatheringTest, DependenciesResolveAmongLocalWritersOnly)
{
    TestRequestor requestor;
    ASSERT_EQ(requestor.queryWriterMetadata(false), 0);
    const auto& writers = requestor.getGatheredWriters();
    ASSERT_EQ(writers.size(), 3u);
    // The fixed indexes rely on the gathered writers being sorted by name: Dep, Remote, SqlServer.
    const VssWriterMetadata& dep = writers[0];
    const VssWriterMetadata& remote = writers[1];
    const VssWriterMetadata& sql = writers[2];
    // Of the two instances of one name the first enumerated stays.
    EXPECT_EQ(sql.instanceId, "{00000000-0000-0000-0000-0000000000a1}");
    // Instance a1 brings component db and instance a2 brings component other. A size of one shows
    // that the second instance was dropped whole and its components were not merged in.
    ASSERT_EQ(sql.components.size(), 1u);
    EXPECT_TRUE(sql.components[0].hasResolvedDependency);
    EXPECT_TRUE(dep.components.at(0).hasDependentAncestor);
    // The component's own file lies in C:\db, which gives volume C. Volume E comes from E:\x, the
    // file path of xc in the writer it depends on, so resolving a dependency also widens the set
    // of volumes.
    EXPECT_EQ(sql.components[0].volumes, (std::vector<std::string>{platform::toUtf8(platform::testing::kVolumeC),
                                                                   platform::toUtf8(platform::testing::kVolumeE)}));
    // A dependency on another server never resolves: the component goes, the writer's others stay.
    ASSERT_EQ(remote.components.size(), 1u);
    EXPECT_EQ(remote.components[0].name, "local");
    EXPECT_EQ(count("VSS Writer component remote has dependent writers on different server"), 1u);
}

// A writer whose metadata cannot be read costs a warning and not the whole query, which still
// returns 0.
TEST_F(VssRequestorGatheringTest, UnreadableWriterIsSkippedWithAWarning)
{
    platform::clearFaults();
    // The last argument picks the call that fails, here the first GetWriterMetadata. Later calls
    // succeed, which is what lets the restarted enumeration pick the writer up.
    platform::setFault("GetWriterMetadata", 0x80042302, 1); // the dependency writer, enumerated first
    TestRequestor requestor;
    ASSERT_EQ(requestor.queryWriterMetadata(false), 0);
    // It is read again when the enumeration restarts for SQL Server's dependency.
    EXPECT_EQ(names(requestor), (std::vector<std::string>{"Dep Writer", "Remote Writer", "SqlServerWriter"}));
    // Exactly one warning, although index 0 is visited twice: the second reading succeeds.
    EXPECT_EQ(count("Skipping the VSS writer at index 0: its metadata cannot be read"), 1u);
}

// 10-sql reports "7 0x800423F4" for the identify stage. State 7 is logged as FailedAtPrepareBackup
// and the code as VSS_E_WRITERERROR_NONRETRYABLE.
TEST_F(VssRequestorGatheringTest, SelectedWriterFailureFailsTheStatusCheck)
{
    TestRequestor requestor;
    // The steps are taken one by one here, because the status check works on the backup object and
    // on the writers gathered through it. The order of context, gathering and check must be kept.
    ASSERT_EQ(requestor.initializeContext(requestor.vssObject, platform::VSS_CTX_BACKUP, false, platform::VSS_BT_FULL),
              0);
    ASSERT_EQ(requestor.gatherWriterMetadata(requestor.vssObject, false), 0);
    // With false the failed writer does not fail the call; with true its failure code becomes the
    // result. The counts below span both calls, so the pair together logs the failure only once.
    EXPECT_EQ(requestor.checkSelectedWriterStatus(false), 0);
    EXPECT_EQ(requestor.checkSelectedWriterStatus(true), static_cast<int32_t>(0x800423F4));
    EXPECT_EQ(count("Writer SqlServerWriter returned failure 'VSS_E_WRITERERROR_NONRETRYABLE' at state "
                    "FailedAtPrepareBackup"),
              1u);
    EXPECT_EQ(count("ERROR: COM function failureCode failed: VSS_E_WRITERERROR_NONRETRYABLE"), 1u);
}

// In a restore some writer failures are accepted, depending on the writer's name and the failure
// code. The table pairs accepted failures with close neighbours that must still be returned.
TEST_F(VssRequestorGatheringTest, RestoreToleratesTheWritersThatMayFailThere)
{
    // Hyper-V is forgiven 0x800423F3 but not 0x800423F4, and SqlServerWriter is not forgiven
    // 0x800423F3 either. Of the two Exchange writers, both forgiven, only "Microsoft Exchange
    // Writer" also switches restoreWithoutWriters on. The replica writer's name is given in lower
    // case, so names are compared without regard to case.
    struct Case {
        const char* writer;
        const char* status;
        int32_t expected;
        bool withoutWriters;
    } cases[] = {
        {"Microsoft Exchange Writer", "13 0x80042301", 0, true},
        {"microsoft exchange replica writer", "5 0x80042301", 0, false},
        {"Microsoft Hyper-V VSS Writer", "14 0x800423F3", 0, false},
        {"Microsoft Hyper-V VSS Writer", "14 0x800423F4", static_cast<int32_t>(0x800423F4), false},
        {"SqlServerWriter", "14 0x800423F3", static_cast<int32_t>(0x800423F3), false},
    };
    // Removes the fixture's writers, so that the one file "writer", overwritten in each pass, is
    // the only source of a status.
    std::filesystem::remove_all(root_.path() / "vss" / "writers");
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::testing::writeVssWriterFile(
            root_.path(), "writer",
            std::string("name=") + c.writer +
                "\ninstance={00000000-0000-0000-0000-0000000000b1}\nstatus.restore=" + c.status + "\n"));
        TestRequestor requestor;
        requestor.setBackupConfigXmlDoc("<BACKUP_COMPONENTS/>");
        // The third argument selects restore, which the next line confirms through isRestore. The
        // backup document is handed over before this call.
        ASSERT_EQ(requestor.initializeContext(requestor.vssObject, 0, true, platform::VSS_BT_FULL), 0);
        EXPECT_TRUE(requestor.isRestore);
        // The selected writer is put into restoreWriters by hand instead of being gathered. Its
        // name and instance id repeat those in the writer file, so that the reported status can be
        // matched to it.
        VssWriterMetadata selected;
        selected.writerName = c.writer;
        selected.instanceId = "{00000000-0000-0000-0000-0000000000b1}";
        requestor.restoreWriters.push_back(selected);
        EXPECT_EQ(requestor.checkSelectedWriterStatus(true), c.expected) << c.writer << " " << c.status;
        EXPECT_EQ(requestor.restoreWithoutWriters, c.withoutWriters) << c.writer << " " << c.status;
        requestor.restoreWriters.back().isExcluded = true; // an excluded writer's failure is not looked at
        EXPECT_EQ(requestor.checkSelectedWriterStatus(true), 0) << c.writer;
    }
}

// Each failure is logged once with the text of the failed call and travels up unchanged; the steps that called it
// add their own line.
TEST_F(VssRequestorGatheringTest, InjectedFailuresAreLoggedOnceAndReturnedUnchanged)
{
    // The call texts are compared with the log letter by letter, spacing included, as in "true,
    // true, type,false". Rewording a logged call in the requestor means changing its row here.
    struct Case {
        const char* fault;
        const char* callText;
        bool statusCheck; // through checkSelectedWriterStatus, else through queryWriterMetadata
    } cases[] = {
        {"CreateVssBackupComponents", "CreateVssBackupComponents(&vssBackupObject)", false},
        {"InitializeForBackup", "vssBackupObject->InitializeForBackup()", false},
        {"SetContext", "vssBackupObject->SetContext(context)", false},
        {"SetBackupState", "vssBackupObject->SetBackupState(true, true, type,false)", false},
        {"GatherWriterMetadata", "vssBackupObject->GatherWriterMetadata(&async)", false},
        {"Wait", "async->Wait()", false},
        {"QueryStatus", "async->QueryStatus(&hrReturned, NULL)", false},
        {"GetWriterMetadataCount", "vssBackupObject->GetWriterMetadataCount(&writerCount)", false},
        {"FreeWriterMetadata", "vssBackupObject->FreeWriterMetadata()", false},
        {"FreeWriterStatus", "vssBackupObject->FreeWriterStatus()", false},
        {"GatherWriterStatus", "vssObject->GatherWriterStatus(&async)", true},
        {"GetWriterStatusCount", "vssObject->GetWriterStatusCount(&nWriters)", true},
        {"GetWriterStatus",
         "vssObject->GetWriterStatus(writerIndex, &writerInstance, &writerId, &writerName, &writerState, "
         "&failureCode)",
         true},
    };
    // One code serves all rows; the log shows it as VSS_E_SNAPSHOT_SET_IN_PROGRESS.
    const int32_t code = static_cast<int32_t>(0x80042316);
    for (const Case& c : cases) {
        TestRequestor requestor;
        // The status calls need an initialised context and gathered metadata. Both are made before
        // the fault is set, so that it can only strike in the call under test.
        if (c.statusCheck) {
            ASSERT_EQ(requestor.initializeContext(requestor.vssObject, 0, false, platform::VSS_BT_FULL), 0);
            ASSERT_EQ(requestor.gatherWriterMetadata(requestor.vssObject, false), 0);
        }
        // Drops what earlier rows and the preparation above have logged; otherwise the count of
        // exactly one would take in their lines.
        ASSERT_TRUE(log_.clear());
        platform::clearFaults();
        platform::setFault(c.fault, static_cast<uint32_t>(code), 1);
        int32_t result =
            c.statusCheck ? requestor.checkSelectedWriterStatus(false) : requestor.queryWriterMetadata(false);
        EXPECT_EQ(result, code) << c.fault;
        EXPECT_EQ(count(std::string("ERROR: COM function ") + c.callText + " failed: VSS_E_SNAPSHOT_SET_IN_PROGRESS"),
                  1u)
            << c.fault;
    }
}

// Lets GatherWriterMetadata end in different ways and checks the result, the logged status name
// and the total time slept while waiting.
TEST_F(VssRequestorGatheringTest, CancelledOrUnfinishedAsyncFailsItsStep)
{
    // Waiting is measured by the sleeps this clock records, so the rows with a timeout of an hour
    // do not have to last an hour.
    platform::testing::FakeClock clock;
    // A cancelled operation gives E_ABORT, one that stays pending gives ERROR_TIMEOUT as an
    // HRESULT, and a failure code comes back as it is. The setting is in seconds: 60 gives 60 *
    // 1000 ms. The unreadable value "never" behaves like no setting, 3600 * 1000 ms.
    struct Case {
        const char* outcome;
        const char* setting; // VssAsyncTimeout in connector.conf, or none
        int32_t expected;
        const char* statusName;
        int64_t waitedMs;
    } cases[] = {
        {"cancelled", nullptr, platform::E_ABORT, "VSS_S_ASYNC_CANCELLED", 0},
        {"pending", nullptr, platform::hresultFromWin32(platform::ERROR_TIMEOUT), nullptr, 3600 * 1000},
        {"pending", "VssAsyncTimeout=60", platform::hresultFromWin32(platform::ERROR_TIMEOUT), nullptr, 60 * 1000},
        {"pending", "VssAsyncTimeout=never", platform::hresultFromWin32(platform::ERROR_TIMEOUT), nullptr, 3600 * 1000},
        {"0x800423F2", nullptr, static_cast<int32_t>(0x800423F2), nullptr, 0},
    };
    // The directory drives/C under the root is what the code under test sees as C:\, so this is
    // the same place as C:\Agent\config in the next line.
    std::filesystem::create_directories(root_.path() / "drives/C/Agent/config");
    ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
    for (const Case& c : cases) {
        // Rows without a setting write an empty file, which wipes out the value that the row
        // before left behind.
        ASSERT_TRUE(platform::writeFileAtomically((root_.path() / "drives/C/Agent/config/connector.conf").string(),
                                                  c.setting ? std::string(c.setting) + "\n" : std::string()) == 0);
        ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(),
                                                             std::string("GatherWriterMetadata=") + c.outcome + "\n"));
        ASSERT_TRUE(log_.clear());
        // The clock keeps its sleeps over all rows. Only those added after this point belong to
        // the current one.
        size_t sleepsBefore = clock.sleeps().size();
        TestRequestor requestor;
        EXPECT_EQ(requestor.queryWriterMetadata(false), c.expected) << c.outcome;
        // A failed gathering leaves no half-filled list of writers behind.
        EXPECT_TRUE(requestor.getGatheredWriters().empty());
        if (c.statusName) {
            EXPECT_EQ(count(std::string("failed: ") + c.statusName), 1u) << c.outcome;
        }
        int64_t waited = 0;
        auto sleeps = clock.sleeps();
        for (size_t i = sleepsBefore; i < sleeps.size(); ++i)
            waited += sleeps[i].count();
        EXPECT_EQ(waited, c.waitedMs) << c.outcome << " " << (c.setting ? c.setting : "");
    }
}

// COM initialisation is counted per thread, so each part runs in a thread of its own and starts
// from zero. An ASSERT inside a lambda leaves only that lambda; the checks after join still run.
TEST(VssRequestorTest, ComInitialisationIsThisRequestorsOwn)
{
    core_testing::LogCapture log;
    TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
    std::thread([&] {
        // Unused: no COM call at all.
        {
            TestRequestor unused;
        }
        EXPECT_EQ(platform::comInitializationCount(), 0u);

        // A thread already in the multithreaded apartment: S_FALSE counts, and the destructor undoes it once.
        ASSERT_EQ(platform::coInitializeEx(platform::COINIT_MULTITHREADED), platform::S_OK);
        {
            TestRequestor requestor;
            std::shared_ptr<platform::VssBackupComponents> object;
            ASSERT_EQ(requestor.initializeContext(object, 0, false, platform::VSS_BT_COPY), 0);
            // The second call must not initialise COM again: the count of 2 is the thread's own
            // call plus one from the requestor. The destructor then takes back just that one,
            // which leaves 1.
            ASSERT_EQ(requestor.initializeContext(object, 0, false, platform::VSS_BT_COPY), 0);
            EXPECT_EQ(platform::comInitializationCount(), 2u);
        }
        EXPECT_EQ(platform::comInitializationCount(), 1u);
        platform::coUninitialize();
    }).join();
    EXPECT_NE(log.text().find("Deleting VssRequestor object"), std::string::npos);
    // Two requestors have been destroyed by now, yet the first and the last match are at the same
    // place, so the line was written only once.
    EXPECT_EQ(log.text().find("Deleting VssRequestor object"), log.text().rfind("Deleting VssRequestor object"));

    // A thread in a single-threaded apartment cannot be switched to the multithreaded one, so
    // CoInitializeEx fails with RPC_E_CHANGED_MODE. The caller gets that code and no object. Since
    // a failed call must not be balanced, the count stays at 1 after the destructor.
    std::thread([&] {
        ASSERT_EQ(platform::coInitializeEx(platform::COINIT_APARTMENTTHREADED), platform::S_OK);
        {
            TestRequestor requestor;
            std::shared_ptr<platform::VssBackupComponents> object;
            EXPECT_EQ(requestor.initializeContext(object, 0, false, platform::VSS_BT_COPY),
                      platform::RPC_E_CHANGED_MODE);
            EXPECT_EQ(object, nullptr);
        }
        EXPECT_EQ(platform::comInitializationCount(), 1u);
        platform::coUninitialize();
    }).join();
    EXPECT_NE(log.text().find("ERROR: COM function CoInitializeEx(NULL, COINIT_MULTITHREADED) failed: "),
              std::string::npos);
    TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
}

// Checks both ends of the table of state names. Numbers outside 0 to 15, negative ones included,
// yield a text with the number instead of a lookup.
TEST(VssRequestorTest, WriterStateNamesAndErrorMessage)
{
    TestRequestor requestor;
    EXPECT_EQ(requestor.writerStateName(11), "FailedAtPostThaw");
    EXPECT_EQ(requestor.writerStateName(0), "Unknown");
    EXPECT_EQ(requestor.writerStateName(15), "FailedAtBackupShutdown");
    EXPECT_EQ(requestor.writerStateName(16), "undefined writerstate 16");
    EXPECT_EQ(requestor.writerStateName(-1), "undefined writerstate -1");

    statusLines.clear();
    job_hooks::setStatusSink(recordStatusLine);
    // The repeat is dropped, "Disk full" is appended after a blank, and "failed" is dropped too
    // because it already occurs inside "Writer failed". A message counts as repeated when the
    // collected text contains it.
    requestor.setErrorMsg("Writer failed");
    requestor.setErrorMsg("Writer failed");
    EXPECT_EQ(requestor.getErrorMsg(), "Writer failed");
    requestor.setErrorMsg("Disk full");
    requestor.setErrorMsg("failed");
    // Takes the sink away before the checks, so that no later status message lands in statusLines.
    job_hooks::setStatusSink(nullptr);
    EXPECT_EQ(requestor.getErrorMsg(), "Writer failed Disk full");
    EXPECT_EQ(statusLines, (std::vector<std::string>{"9 setErrorMsg: Skipping repeated error message Writer failed.",
                                                     "9 setErrorMsg: Skipping repeated error message failed."}));
}

TEST(VssRequestorHelpersTest, WriterAndComponentNames)
{
    // Letter case does not matter here, but the name does have to fit: "Oracle VSS Writer" without
    // an instance and "2012 R2" in place of "2012" are not excluded.
    EXPECT_TRUE(isExcludedWriter("ORACLE VSS WRITER - orcl"));
    EXPECT_FALSE(isExcludedWriter("Oracle VSS Writer"));
    EXPECT_TRUE(isExcludedWriter("microsoft system center 2012"));
    EXPECT_FALSE(isExcludedWriter("Microsoft System Center 2012 R2"));
    EXPECT_EQ(applicationNameOfWriter("Microsoft Exchange Replica Writer", ""), "Exchange");
    // A writer without a special application name keeps its own name only if an id is given; with
    // an empty id the result is empty.
    EXPECT_EQ(applicationNameOfWriter("Other", "{id}"), "Other");
    EXPECT_EQ(applicationNameOfWriter("Other", ""), "");
    bool replica = false;
    EXPECT_EQ(exchangePartnerWriter("Microsoft Exchange Replica Writer", replica), "Microsoft Exchange Writer");
    EXPECT_TRUE(replica);

    VssWriterMetadata hyperV;
    hyperV.writerName = "microsoft hyper-v vss writer";
    VssWriterComponent vm;
    vm.name = "{vm-id}";
    // For Hyper-V the shown name comes from the caption, not from the component name: the part up
    // to the backslash goes and the tab turns into a blank, which leaves "Web Server". SQL Server
    // below has no caption and uses the component name.
    vm.caption = "Online\\Web\tServer";
    vm.fullPath = "\\{vm-id}";
    EXPECT_EQ(applicationNameOfComponent(hyperV, vm), "Web Server");
    EXPECT_EQ(componentApplicationPath(hyperV, vm), "{vm-id}");
    VssWriterMetadata sql;
    sql.writerName = "SqlServerWriter";
    VssWriterComponent db;
    db.name = "DB";
    db.logicalPath = "SQL1";
    db.fullPath = "\\SQL1\\DB";
    EXPECT_EQ(applicationNameOfComponent(sql, db), "DB");
    EXPECT_EQ(componentApplicationFullPath(sql, db), "\\SQL1\\DB");

    GUID guid{};
    // Reading accepts capital letters and writing gives small ones, so a text may change its case
    // on the way through a GUID.
    EXPECT_EQ(String2Guid("{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}", guid), 0);
    EXPECT_EQ(guidToText(guid), "{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}");
}

} // namespace

namespace {

TEST(VssRequestorTest, TheSnapshotDeviceOfAVolumeOrWhyThereIsNone)
{
    core_testing::TempPlatformRoot root("vss-snapshot-device");
    ASSERT_TRUE(platform::testing::writeVolumeFixture(root.path()));
    struct Case {
        const char* volume;
        int result; // 0 or negative
        const char* logLine;
    };
    // Before a snapshot set, a known volume has no snapshot; a path on no volume fails its lookup, without the
    // sentence (the snapshot was never there to be deleted).
    const Case cases[] = {
        {"E:\\data", -1, "Failed to find the VSS snapshot device for E:\\data"},
        {"C:", -1, "Failed to find the VSS snapshot device for C:"},
        {"Q:", -1, "mountSnapDeviceForPrimaryVol: Failed to find volume guid for Q:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        core_testing::LogCapture log;
        UnavailableVssRequestor requestor;
        // A marker value: if it is still there afterwards, the failed call did not write to its
        // output argument.
        std::string device = "untouched";
        int result = requestor.mountSnapDeviceForPrimaryVol(c.volume, device);
        // Every negative result is folded to -1, because the table does not fix the exact code for
        // Q:. For the two known volumes the code is checked further down.
        EXPECT_EQ(result < 0 ? -1 : result, c.result);
        EXPECT_EQ(device, "untouched");
        EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
        if (std::string(c.volume) != "Q:") {
            EXPECT_EQ(result, static_cast<int>(0x80004005u));
            // The sentence repeats the volume as the caller passed it, so "E:\data" keeps its
            // folder and is not shortened to the drive.
            EXPECT_EQ(requestor.getErrorMsg(), std::string("VSS Snapshot deleted for volume ") + c.volume + ".");
        } else {
            EXPECT_EQ(requestor.getErrorMsg(), "");
        }
    }
}

// Compares the exact type, because TestRequestor derives from UnavailableVssRequestor and would
// pass a dynamic_cast. The pointer is tested first, since typeid on a dereferenced null pointer
// throws.
bool refusesEveryBackup(const std::unique_ptr<VssRequestor>& requestor)
{
    return requestor && typeid(*requestor) == typeid(UnavailableVssRequestor);
}

TEST(VssRequestorFactoryTest, CallersGetTheInstalledRequestorElseOneThatRefusesEveryBackup)
{
    EXPECT_TRUE(refusesEveryBackup(createVssRequestor()));
    int made = 0;
    // The lambda holds a reference to the local made, so it has to be replaced before this test
    // returns. That happens below.
    setVssRequestorFactory([&made]() -> std::unique_ptr<VssRequestor> {
        ++made;
        return std::make_unique<TestRequestor>();
    });
    std::unique_ptr<VssRequestor> installed = createVssRequestor();
    EXPECT_NE(dynamic_cast<TestRequestor*>(installed.get()), nullptr);
    // One createVssRequestor call asks the factory once; installing it creates nothing.
    EXPECT_EQ(made, 1);
    // A factory that makes nothing leaves the caller the refusing requestor, not a null one.
    setVssRequestorFactory([]() -> std::unique_ptr<VssRequestor> { return nullptr; });
    EXPECT_TRUE(refusesEveryBackup(createVssRequestor()));
    // Setting null removes the factory and brings back the default, which also keeps it from
    // reaching later tests.
    setVssRequestorFactory(nullptr);
    EXPECT_TRUE(refusesEveryBackup(createVssRequestor()));
}

} // namespace
