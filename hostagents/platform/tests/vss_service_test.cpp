/*
 * Drives the VSS service through its interfaces against writers, async outcomes and faults that
 * each test lays down in a throwaway platform root. Data goes from a writer text file through a
 * gathering call into metadata, component and file objects, whose getters must give back what the
 * text said. Gathering hands out an async object, and its queryStatus, not the return value of the
 * call, tells how the work ended. The calls depend on order: create, initialize, gather, then
 * read. Two further tests check the fixture parser and the GUID text conversion without any root.
 */
#include "hostagents/platform/vss_service.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/vss_writer_fixture.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

// A component= line opens a component and the lines after it describe that component, while the
// lines before it describe the writer. Fields within a value are split at the bar: the logfile
// line gives path C:\data\, filespec mastlog.ldf, recursive false and alternate location D:\alt.
// The status.restore line takes the place of status when the components were initialized for
// restore.
constexpr char kSqlWriter[] = "name=SqlServerWriter\n"
                              "id={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\n"
                              "instance={00000000-0000-0000-0000-0000000000a1}\n"
                              "usage=userdata\n"
                              "source=transacteddb\n"
                              "writerrestore=always\n"
                              "status=1\n"
                              "status.restore=13 0x800423F3\n"
                              "exclude=C:\\tmp\\|*.tmp|false\n"
                              "component=master\n"
                              "logicalpath=SQL1\n"
                              "caption=Master database\n"
                              "type=database\n"
                              "selectable=true\n"
                              "databasefile=C:\\data\\|master.mdf|false\n"
                              "logfile=C:\\data\\|mastlog.ldf|false|D:\\alt\n"
                              "dependency={11111111-2222-3333-4444-555555555555}|\\\\server\\share|db\n";

class VssServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-vss-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // The root starts out empty, so a test sees just the writers and outcomes it writes
        // itself.
        fs::create_directories(root_);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // An armed fault belongs to the process and not to the folder, so removing the root would
        // not disarm it for the next test.
        clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // Gives components that are initialized for backup but have gathered nothing yet; reading
    // writers still needs a gathering first.
    std::shared_ptr<VssBackupComponents> backupComponents()
    {
        std::shared_ptr<VssBackupComponents> components;
        EXPECT_EQ(createVssBackupComponents(components), S_OK);
        EXPECT_EQ(components->initializeForBackup(), S_OK);
        return components;
    }

    // Runs one gathering to its end and returns the outcome. Both the call and the wait give S_OK
    // even when the gathering was cancelled or failed, so the outcome has to come from
    // queryStatus.
    HRESULT gatherStatus(const std::shared_ptr<VssBackupComponents>& components)
    {
        std::shared_ptr<VssAsync> async;
        EXPECT_EQ(components->gatherWriterMetadata(async), S_OK);
        EXPECT_EQ(async->wait(INFINITE_WAIT), S_OK);
        // Zero is not VSS_S_ASYNC_FINISHED, so a status that was never filled in cannot pass for a
        // finished gathering.
        HRESULT status = 0;
        EXPECT_EQ(async->queryStatus(status), S_OK);
        return status;
    }

    fs::path root_;
};

TEST_F(VssServiceTest, WriterFileReadsBackAsTheExamineInterfacesGiveIt)
{
    ASSERT_TRUE(testing::writeVssWriterFile(root_, "10-sql", kSqlWriter));
    auto components = backupComponents();
    ASSERT_EQ(gatherStatus(components), VSS_S_ASYNC_FINISHED);
    uint32_t count = 0;
    ASSERT_EQ(components->getWriterMetadataCount(count), S_OK);
    ASSERT_EQ(count, 1u);
    GUID instance{};
    std::shared_ptr<VssExamineWriterMetadata> metadata;
    ASSERT_EQ(components->getWriterMetadata(0, instance, metadata), S_OK);
    EXPECT_EQ(guidText(instance), "{00000000-0000-0000-0000-0000000000a1}");

    GUID writerId{};
    std::wstring name;
    VSS_USAGE_TYPE usage{};
    VSS_SOURCE_TYPE source{};
    ASSERT_EQ(metadata->getIdentity(instance, writerId, name, usage, source), S_OK);
    EXPECT_EQ(name, L"SqlServerWriter");
    EXPECT_EQ(guidText(writerId), "{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}");
    EXPECT_EQ(usage, VSS_UT_USERDATA);
    EXPECT_EQ(source, VSS_ST_TRANSACTEDDB);
    // The start values differ from the expected ones, 9 against 0 and 0 against 1, so a count the
    // call leaves unwritten fails the test.
    uint32_t include = 9, exclude = 0, componentCount = 0;
    ASSERT_EQ(metadata->getFileCounts(include, exclude, componentCount), S_OK);
    EXPECT_EQ(include, 0u);
    EXPECT_EQ(exclude, 1u);
    ASSERT_EQ(componentCount, 1u);

    std::shared_ptr<VssWMComponent> component;
    ASSERT_EQ(metadata->getComponent(0, component), S_OK);
    // The index is zero-based, so with one component index 1 is the first one out of range.
    EXPECT_EQ(metadata->getComponent(1, component), E_INVALIDARG);
    VssComponentInfo info;
    ASSERT_EQ(component->getComponentInfo(info), S_OK);
    EXPECT_EQ(info.componentName, L"master");
    EXPECT_EQ(info.logicalPath, L"SQL1");
    EXPECT_EQ(info.caption, L"Master database");
    EXPECT_TRUE(info.selectable);
    // Database and log files have counts of their own; the plain file count stays 0 because the
    // text has no file= line.
    EXPECT_EQ(info.fileCount, 0u);
    EXPECT_EQ(info.databaseFileCount, 1u);
    EXPECT_EQ(info.logFileCount, 1u);
    EXPECT_EQ(info.dependencyCount, 1u);

    std::shared_ptr<VssWMFiledesc> file;
    ASSERT_EQ(component->getDatabaseLogFile(0, file), S_OK);
    std::wstring path, spec, alternate;
    // Starts as true because the fixture says false: an untouched value would be noticed.
    bool recursive = true;
    ASSERT_EQ(file->getPath(path), S_OK);
    ASSERT_EQ(file->getFilespec(spec), S_OK);
    ASSERT_EQ(file->getAlternateLocation(alternate), S_OK);
    ASSERT_EQ(file->getRecursive(recursive), S_OK);
    // The path keeps its trailing backslash, so path and filespec join without a separator.
    EXPECT_EQ(path + spec, L"C:\\data\\mastlog.ldf");
    EXPECT_EQ(alternate, L"D:\\alt");
    EXPECT_FALSE(recursive);

    std::shared_ptr<VssWMDependency> dependency;
    ASSERT_EQ(component->getDependency(0, dependency), S_OK);
    std::wstring dependencyPath;
    ASSERT_EQ(dependency->getLogicalPath(dependencyPath), S_OK);
    // The logical path is the middle field of the dependency line, and its backslashes come
    // through unchanged.
    EXPECT_EQ(dependencyPath, L"\\\\server\\share");

    std::wstring xml;
    ASSERT_EQ(metadata->saveAsXml(xml), S_OK);
    EXPECT_NE(xml.find(L"writerName=\"SqlServerWriter\""), std::wstring::npos);
}

TEST_F(VssServiceTest, WriterStatusFollowsThePhase)
{
    ASSERT_TRUE(testing::writeVssWriterFile(root_, "sql", kSqlWriter));
    // The same writer file serves both phases; what differs is how the components are initialized.
    for (bool restore : {false, true}) {
        std::shared_ptr<VssBackupComponents> components;
        ASSERT_EQ(createVssBackupComponents(components), S_OK);
        ASSERT_EQ(restore ? components->initializeForRestore(L"<BACKUP_COMPONENTS/>")
                          : components->initializeForBackup(),
                  S_OK);
        VssWriterStatus status;
        EXPECT_EQ(components->getWriterStatus(0, status), VSS_E_BAD_STATE); // not gathered yet
        std::shared_ptr<VssAsync> async;
        // No outcome is set for this gathering, so the statuses can be read as soon as the call
        // returns, without a wait.
        ASSERT_EQ(components->gatherWriterStatus(async), S_OK);
        uint32_t count = 0;
        ASSERT_EQ(components->getWriterStatusCount(count), S_OK);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(components->getWriterStatus(0, status), S_OK);
        EXPECT_EQ(status.writerName, L"SqlServerWriter");
        // The backup pass reads status=1, which carries no failure code and so gives S_OK. The
        // restore pass reads 13 with 0x800423F3, the value of VSS_E_WRITERERROR_RETRYABLE.
        EXPECT_EQ(status.state, restore ? 13 : 1);
        EXPECT_EQ(status.failure, restore ? VSS_E_WRITERERROR_RETRYABLE : S_OK);
        ASSERT_EQ(components->freeWriterStatus(), S_OK);
        // Freeing puts the object back to the state before gathering; a caller must gather again
        // before it reads a status.
        EXPECT_EQ(components->getWriterStatusCount(count), VSS_E_BAD_STATE);
    }
}

TEST_F(VssServiceTest, TheRestoreSideReadsItsOwnDocumentAndRecordsEveryCall)
{
    // The tab is written as a character reference because an XML parser turns a literal tab in an
    // attribute into a space. The name therefore reads as 50%, a tab, then off, which also tests
    // the escaping in the log below.
    const std::wstring document =
        L"<BACKUP_COMPONENTS snapshotSetId=\"\"><COMPONENT instanceId=\"{00000000-0000-0000-0000-0000000000a1}\" "
        L"writerId=\"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\" componentType=\"1\" logicalPath=\"SQL1\" "
        L"componentName=\"50%&#9;off\" backupSucceeded=\"yes\"/></BACKUP_COMPONENTS>";
    GUID sql{};
    ASSERT_EQ(clsidFromString(L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", sql), S_OK);
    // A refused document leaves the object uninitialized. The selection after it therefore fails
    // with VSS_E_BAD_STATE, not with VSS_E_OBJECT_NOT_FOUND as for an unknown component.
    for (const wchar_t* other : {L"", L"<WRITER_METADATA/>", L"<BACKUP_COMPONENTS><COMPONENT/></BACKUP_COMPONENTS>"}) {
        std::shared_ptr<VssBackupComponents> refused;
        ASSERT_EQ(createVssBackupComponents(refused), S_OK);
        EXPECT_EQ(refused->initializeForRestore(other), static_cast<HRESULT>(0x80042311));
        EXPECT_EQ(refused->setSelectedForRestore(sql, VSS_CT_DATABASE, L"SQL1", L"50%\toff", true), VSS_E_BAD_STATE);
    }

    std::shared_ptr<VssBackupComponents> components;
    ASSERT_EQ(createVssBackupComponents(components), S_OK);
    ASSERT_EQ(components->initializeForRestore(document), S_OK);
    uint32_t count = 0;
    ASSERT_EQ(components->getWriterComponentsCount(count), S_OK);
    ASSERT_EQ(count, 1u);
    std::shared_ptr<VssWriterComponents> writer;
    ASSERT_EQ(components->getWriterComponents(0, writer), S_OK);
    GUID instance{}, id{};
    ASSERT_EQ(writer->getWriterInfo(instance, id), S_OK);
    EXPECT_EQ(id, sql);
    std::shared_ptr<VssComponent> component;
    ASSERT_EQ(writer->getComponent(0, component), S_OK);
    std::wstring name;
    ASSERT_EQ(component->getComponentName(name), S_OK);
    EXPECT_EQ(name, L"50%\toff");

    // A component is found by writer, type, logical path and name together; here the name alone is
    // wrong. This refused call leaves no line in the log compared below.
    EXPECT_EQ(components->setSelectedForRestore(sql, VSS_CT_DATABASE, L"SQL1", L"other", true),
              VSS_E_OBJECT_NOT_FOUND);
    ASSERT_EQ(components->setSelectedForRestore(sql, VSS_CT_DATABASE, L"SQL1", L"50%\toff", true), S_OK);
    std::shared_ptr<VssAsync> async;
    ASSERT_EQ(components->preRestore(async), S_OK);
    ASSERT_EQ(components->setFileRestoreStatus(sql, VSS_CT_DATABASE, L"SQL1", L"50%\toff", VSS_RS_ALL), S_OK);
    ASSERT_EQ(components->postRestore(async), S_OK);
    std::string log;
    ASSERT_TRUE(readWholeFile((root_ / "vss" / "restore.log").string(), log));
    // Tabs separate the fields and a line feed ends a record, so a tab inside a name must be
    // escaped, and the percent sign with it: 50% becomes 50%25 and the tab %09, giving
    // 50%25%09off. The order of the lines is the order of the calls.
    EXPECT_EQ(log, "SetSelectedForRestore\t{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\t1\tSQL1\t50%25%09off\ttrue\n"
                   "PreRestore\n"
                   "SetFileRestoreStatus\t{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\t1\tSQL1\t50%25%09off\t2\n"
                   "PostRestore\n");
}

TEST_F(VssServiceTest, CallsKeepTheOrderVssImposes)
{
    std::shared_ptr<VssBackupComponents> components;
    ASSERT_EQ(createVssBackupComponents(components), S_OK);
    std::shared_ptr<VssAsync> async;
    EXPECT_EQ(components->gatherWriterMetadata(async), VSS_E_BAD_STATE);
    // The same call succeeds further down once the object is initialized, so the state is what
    // refuses it here, not the context value.
    EXPECT_EQ(components->setContext(VSS_CTX_ALL), VSS_E_BAD_STATE);
    ASSERT_EQ(components->initializeForBackup(), S_OK);
    EXPECT_EQ(components->initializeForBackup(), VSS_E_BAD_STATE);
    uint32_t count = 0;
    // Being initialized is not enough for reading writers: without a gathering the count is
    // refused instead of given as 0.
    EXPECT_EQ(components->getWriterMetadataCount(count), VSS_E_BAD_STATE);
    EXPECT_EQ(components->setContext(VSS_CTX_ALL), S_OK);
    EXPECT_EQ(components->setBackupState(true, true, VSS_BT_COPY, false), S_OK);
}

TEST_F(VssServiceTest, AsyncEndsAsTheFixtureSays)
{
    ASSERT_TRUE(testing::writeVssWriterFile(root_, "sql", kSqlWriter));
    struct Case {
        const char* outcome;
        HRESULT status;
    } cases[] = {
        {"finished", VSS_S_ASYNC_FINISHED},
        {"cancelled", VSS_S_ASYNC_CANCELLED},
        {"0x800423F4", VSS_E_WRITERERROR_NONRETRYABLE},
    };
    for (const Case& c : cases) {
        // The outcome file is replaced in each pass before new components are made, so no pass
        // inherits the outcome or state of the one before. An outcome is a word or a hexadecimal
        // HRESULT, which queryStatus hands back as it is.
        ASSERT_TRUE(testing::writeVssAsyncOutcomes(root_, std::string("GatherWriterMetadata=") + c.outcome + "\n"));
        auto components = backupComponents();
        EXPECT_EQ(gatherStatus(components), c.status) << c.outcome;
        uint32_t count = 0;
        // Only a finished gathering gives writers to read.
        EXPECT_EQ(components->getWriterMetadataCount(count), c.status == VSS_S_ASYNC_FINISHED ? S_OK : VSS_E_BAD_STATE)
            << c.outcome;
    }
}

TEST_F(VssServiceTest, PendingAsyncWaitsItsLimitThenTimesOutUntilCancelled)
{
    // With the fake clock in place before the wait, the five seconds are recorded as a sleep and
    // need not pass for real.
    testing::FakeClock clock;
    ASSERT_TRUE(testing::writeVssAsyncOutcomes(root_, "GatherWriterStatus=pending\n"));
    auto components = backupComponents();
    std::shared_ptr<VssAsync> async;
    ASSERT_EQ(components->gatherWriterStatus(async), S_OK);
    // Running out of time is the result of the wait alone; the operation itself stays pending, as
    // the next queryStatus shows.
    EXPECT_EQ(async->wait(5000), hresultFromWin32(ERROR_TIMEOUT));
    ASSERT_FALSE(clock.sleeps().empty());
    EXPECT_EQ(clock.sleeps().back(), std::chrono::milliseconds(5000));
    HRESULT status = 0;
    ASSERT_EQ(async->queryStatus(status), S_OK);
    EXPECT_EQ(status, VSS_S_ASYNC_PENDING);
    EXPECT_EQ(async->cancel(), S_OK);
    ASSERT_EQ(async->queryStatus(status), S_OK);
    EXPECT_EQ(status, VSS_S_ASYNC_CANCELLED);
    // A wait without limit can return here only because cancelling ended the operation; one still
    // pending would never let it go.
    EXPECT_EQ(async->wait(INFINITE_WAIT), S_OK);
}

TEST_F(VssServiceTest, EveryCallFailsThroughTheFaultOfItsName)
{
    ASSERT_TRUE(testing::writeVssWriterFile(root_, "sql", kSqlWriter));
    const HRESULT code = static_cast<HRESULT>(0x80042316);
    // Arms one fault, makes the call and expects the fault's code back unchanged. Clearing
    // beforehand drops faults and use counts left from earlier calls; clearing afterwards lets the
    // plain call that usually follows succeed. Each call comes as a lambda so that it runs only
    // once the fault is armed.
    auto expectFault = [&](const char* call, auto invoke) {
        clearFaults();
        setFault(call, static_cast<uint32_t>(code), 1);
        EXPECT_EQ(invoke(), code) << call;
        clearFaults();
    };
    std::shared_ptr<VssBackupComponents> created;
    expectFault("CreateVssBackupComponents", [&] { return createVssBackupComponents(created); });
    auto components = backupComponents();
    std::shared_ptr<VssAsync> async;
    expectFault("GatherWriterMetadata", [&] { return components->gatherWriterMetadata(async); });
    // The faulted gathering yielded nothing, so a real one is needed before a writer can be asked
    // for. The rest follows the same pattern: a call fails by its fault, then succeeds to supply
    // the object for the next step.
    ASSERT_EQ(gatherStatus(components), VSS_S_ASYNC_FINISHED);
    GUID instance{};
    std::shared_ptr<VssExamineWriterMetadata> metadata;
    expectFault("GetWriterMetadata", [&] { return components->getWriterMetadata(0, instance, metadata); });
    ASSERT_EQ(components->getWriterMetadata(0, instance, metadata), S_OK);
    uint32_t schema = 0;
    expectFault("GetBackupSchema", [&] { return metadata->getBackupSchema(schema); });
    std::shared_ptr<VssWMComponent> component;
    expectFault("GetComponent", [&] { return metadata->getComponent(0, component); });
    ASSERT_EQ(metadata->getComponent(0, component), S_OK);
    std::shared_ptr<VssWMFiledesc> file;
    expectFault("GetDatabaseFile", [&] { return component->getDatabaseFile(0, file); });
    ASSERT_EQ(component->getDatabaseFile(0, file), S_OK);
    std::wstring text;
    expectFault("GetFilespec", [&] { return file->getFilespec(text); });
    std::shared_ptr<VssAsync> statusAsync;
    ASSERT_EQ(components->gatherWriterStatus(statusAsync), S_OK);
    // Faults go by the bare method name, without the interface, so Wait stands for the wait of an
    // async object whatever operation began it.
    expectFault("Wait", [&] { return statusAsync->wait(INFINITE_WAIT); });
    HRESULT status = 0;
    expectFault("QueryStatus", [&] { return statusAsync->queryStatus(status); });
}

TEST(VssWriterFixture, MalformedLinesAreNamed)
{
    // Comments and blank lines count as lines, which is why the third line is named in the last
    // case. The file line with two fields fails because the recursive flag is missing, and the
    // status line because zero is not a number.
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"name=A\nid=not-a-guid\n", "line 2"},
        {"name=A\nfile=C:\\|x|true\n", "line 2"}, // a component key before any component
        {"component=c\nfile=C:\\|x\n", "line 2"},
        {"component=c\nselectable=maybe\n", "line 2"},
        {"status=1 zero\n", "line 1"},
        {"# comment\n\nwhatever\n", "line 3"},
    };
    for (const Case& c : cases) {
        VssFixtureWriter writer;
        std::string error;
        EXPECT_FALSE(parseVssWriterFixture(c.text, writer, error)) << c.text;
        // Searching backwards from position 0 can match only at the very start, so the message
        // must begin with the line's name.
        EXPECT_EQ(error.rfind(c.line, 0), 0u) << error;
    }
}

TEST(GuidText, RoundTripsAndRejectsOtherText)
{
    GUID guid{};
    ASSERT_EQ(clsidFromString(L"{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}", guid), S_OK);
    EXPECT_EQ(guidText(guid), "{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}");
    // In turn: no braces, one digit short, a character after the closing brace, and a letter that
    // is no hexadecimal digit.
    for (const wchar_t* bad : {L"a65faa63-5ea8-4ebc-9dbd-a0c4db26912a", L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912}",
                               L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}x", L"{g65faa63-5ea8-4ebc-9dbd-a0c4db26912a}"})
        EXPECT_EQ(clsidFromString(bad, guid), CO_E_CLASSSTRING);
    // The successful parse above had filled guid, so finding it zero shows that a failed parse
    // clears its output.
    EXPECT_EQ(guid, GUID{});
}

} // namespace
} // namespace platform
