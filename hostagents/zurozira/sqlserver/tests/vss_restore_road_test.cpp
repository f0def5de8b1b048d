/*
 * Tests the two halves of a restore through the writer: rewriting the saved backup document so
 * that it describes one database on the target instance, and the sequence of requestor calls that
 * uses it. The document tests compare the whole text and the copy saved next to the original with
 * the ending -mod. The database tests put in a scripted requestor that records its calls and can
 * be told to fail at a given step, then compare the recorded order, the copied files and the log.
 * The second fixture derives from the first and adds prepared options.
 */
#include "hostagents/zurozira/sqlserver/vss_restore_road.h"

#include "hostagents/zurozira/sqlserver/tests/scripted_restore_requestor.h"
#include "hostagents/zurozira/sqlserver/tests/vss_restore_host.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/backup_application.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Two writers' components; the second writer has the database again, from another instance.
const char* const kSavedDocument =
    "<BACKUP_COMPONENTS xmlns=\"x-schema:#Saved\" version=\"1.2\" bootableSystemStateBackup=\"no\" "
    "selectComponents=\"yes\" backupType=\"full\" partialFileSupport=\"\" snapshotSetId=\"{5e7}\">\n"
    "  <WRITER_COMPONENTS xmlns=\"x-schema:#Other\" instanceId=\"i1\" writerId=\"w1\" instanceName=\"SQL Writer\" "
    "backupSchema=\"0\">\n"
    "    <COMPONENT logicalPath=\"OLD\\INST\" componentName=\"master\" componentType=\"database\">"
    "<BACKUP_METADATA metadata=\"m0\"/></COMPONENT>\n"
    "    <COMPONENT logicalPath=\"OLD\\INST\" componentName=\"SALES\" componentType=\"database\">"
    "<BACKUP_METADATA metadata=\"a&amp;b&lt;&quot;c\"/></COMPONENT>\n"
    "    <COMPONENT logicalPath=\"OLD\\INST\" componentName=\"Bare\" componentType=\"database\"/>\n"
    "  </WRITER_COMPONENTS>\n"
    "  <writer_components instanceId=\"i2\" writerId=\"w1\" instanceName=\"SQL Writer\">\n"
    "    <COMPONENT logicalPath=\"OLD\\INST2\" componentName=\"Sales\" componentType=\"database\">"
    "<BACKUP_METADATA metadata=\"\"/></COMPONENT>\n"
    "  </writer_components>\n"
    "</BACKUP_COMPONENTS>\n";

// The root element as the rewrite produces it. The saved namespace x-schema:#Saved gives way to
// this fixed one and partialFileSupport is gone, while the other attributes keep their saved
// values, snapshotSetId among them.
const std::string kRoot = "<BACKUP_COMPONENTS xmlns=\"x-schema:#VssComponentMetadata\" version=\"1.2\" "
                          "bootableSystemStateBackup=\"no\" selectComponents=\"yes\" backupType=\"full\" "
                          "snapshotSetId=\"{5e7}\">";
// Fits a component that has a child element. The component without metadata closes itself, so its
// case spells out its own ending.
const std::string kEnd = "</COMPONENT></WRITER_COMPONENTS></BACKUP_COMPONENTS>";

// The database fixture further down builds on this class, so a helper added here is available to
// both groups of tests.
class SqlVssRestoreDocumentTest : public sqlserver_testing::VssRestoreHost {};

// The rewrite keeps a single writer with a single component and puts the target instance into
// logicalPath. For "sales" both SALES under i1 and Sales under i2 match, and the later one wins
// with its own spelling and its own writer attributes. With the path old\inst only the component
// under i1 remains. Element names are matched without regard to case too, since i2 sits in a
// lower-case writer_components.
TEST_F(SqlVssRestoreDocumentTest, RewritesTheSavedDocumentForOneDatabaseOnTheTargetInstance)
{
    write("C:\\meta\\backup.xml", kSavedDocument);
    struct Case {
        const char* name;
        const char* database;
        const char* databasePath;
        std::string expected;
    } cases[] = {
        {"a later writer's match replaces the first", "sales", "",
         kRoot +
             "<WRITER_COMPONENTS instanceId=\"i2\" writerId=\"w1\" instanceName=\"SQL Writer\">"
             "<COMPONENT logicalPath=\"NEW\\I&amp;1\" componentName=\"Sales\" componentType=\"database\">"
             "<BACKUP_METADATA xmlns=\"\" metadata=\"\"/>" +
             kEnd},
        {"only the database path's component", "Sales", "old\\inst",
         kRoot +
             "<WRITER_COMPONENTS instanceId=\"i1\" writerId=\"w1\" instanceName=\"SQL Writer\" backupSchema=\"0\">"
             "<COMPONENT logicalPath=\"NEW\\I&amp;1\" componentName=\"SALES\" componentType=\"database\">"
             "<BACKUP_METADATA xmlns=\"\" metadata=\"a&amp;b&lt;&quot;c\"/>" +
             kEnd},
        {"a component without metadata", "Bare", "",
         kRoot + "<WRITER_COMPONENTS instanceId=\"i1\" writerId=\"w1\" instanceName=\"SQL Writer\" backupSchema=\"0\">"
                 "<COMPONENT logicalPath=\"NEW\\I&amp;1\" componentName=\"Bare\" componentType=\"database\"/>"
                 "</WRITER_COMPONENTS></BACKUP_COMPONENTS>"},
        {"no such component", "Orders", "", ""},
        {"not from that instance", "master", "OLD\\INST2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each case so that the existence check below proves that this very call
        // wrote the file.
        fs::remove(hostPath("C:\\meta\\backup.xml-mod"));
        VssRestoreOptions options;
        options.databaseName = c.database;
        options.databasePath = c.databasePath;
        // The ampersand has to be escaped on the way out: NEW\I&1 must appear as NEW\I&amp;1, or
        // the document would not be well formed.
        options.sqlInstance = "NEW\\I&1";
        const std::string text = rewriteBackupMetadata(options, "C:\\meta\\backup.xml");
        EXPECT_EQ(text, c.expected);
        // The file is written even when no component matches, in which case it is as empty as the
        // returned text.
        ASSERT_TRUE(fs::exists(hostPath("C:\\meta\\backup.xml-mod")));
        EXPECT_EQ(read("C:\\meta\\backup.xml-mod"), text);
        if (!text.empty()) {
            const std::string lint = "xmllint --noout '" + hostPath("C:\\meta\\backup.xml-mod").string() + "'";
            // An independent parser confirms that the text is well-formed XML, which the
            // comparison with a hand-written string cannot do. The test therefore needs xmllint on
            // the machine that runs it.
            EXPECT_EQ(std::system(lint.c_str()), 0);
        }
    }
}

// These names contain bytes that are not valid UTF-8 or characters that XML 1.0 forbids. Escaping
// cannot help, as such a character may not even appear as a character reference, so the rewrite
// has to give up instead of handing on a document that no parser accepts.
TEST_F(SqlVssRestoreDocumentTest, AnInstanceNameNoDocumentCanCarryGivesNoDocument)
{
    write("C:\\meta\\backup.xml", kSavedDocument);
    for (const char* instance :
         {"NEW\\\xff", "NEW\\\x01I", "NEW\\I\x1b", "NEW\\I\xef\xbf\xbf", "NEW\\\xef\xbf\xbeI", "NEW\\\xed\xa0\x80"}) {
        SCOPED_TRACE(instance);
        VssRestoreOptions options;
        options.databaseName = "Sales";
        options.sqlInstance = instance;
        EXPECT_EQ(rewriteBackupMetadata(options, "C:\\meta\\backup.xml"), "");
        EXPECT_EQ(read("C:\\meta\\backup.xml-mod"), "");
    }
}

// With useMetadata the text is returned byte for byte, with its other databases and old instance
// names, and no -mod file appears.
TEST_F(SqlVssRestoreDocumentTest, WithUseMetadataTheSavedDocumentIsRestoredAsItIs)
{
    write("C:\\meta\\backup.xml", kSavedDocument);
    VssRestoreOptions options;
    options.databaseName = "Sales";
    options.useMetadata = true;
    options.debug = true;
    EXPECT_EQ(rewriteBackupMetadata(options, "C:\\meta\\backup.xml"), kSavedDocument);
    EXPECT_FALSE(fs::exists(hostPath("C:\\meta\\backup.xml-mod")));

    // The same options now take the rewriting path. As debug is still set, the rewritten document
    // must also show up in the log.
    options.useMetadata = false;
    const std::string text = rewriteBackupMetadata(options, "C:\\meta\\backup.xml");
    EXPECT_TRUE(logged("Modified Backup Metadata\n")) << log_.text();
    EXPECT_TRUE(logged(text)) << log_.text();
    // A saved document that cannot be read yields an empty text, the same answer as for a database
    // that is not in it, so callers have one failure value to test.
    EXPECT_EQ(rewriteBackupMetadata(options, "C:\\meta\\missing.xml"), "");
}

// Each path is split at its last separator into folder and file name, which become the path and
// the file spec of a file set.
TEST_F(SqlVssRestoreDocumentTest, AddsOneLogicalAndOneDataFileComponentPerFile)
{
    auto application =
        std::make_shared<VssApplication>("Sales", "Sales", "SqlServerWriter", "SQLServer", "NEW\\I", "\\NEW\\I\\Sales");
    VssRestoreOptions options;
    // The second path mixes both separators and is split at the slash into C:\Logs and
    // Sales_log.ldf. The last two lack a folder or a file name and are left out, so four entries
    // give two components.
    options.metadataFiles = {"C:\\Data\\Sales.mdf", "C:\\Logs/Sales_log.ldf", "NoFolder.ndf", "C:\\Data\\"};
    options.addDatabaseComponents(application);
    ASSERT_EQ(application->getLogicalComponents().size(), 1u);
    const std::shared_ptr<LogicalComponent> logical = application->getLogicalComponents()[0];
    EXPECT_EQ(logical->getName(), "Sales");
    EXPECT_EQ(logical->getType(), "SqlServerWriter");
    struct Expected {
        const char* name;
        const char* folder;
    } expected[] = {{"Sales.mdf", "C:\\Data"}, {"Sales_log.ldf", "C:\\Logs"}};
    // Stops the test on a wrong count, because the loop below indexes the list.
    ASSERT_EQ(logical->getPhysicalComponents().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const std::shared_ptr<PhysicalComponent> physical = logical->getPhysicalComponents()[i];
        EXPECT_EQ(physical->getName(), expected[i].name);
        EXPECT_EQ(physical->getType(), "VSS Application Data File");
        // An assertion rather than an expectation, since the following lines dereference the
        // pointer.
        ASSERT_TRUE(physical->getFilesetDesc());
        EXPECT_EQ(physical->getFilesetDesc()->getFullPath(), expected[i].folder);
        EXPECT_EQ(physical->getFilesetDesc()->getSpec(), expected[i].name);
        EXPECT_FALSE(physical->getFilesetDesc()->isRecursive());
    }
}

using sqlserver_testing::ScriptedRequestor;

// Prepares the options as a successful identification leaves them, so that restoreDatabase can be
// tested without the metadata search. Each test then changes only the fields it is about.
class SqlVssRestoreDatabaseTest : public SqlVssRestoreDocumentTest {
protected:
    void SetUp() override
    {
        write("M:\\img\\Data\\Sales.mdf", std::string(700 * 1024, 'd'));
        write("M:\\img\\Logs\\Sales_log.ldf", "log");
        options_.databaseName = "Sales";
        options_.newName = "Sales2";
        options_.recover = true;
        options_.sqlInstance = "NEW\\I";
        options_.metadataFiles = {"C:\\Data\\Sales.mdf", "C:\\Logs\\Sales_log.ldf"};
        options_.sourceFiles = {"M:\\img\\Data\\Sales.mdf", "M:\\img\\Logs\\Sales_log.ldf"};
        // By default the files go back to their original places. Tests with a new location replace
        // this list as well, because the restore is given targets that are already worked out.
        options_.targetFiles = options_.metadataFiles;
        options_.pathMapping = {{"C:\\Data", "M:\\img\\Data"}, {"C:\\Logs", "M:\\img\\Logs"}};
    }
    // Runs one restore with a scripted requestor. The codes map a call's name to the result it
    // shall return, so a negative value makes that step fail, and a call without an entry is
    // expected to succeed.
    bool restore(const std::map<std::string, int32_t>& codes = {})
    {
        // A test may restore several times, and each run is judged by its own calls.
        calls_.clear();
        std::vector<std::shared_ptr<Application>> applications = {std::make_shared<VssApplication>(
            "Sales", "Sales", "SqlServerWriter", "SQLServer", "NEW\\I", "\\NEW\\I\\Sales")};
        // The factory hands over ownership, so the requestor is gone by the time restoreDatabase
        // returns. It records into calls_, which belongs to the fixture and outlives it.
        return restoreDatabase(options_, "<doc/>", applications,
                               [&] { return std::make_unique<ScriptedRequestor>(calls_, codes); });
    }
    // The calls of a restore that runs to its end, in the order they must happen. Tests that
    // differ in one step overwrite entry 2, the prepareRestore line, so its position matters.
    std::vector<std::string> road(const std::string& paths, const char* completed)
    {
        return {"setBackupConfigXmlDoc <doc/>", "initializeRestore Sales@NEW\\I legacy=0",
                "prepareRestore recover=1 Sales@NEW\\I names{Sales=Sales2} paths{" + paths + "} fileLevel=0",
                std::string("completeRestore ") + completed, "released"};
    }

    VssRestoreOptions options_;
    std::vector<std::string> calls_;
};

// With a copy to a new location the writer must be told where the files now are, not where they
// lie on the image. Both original folders are therefore mapped to D:\New\db, and the image folders
// in pathMapping do not appear.
TEST_F(SqlVssRestoreDatabaseTest, CopyWithANewLocationMapsEveryFolderThere)
{
    options_.copyFiles = true;
    options_.newLocation = "D:\\New\\db";
    options_.targetFiles = {"D:\\New\\db\\Sales.mdf", "D:\\New\\db\\Sales_log.ldf"};
    ASSERT_TRUE(restore()) << log_.text();
    EXPECT_EQ(calls_, road("C:\\Data=D:\\New\\db;C:\\Logs=D:\\New\\db", "1"));
    EXPECT_TRUE(logged("Creating directories - D:\\New\\db")) << log_.text();
    for (size_t i = 0; i < options_.sourceFiles.size(); ++i)
        EXPECT_TRUE(sameBytes(options_.sourceFiles[i], options_.targetFiles[i])) << options_.targetFiles[i];
}

// Files that return to their original folders need no path mapping, so the writer gets an empty
// one although pathMapping is filled.
TEST_F(SqlVssRestoreDatabaseTest, CopyWithoutANewLocationSendsTheFilesBackWhereTheyWere)
{
    options_.copyFiles = true;
    // Without a new name the name mapping is empty as well, instead of the Sales=Sales2 of the
    // other tests.
    options_.newName.clear();
    ASSERT_TRUE(restore()) << log_.text();
    std::vector<std::string> expected = road("", "1");
    expected[2] = "prepareRestore recover=1 Sales@NEW\\I names{} paths{} fileLevel=0";
    EXPECT_EQ(calls_, expected);
    EXPECT_TRUE(logged("Creating directories - C:\\Logs")) << log_.text();
    for (size_t i = 0; i < options_.sourceFiles.size(); ++i)
        EXPECT_TRUE(sameBytes(options_.sourceFiles[i], options_.targetFiles[i])) << options_.targetFiles[i];
}

// Nothing is copied, so pathMapping goes to the writer unchanged and the database is to use its
// files on the mounted image.
TEST_F(SqlVssRestoreDatabaseTest, WithoutCopyTheWriterUsesTheFilesOnTheImage)
{
    options_.recover = false;
    ASSERT_TRUE(restore()) << log_.text();
    std::vector<std::string> expected = road("C:\\Data=M:\\img\\Data;C:\\Logs=M:\\img\\Logs", "0");
    // The 9 is the length of "recover=1", the part of the expected line that changes with the
    // option.
    expected[2].replace(expected[2].find("recover=1"), 9, "recover=0");
    EXPECT_EQ(calls_, expected);
    // The original folder must not even be created when no copy was asked for.
    EXPECT_FALSE(fs::exists(root_.path() / "drives" / "C" / "Data"));
}

TEST_F(SqlVssRestoreDatabaseTest, FailuresEndTheRestoreAndReleaseTheRequestor)
{
    // One of the two targets is present already. A failed preparation looks for such files and
    // names them in the log as a possible cause.
    write("C:\\Data\\Sales.mdf", "old");
    struct Case {
        const char* name;
        std::map<std::string, int32_t> codes;
        bool copy;
        // A failing step is itself recorded and the later ones are not. A failed initializeRestore
        // gives two calls, the document and itself, and with the release three entries.
        size_t calls; // the road's calls made, then the release
        const char* line;
    } cases[] = {
        {"validation", {{"initializeRestore", -5}}, false, 2, "Failed to validate applications for restore"},
        {"preparation",
         {{"prepareRestore", -5}},
         false,
         3,
         "Target file: C:\\Data\\Sales.mdf exists. This may be causing the failure"},
        {"completion", {{"completeRestore", -5}}, false, 4, "Failed to mark restore complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        options_.copyFiles = c.copy;
        EXPECT_FALSE(restore(c.codes));
        ASSERT_EQ(calls_.size(), c.calls + 1);
        EXPECT_EQ(calls_.back(), "released");
        EXPECT_TRUE(logged(c.line)) << log_.text();
    }
    EXPECT_FALSE(logged("Target file: C:\\Logs\\Sales_log.ldf exists"));
}

// The copy runs after prepareRestore, so by then the writer is waiting for the outcome. A failed
// copy must still reach completeRestore, with 0, and must not simply leave.
TEST_F(SqlVssRestoreDatabaseTest, AFailedCopyFailsTheRestoreAndTellsTheWriterNothingWasRestored)
{
    options_.copyFiles = true;
    options_.sourceFiles[1] = "M:\\img\\Logs\\missing.ldf";
    EXPECT_FALSE(restore());
    EXPECT_EQ(calls_[3], "completeRestore 0");
    EXPECT_EQ(calls_.back(), "released");
    EXPECT_TRUE(logged("Failed to copy file M:\\img\\Logs\\missing.ldf. Database may be in inconsistent state"))
        << log_.text();
    // The first file was copied before the second failed, and it stays: a failed copy is not
    // rolled back.
    EXPECT_TRUE(sameBytes("M:\\img\\Data\\Sales.mdf", "C:\\Data\\Sales.mdf"));
}

} // namespace
