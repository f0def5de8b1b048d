// The restore road over the VSS stand-in: a document saved by a real backup road, restored as the VSS restore
// handlers drive it, with every call the writers receive read back from the stand-in's record.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/vss_snapshot_set.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Shared by the writer file, the expected record lines and the dependency of the Web Writer. These
// must name the same writer, or the expected calls and the refusal would not match.
constexpr char kSqlId[] = "{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}";
// Results travel as signed 32-bit integers. The value is above the signed maximum, so it is cast
// once here to compare equal to what the requestor returns.
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);

// Discovery answers -1, so a restore that came to depend on it would fail instead of working on
// made-up data. The release is a plain member because some behaviour is chosen by it, and a test
// sets it before initializeRestore.
class RestoreRequestor : public VssRequestor {
public:
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    std::string hostOsRelease() override { return osRelease; }

    std::string osRelease = "Microsoft Windows Server 2016";
};

BackupApplication salesApplication()
{
    BackupApplication sales;
    sales.name = "Sales";
    sales.type = VssWriterNames::kSqlServerWriter;
    sales.fullPath = "\\SRV\\Sales";
    sales.logicalComponents.resize(1);
    // The first path is spelled with doubled backslashes, E:\\sql\\, on purpose: a mapping for
    // E:\sql must still match it, while AddNewTarget must receive the doubled spelling unchanged.
    // E:\other is mapped by no case, so it exercises the message for a file set without a target.
    sales.logicalComponents[0].physicalComponents = {
        {"E:\\\\sql\\\\", "sales.mdf"}, {"E:\\logs", "*.ldf"}, {"E:\\other", "x.ndf"}};
    return sales;
}

class VssRestoreRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        // One writer with two components under the same logical path. Sales is the database that
        // gets backed up and restored; Hr is there to show that what concerns Sales does not spill
        // over to its neighbour.
        writeWriter("10-sql",
                    std::string("name=SqlServerWriter\nid=") + kSqlId +
                        "\ninstance={00000000-0000-0000-0000-0000000000a1}\nsource=transacteddb\n"
                        "component=Sales\nlogicalpath=SRV\nselectable=true\nnotify=true\n"
                        "databasefile=E:\\sql\\|sales.mdf|false\n"
                        "component=Hr\nlogicalpath=SRV\nselectable=true\ndatabasefile=E:\\hr\\|hr.mdf|false\n");
        for (const char* folder : {"sql", "hr"})
            fs::create_directories(root_.path() / "drives" / "E" / folder);
        // The level belongs to the logger singleton and would outlast the test, which is why
        // TearDown sets it back to INFO.
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
        // Must come last: the backup reads the volumes, writer file and folders prepared above.
        // Whatever a test adds afterwards is therefore absent from this document.
        document_ = backUp();
    }
    void TearDown() override
    {
        // Faults are process-wide as well. Clearing them here keeps one test's fault out of the
        // next, even when a test ends early.
        platform::clearFaults();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
    }

    void writeWriter(const std::string& file, const std::string& text)
    {
        ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), file, text));
    }

    // The document of a whole backup road of the Sales database.
    std::string backUp()
    {
        // The steps follow the order of a real backup, and the document is read only after
        // backupComplete. The checks are EXPECT because gtest's ASSERT macros need a function
        // returning void; a failed step is reported and the road goes on.
        std::vector<BackupApplication> applications = {salesApplication()};
        RestoreRequestor requestor;
        GUID setId{};
        EXPECT_EQ(requestor.initializeBackup(applications, platform::kSystemVssProviderId, true, 0), 0);
        requestor.setProviderId(platform::kSystemVssProviderId);
        EXPECT_EQ(requestor.CreateVssSnapshotSet(setId, false), 0);
        EXPECT_EQ(requestor.prepareSnapshotSet(), 0);
        EXPECT_EQ(requestor.activateSnapshotSet(), 0);
        EXPECT_EQ(requestor.backupComplete(true), 0);
        std::string document;
        requestor.getBackupConfigXmlDoc(document);
        // Catches a document without the Sales component during set-up, printing it, instead of
        // leaving each restore test to fail for a less obvious reason.
        EXPECT_NE(document.find("componentName=\"Sales\""), std::string::npos) << document;
        return document;
    }

    // Reads the record and then deletes it, so each call returns just what the writers received
    // since the previous one. Loops over several cases rely on this. When no call was recorded
    // there is no file, and fs::remove on a missing file simply returns false.
    std::vector<std::string> restoreLog()
    {
        std::string text;
        platform::readWholeFile((root_.path() / "vss" / "restore.log").string(), text);
        std::vector<std::string> lines;
        // Each line is cut at its newline and the next search starts one past it. For "a\nb\n"
        // start goes 0, 2, 4, and 4 is the size, which ends the loop without adding an empty last
        // line.
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        fs::remove(root_.path() / "vss" / "restore.log");
        return lines;
    }

    // Builds one record line for a call about the Sales component: tab-separated name, writer id,
    // the figure 1, logical path, component name, then the arguments. PreRestore and PostRestore
    // concern no single component and stand bare in the expected lists.
    static std::string call(const std::string& name, const std::string& rest)
    {
        return name + "\t" + kSqlId + "\t1\tSRV\tSales\t" + rest;
    }

    core_testing::TempPlatformRoot root_{"vss-restore"};
    core_testing::LogCapture log_;
    std::string document_;
};

TEST_F(VssRestoreRoadTest, TheRoadSelectsRenamesRetargetsAndTellsTheWriters)
{
    using Mapping = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        // False adds a SetAdditionalRestores call with true, telling the writer that logs will
        // follow. With true the expected lists hold no such call.
        bool recoverDB;
        // Chooses how the keys of paths are read: as folders when false, as full file paths when
        // true. The wording of the message for an unmapped path changes with it.
        bool fileLevel;
        // Keys match the database name ignoring case. std::map sorts "SALES" before "sales", and
        // the expected option holds Sales2, so the first match in map order wins over "never".
        Mapping names;
        // AddNewTarget takes a folder, so a file-level target loses its last part:
        // F:\new\sales2.mdf is recorded as F:\new. A target without a backslash, such as nofolder,
        // is passed on whole.
        Mapping paths;
        // Handed to completeRestore and seen again in SetFileRestoreStatus: true is recorded as 2,
        // false as 1. PostRestore follows in both cases.
        bool succeeded;
        // Compared as a whole list, so order counts: selection and options come before the
        // targets, the targets before PreRestore, and the status between PreRestore and
        // PostRestore.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"folders, renamed, logs to follow",
         false,
         false,
         {{"HR", "Hr2"}, {"SALES", "Sales2"}, {"sales", "never"}},
         {{"E:\\sql", "F:\\new"}, {"E:\\logs", "F:\\logs"}},
         true,
         {call("SetSelectedForRestore", "true"), call("SetAdditionalRestores", "true"),
          call("SetRestoreOptions", "\"New Component Name\" = \"Sales2\""),
          call("AddNewTarget", "E:\\\\sql\\\\\tsales.mdf\tfalse\tF:\\new"),
          call("AddNewTarget", "E:\\logs\t*.ldf\ttrue\tF:\\logs"), "PreRestore", call("SetFileRestoreStatus", "2"),
          "PostRestore"}},
        {"files, recovered, copy failed",
         true,
         true,
         {},
         {{"E:\\sql\\sales.mdf", "F:\\new\\sales2.mdf"}, {"E:\\logs\\*.ldf", "nofolder"}},
         false,
         {call("SetSelectedForRestore", "true"), call("AddNewTarget", "E:\\\\sql\\\\\tsales.mdf\tfalse\tF:\\new"),
          call("AddNewTarget", "E:\\logs\t*.ldf\ttrue\tnofolder"), "PreRestore", call("SetFileRestoreStatus", "1"),
          "PostRestore"}},
        {"no mappings",
         true,
         false,
         {},
         {},
         true,
         {call("SetSelectedForRestore", "true"), "PreRestore", call("SetFileRestoreStatus", "2"), "PostRestore"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case, so that a message logged for one case cannot satisfy the check of a
        // later one.
        core_testing::LogCapture log;
        std::vector<BackupApplication> applications = {salesApplication()};
        RestoreRequestor requestor;
        requestor.setBackupConfigXmlDoc(document_);
        ASSERT_EQ(requestor.initializeRestore(applications, true), 0);
        ASSERT_EQ(requestor.isRestoreSupported(applications), 0);
        ASSERT_EQ(requestor.prepareRestore(c.recoverDB, applications, c.names, c.paths, c.fileLevel), 0);
        ASSERT_EQ(requestor.completeRestore(c.succeeded), 0);
        EXPECT_EQ(restoreLog(), c.expected);
        // E:\other has no entry in either mapping. It gets a log message but no AddNewTarget call,
        // and prepareRestore still returns 0. With no mappings at all the message is not looked
        // for.
        if (!c.paths.empty()) {
            EXPECT_NE(log.text().find(std::string(c.fileLevel ? "Mapping file path not found for "
                                                              : "Mapping path not found for ") +
                                      "E:\\other"),
                      std::string::npos)
                << log.text();
        }
        // Expected in each case, including the one whose copy failed: the text announces that a
        // status is being sent, not that the restore succeeded.
        EXPECT_NE(log.text().find("Notify the restore succeeded status to the component: Sales logicalpath: SRV"),
                  std::string::npos);
    }
}

// A single application that restores without its writers is enough to silence the whole list:
// Sales alone would be selected, renamed and retargeted, yet here the record stays empty and both
// calls still return 0.
TEST_F(VssRestoreRoadTest, ApplicationsWhoseWritersCannotRestoreSendNothing)
{
    BackupApplication virtualMachine;
    virtualMachine.name = "Web";
    virtualMachine.type = VssWriterNames::kHyperVWriter;
    virtualMachine.path = "VM-ONE";
    BackupApplication mailbox;
    mailbox.name = "Mailbox";
    mailbox.type = VssWriterNames::kExchangeWriter;
    mailbox.friendlyType = "Exchange";
    struct Case {
        BackupApplication extra;
        const char* release;
    };
    // The virtual machine is tried on the 2016 release, so its type decides. For the mailbox the
    // release matters, and both spellings of Windows Server 2003, with and without R2, must be
    // recognised.
    const Case cases[] = {{virtualMachine, "Microsoft Windows Server 2016"},
                          {mailbox, "Microsoft Windows Server 2003 R2"},
                          {mailbox, "Microsoft Windows Server 2003"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.name + " on " + c.release);
        std::vector<BackupApplication> applications = {salesApplication()};
        RestoreRequestor requestor;
        requestor.osRelease = c.release;
        requestor.setBackupConfigXmlDoc(document_);
        ASSERT_EQ(requestor.initializeRestore(applications, true), 0);
        // Added after initializeRestore, so the decision under test has to be made from the list
        // that prepareRestore receives.
        applications.push_back(c.extra);
        EXPECT_EQ(requestor.prepareRestore(false, applications, {{"Sales", "S2"}}, {{"E:\\sql", "F:\\"}}, false), 0);
        EXPECT_EQ(requestor.completeRestore(true), 0);
        EXPECT_EQ(restoreLog(), std::vector<std::string>{});
    }
    // Exchange on a later server restores with its writers.
    std::vector<BackupApplication> applications = {salesApplication(), mailbox};
    // Keeps the default 2016 release and has neither document nor initialization: the question is
    // answered from the release and the applications alone.
    RestoreRequestor later;
    EXPECT_FALSE(isRestoreWithoutWriters(later, applications));
}

TEST_F(VssRestoreRoadTest, ValidationFindsTheApplicationsInTheDocumentsWriters)
{
    BackupApplication fileSystem;
    fileSystem.name = "E:\\";
    fileSystem.type = "FileSystem";
    BackupApplication missing = salesApplication();
    missing.name = "Payroll";
    missing.fullPath = "\\SRV\\Payroll";
    struct Case {
        const char* name;
        std::vector<BackupApplication> applications;
        // 1 means that no application in the list needs a writer, 0 that those which do were found
        // in the document. One missing database makes the whole list invalid, even though Sales
        // beside it is found.
        int32_t result;
    };
    const Case cases[] = {
        {"none", {}, 1},
        {"file systems only", {fileSystem}, 1},
        {"the database", {fileSystem, salesApplication()}, 0},
        {"a database the document lacks", {salesApplication(), missing}, kInvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::LogCapture log;
        std::vector<BackupApplication> applications = c.applications;
        RestoreRequestor requestor;
        requestor.setBackupConfigXmlDoc(document_);
        // Validation belongs to initializeRestore on Windows Server 2003 only: here it is asked directly.
        ASSERT_EQ(requestor.initializeRestore(applications, true), 0);
        EXPECT_EQ(requestor.validateSelectedApplicationsForRestore(applications), c.result);
        // Returns 0 for the list with Payroll too, so this call cannot replace the validation: it
        // does not report a database missing from the document.
        EXPECT_EQ(requestor.isRestoreSupported(applications), 0);
        if (c.result == kInvalidArgument) {
            EXPECT_NE(log.text().find("Application Payroll doesnot exist on the server. Check application "
                                      "availability..."),
                      std::string::npos);
        }
    }

    // A document that is not the service's own is refused by InitializeForRestore.
    core_testing::LogCapture log;
    std::vector<BackupApplication> applications = {salesApplication()};
    RestoreRequestor requestor;
    requestor.setBackupConfigXmlDoc("<NOT_A_DOCUMENT/>");
    EXPECT_EQ(requestor.initializeRestore(applications, true), static_cast<int32_t>(0x80042311u));
    EXPECT_NE(log.text().find("failed: VSS_E_INVALID_XML_DOCUMENT"), std::string::npos);
}

// The Web Writer file is written after SetUp has made the document, so the dependency has to be
// found among the writers present at restore time, not among those that were backed up.
TEST_F(VssRestoreRoadTest, ARestoreUnderADependentComponentIsRefused)
{
    writeWriter("20-web", std::string("name=Web Writer\nid={b0b0b0b0-0000-0000-0000-0000000000b0}\n"
                                      "instance={00000000-0000-0000-0000-0000000000b1}\n"
                                      "component=Site\ncaption=Company Site\nlogicalpath=WEB\nselectable=true\n"
                                      "dependency=") +
                              kSqlId + "|SRV|Sales\n");
    std::vector<BackupApplication> applications = {salesApplication()};
    RestoreRequestor requestor;
    requestor.setBackupConfigXmlDoc(document_);
    ASSERT_EQ(requestor.initializeRestore(applications, true), 0);
    // The text is compared exactly, including the two spaces after Sales. The dependent component
    // appears by its caption, Company Site, and not by its name, Site.
    const std::string reason =
        "Application Sales  cannot be restored as VSS application Company Site of type Web Writer depends on it.";
    EXPECT_EQ(requestor.isRestoreSupported(applications), 5571);
    // Asked a second time to show that the answer is stable and that the stored message still
    // equals one reason, not two joined together.
    EXPECT_EQ(requestor.isRestoreSupported(applications), 5571);
    EXPECT_EQ(requestor.getErrorMsg(), reason);
    EXPECT_NE(log_.text().find("isRestoreSupported - " + reason), std::string::npos);

    // Another database of the writer is no component of the dependency.
    BackupApplication hr = salesApplication();
    // Name and full path change together, since a SQL Server application is matched by both.
    // Writer and logical path stay those of Sales, which leaves the component name as the
    // difference that lifts the refusal.
    hr.name = "Hr";
    hr.fullPath = "\\SRV\\Hr";
    RestoreRequestor other;
    other.setBackupConfigXmlDoc(document_);
    std::vector<BackupApplication> hrOnly = {hr};
    ASSERT_EQ(other.initializeRestore(hrOnly, true), 0);
    EXPECT_EQ(other.isRestoreSupported(hrOnly), 0);
}

TEST_F(VssRestoreRoadTest, ANewNameThatWouldRewriteTheOptionsIsRefused)
{
    // The new name is placed between quotes in the restore options. The first one would turn the
    // text into "New Component Name" = "Sales" "Restore Point" = "x", which is two options instead
    // of one. A line break or a tab in the name is refused as well.
    for (const char* name : {"Sales\" \"Restore Point\" = \"x", "Sales\nTwo", "Sales\tTwo"}) {
        SCOPED_TRACE(name);
        core_testing::LogCapture log;
        std::vector<BackupApplication> applications = {salesApplication()};
        RestoreRequestor requestor;
        requestor.setBackupConfigXmlDoc(document_);
        ASSERT_EQ(requestor.initializeRestore(applications, true), 0);
        EXPECT_EQ(requestor.prepareRestore(true, applications, {{"Sales", name}}, {}, false), kInvalidArgument);
        std::vector<std::string> calls = restoreLog();
        // The component is already selected when the name is checked, so that one call is on
        // record. Neither options nor PreRestore may follow the refusal.
        EXPECT_EQ(calls, std::vector<std::string>{call("SetSelectedForRestore", "true")});
        EXPECT_NE(log.text().find("Refusing to restore database Sales as "), std::string::npos) << log.text();
    }
}

TEST_F(VssRestoreRoadTest, ComponentsAreHandedToTheApplicationsTheyServe)
{
    // Carries no full path and no components, so whatever the checks below find in it was filled
    // in from the document.
    BackupApplication sales;
    sales.name = "Sales";
    sales.type = VssWriterNames::kSqlServerWriter;
    BackupApplication fileSystem;
    fileSystem.name = "E:\\";
    fileSystem.type = "FileSystem";
    std::vector<BackupApplication> applications = {sales, fileSystem};
    RestoreRequestor requestor;
    requestor.setBackupConfigXmlDoc(document_);
    ASSERT_EQ(requestor.initializeRestore(applications, true), 0);
    EXPECT_EQ(requestor.assignComponentsToApplications(applications), 0);
    EXPECT_TRUE(applications[0].componentsAssigned);
    // The only database file of Sales lies on E:, hence exactly one volume, given by its volume
    // name in UTF-8 and not by its drive letter.
    EXPECT_EQ(applications[0].volumes, std::vector<std::string>{platform::toUtf8(platform::testing::kVolumeE)});
    // Path and spec are joined without a separator, so the expected E:\sql\sales.mdf also shows
    // that the assigned path keeps its closing backslash.
    std::vector<std::string> files;
    for (const BackupLogicalComponent& logical : applications[0].logicalComponents)
        for (const BackupFileSet& file : logical.physicalComponents)
            files.push_back(file.path + file.spec);
    EXPECT_NE(std::find(files.begin(), files.end(), "E:\\sql\\sales.mdf"), files.end());
    // A file system has no component in a writer. It must stay unassigned without making the call
    // fail for the whole list.
    EXPECT_FALSE(applications[1].componentsAssigned);
    EXPECT_TRUE(applications[1].logicalComponents.empty());
}

TEST_F(VssRestoreRoadTest, AFailingCallEndsTheRoadWithItsResult)
{
    struct Case {
        const char* fault;
        const char* callText;
        // Tells which of the two calls has to return the fault: the first three faults strike in
        // prepareRestore, the last two in completeRestore.
        bool inComplete;
    };
    const Case cases[] = {
        {"SetSelectedForRestore", "this->vssObject->SetSelectedForRestore(", false},
        {"AddNewTarget", "vssObject->AddNewTarget(", false},
        {"PreRestore", "this->vssObject->PreRestore(&async)", false},
        {"SetFileRestoreStatus", "vssObject->SetFileRestoreStatus(", true},
        {"PostRestore", "this->vssObject->PostRestore(&async)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        core_testing::LogCapture log;
        std::vector<BackupApplication> applications = {salesApplication()};
        RestoreRequestor requestor;
        requestor.setBackupConfigXmlDoc(document_);
        ASSERT_EQ(requestor.initializeRestore(applications, true), 0);
        // Set after initializeRestore, so that only the calls of the two steps below can meet it.
        platform::setFault(c.fault, 0x80042302);
        // The mapping for E:\sql is needed for the AddNewTarget case: without mappings that call
        // is not made and its fault would go unnoticed.
        int32_t prepared = requestor.prepareRestore(true, applications, {}, {{"E:\\sql", "F:\\"}}, false);
        // Runs even when prepareRestore has failed; its result is then left unchecked.
        int32_t completed = requestor.completeRestore(true);
        platform::clearFaults();
        EXPECT_EQ(c.inComplete ? completed : prepared, static_cast<int32_t>(0x80042302u));
        EXPECT_NE(log.text().find(std::string("ERROR: COM function ") + c.callText), std::string::npos) << log.text();
        // Called just to delete the record, so that its lines do not pile up from case to case.
        restoreLog();
    }
}

} // namespace
