#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_mount_host.h"
#include "hostagents/zurozira/vss/backup_application.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using sqlserver_testing::SqlMountHost;
using Mapping = std::map<std::string, std::string>;

// The bit pattern is above the largest int32_t, so it is written as unsigned and cast; the
// requestor then answers a negative, non-zero code. The same constant is turned into the error
// name that the restore test looks for in the message.
constexpr int32_t kVssFailure = static_cast<int32_t>(0x80042301u);

// The requestor's restore road as the test scripts it: each call answers its code and is recorded.
class ScriptedRequestor : public VssRequestor {
public:
    // Neither this nor the backup initialization below leaves an entry in calls; both only answer
    // -1, because the tests here go through the restore calls alone.
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    void logVssDiagnostics() override {}
    void setBackupConfigXmlDoc(const std::string& document) override
    {
        // The base class has to store the text as well, since the restore test reads it back
        // through getBackupConfigXmlDoc.
        VssRequestor::setBackupConfigXmlDoc(document);
        calls.push_back("document");
    }
    int32_t initializeRestore(std::vector<BackupApplication>& applications, bool) override
    {
        // The number of applications goes into the entry, so handing over one database reads
        // "initializeRestore 1".
        calls.push_back("initializeRestore " + std::to_string(applications.size()));
        return initialize;
    }
    int32_t prepareRestore(bool recover, const std::vector<BackupApplication>&, const Mapping& names,
                           const Mapping& paths, bool fileLevel) override
    {
        // Only the sizes of the two maps are recorded, not their contents: one renamed database
        // and the two folders of salesPaths() give "names=1 paths=2".
        calls.push_back(std::string("prepareRestore recover=") + (recover ? "1" : "0") +
                        " names=" + std::to_string(names.size()) + " paths=" + std::to_string(paths.size()) +
                        " file=" + (fileLevel ? "1" : "0"));
        return prepare;
    }
    int32_t completeRestore(bool succeeded) override
    {
        // The flag is what the service reports about the preceding stage, not the outcome of this
        // call. After a failed prepareRestore it is 0, while a completion that itself fails is
        // still recorded with 1.
        calls.push_back(std::string("completeRestore ") + (succeeded ? "1" : "0"));
        return complete;
    }

    // Zero means success for each stage, so a test sets only the stage that is to fail.
    int32_t initialize = 0, prepare = 0, complete = 0;
    // Kept in call order and compared as a whole, so an extra, missing or swapped call fails the
    // test.
    std::vector<std::string> calls;
};

// The target side of a mount: an empty instance plus the files where the mounted image shows them,
// on E:. The recorded paths of sales() are on D:, so an attach succeeds only if salesPaths() was
// applied.
class SqlAttachTest : public SqlMountHost {
protected:
    void SetUp() override
    {
        SqlMountHost::SetUp();
        save(served("MSSQLSERVER", "SQL Server 2019 (15.0.2000.5)"));
        // An attach needs the files to be present: removing either of these two makes it fail, as
        // later tests do on purpose.
        makeFile("E:\\Data\\Sales.mdf", "data");
        makeFile("E:\\Data\\Sales_log.ldf", "log");
        // A FILESTREAM container is a directory, so its counterpart on the mounted volume is a
        // folder and not a file.
        makeFolder("E:\\FS");
    }
    // Sales with a data file, a log file and a FILESTREAM container, as the backup recorded them.
    static std::shared_ptr<VssApplication> sales(const std::string& dataFolder = "D:\\SQL\\",
                                                 const std::string& dataSpec = "Sales.mdf")
    {
        // A specification of "*" alone stands for the folder itself: "D:\Stream\" with "*" becomes
        // E:\FS in the script, without a file name behind it.
        return sqlDatabase("Sales", "SRV",
                           {{dataFolder, dataSpec}, {"D:\\SQL\\", "Sales_log.ldf"}, {"D:\\Stream\\", "*"}});
    }
    // The keys have no trailing backslash although the folders in sales() do, so each lookup also
    // depends on the service bringing both to one form.
    static Mapping salesPaths() { return {{"D:\\SQL", "E:\\Data"}, {"D:\\Stream", "E:\\FS"}}; }

    int attach(const AppService::ApplicationList& applications, const Mapping& names, const Mapping& paths)
    {
        // Goes straight to the attach, without the restore stages. The result is 0 when the
        // database was attached and -1 when it was refused or failed.
        return service_.attachMountedDatabase(applications, names, paths, host_ + "\\MSSQLSERVER", "", "");
    }
    std::vector<std::string> filesOf(const std::string& database)
    {
        // The instance is loaded anew on each call, so the answer reflects what the last script
        // left behind and not an earlier copy.
        for (const auto& found : load("MSSQLSERVER").databases)
            if (found.name == database) {
                std::vector<std::string> files;
                for (const auto& file : found.files)
                    files.push_back(file.physical);
                return files;
            }
        // An absent database gives one explanatory entry instead of an empty list. A failed
        // comparison then names the database, and front() stays valid on the result.
        return {"(no database " + database + ")"};
    }

    // There is no requestor here, so the direct attach tests also show that attaching works
    // without VSS.
    SQLAppService service_{nullptr, &owner_};
};

TEST_F(SqlAttachTest, OneScriptAttachesTheDatabaseUnderItsNewNameWithItsFiles)
{
    ASSERT_EQ(attach({sales()}, {{"Sales", "Sales_M"}}, salesPaths()), 0);

    ASSERT_EQ(scripts().size(), 1u);
    // The text is compared to the last character. GO ends a batch, so the switch to master is
    // finished before CREATE DATABASE runs. The files keep their recorded order, and the
    // FILESTREAM directory name is the new database name with "_FS" added.
    EXPECT_EQ(scripts()[0], "SET LANGUAGE us_english;\n"
                            "USE master;\n"
                            "GO\n"
                            "CREATE DATABASE [Sales_M]\n"
                            "ON (FILENAME = N'E:\\Data\\Sales.mdf'),(FILENAME = N'E:\\Data\\Sales_log.ldf'),"
                            "(FILENAME = N'E:\\FS')\n"
                            "FOR ATTACH WITH FILESTREAM ( DIRECTORY_NAME = N'Sales_M_FS' )\n"
                            "GO\n");
    // Each entry is the name and the state joined by a colon, so this also proves that the
    // database came online.
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Sales_M:ONLINE"});
    EXPECT_EQ(filesOf("Sales_M"),
              (std::vector<std::string>{"E:\\Data\\Sales.mdf", "E:\\Data\\Sales_log.ldf", "E:\\FS"}));
    EXPECT_TRUE(leftInTemporaryFolder().empty()); // the script went after its run
}

TEST_F(SqlAttachTest, TheNewNameIsFoundByDatabaseNameForAnAvailabilityGroupDatabase)
{
    // An availability-group database is named \\LISTENER\\Sales; the name map is keyed by its database name.
    auto grouped = sqlserver_testing::sqlApplication(
        "\\LISTENER\\Sales", "SRV", "\\SRV\\Sales",
        {{"D:\\SQL\\", "Sales.mdf"}, {"D:\\SQL\\", "Sales_log.ldf"}});
    // The lookup has to take the part after the last backslash, "Sales", to find the new name. No
    // file of this database lies in D:\Stream, and that unused mapping does no harm.
    ASSERT_EQ(attach({grouped}, {{"Sales", "Sales_M"}}, salesPaths()), 0);
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Sales_M:ONLINE"});
}

TEST_F(SqlAttachTest, FolderWrittenWithDoubledAndTrailingBackslashesFindsItsMapping)
{
    // Without the C++ escaping the folder reads D:\\SQL\\. It must shrink to D:\SQL before it can
    // match the key in salesPaths().
    ASSERT_EQ(attach({sales("D:\\\\SQL\\\\")}, {{"Sales", "Sales_M"}}, salesPaths()), 0);
    EXPECT_EQ(filesOf("Sales_M").front(), "E:\\Data\\Sales.mdf");
}

TEST_F(SqlAttachTest, WildcardSpecificationOrMissingMappingAttachesNothing)
{
    // Only the data file's specification and the path map vary. In the last case the specification
    // is sound, but D:\SQL has no entry, so there is no mounted folder to take the file from.
    struct Case {
        const char* name;
        std::string spec;
        Mapping paths;
    } const cases[] = {
        {"question mark", "?", salesPaths()},
        {"star beside a name", "a*", salesPaths()},
        {"question mark in a name", "Sales?.mdf", salesPaths()},
        {"no mapping for the folder", "Sales.mdf", {{"D:\\Stream", "E:\\FS"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attach({sales("D:\\SQL\\", c.spec)}, {{"Sales", "Sales_M"}}, c.paths), -1);
        // The refusal comes before any script is started. Nothing is attached, so the cases can
        // share one instance without a reset.
        EXPECT_EQ(runs(), 0);
        EXPECT_TRUE(databaseNames("MSSQLSERVER").empty());
    }
}

TEST_F(SqlAttachTest, NameWithBracketOrQuoteAttachesUnderExactlyThatName)
{
    // The name is used twice in the script, within brackets and within a quoted string. T-SQL ends
    // the first at a single ] and the second at a single quote, so each must be doubled there.
    // Left as it is, the third name would close the identifier after x and start a second
    // statement.
    for (const std::string name : {"Sa]les", "O'Brien", "x]; DROP DATABASE [master"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(attach({sales()}, {{"Sales", name}}, salesPaths()), 0);
        EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{name + ":ONLINE"});
        // The next pass attaches the same files, so this database has to let go of them first. The
        // deletion must cope with the same awkward names.
        ASSERT_TRUE(service_.deleteDatabase(name, host_, "", "", true, false));
    }
}

TEST_F(SqlAttachTest, FileMissingOrHeldByAnotherDatabaseFailsWithSqlServersText)
{
    // A file of another database: SQL Server refuses it (Msg 5120), and nothing is attached.
    auto made = load("MSSQLSERVER");
    // Other owns only the log file; Sales.mdf is still free. One file in use is enough to make the
    // whole attach fail.
    made.databases.push_back(database("Other"));
    made.databases.back().files = {{"Other", "E:\\Data\\Sales_log.ldf"}};
    save(made);
    EXPECT_EQ(attach({sales()}, {{"Sales", "Sales_M"}}, salesPaths()), -1);
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Other:ONLINE"});

    // The Windows path is translated to the place in the test's file tree where makeFile put it.
    std::filesystem::remove(platform::hostPath("E:\\Data\\Sales.mdf"));
    // A fresh instance drops Other, which leaves the missing data file as the only possible cause
    // of the second failure.
    save(served("MSSQLSERVER", "SQL Server 2019 (15.0.2000.5)"));
    EXPECT_EQ(attach({sales()}, {{"Sales", "Sales_M"}}, salesPaths()), -1);
    EXPECT_TRUE(databaseNames("MSSQLSERVER").empty());
}

TEST_F(SqlAttachTest, RestoreThroughTheWriterOrByAttaching)
{
    // One row sets the two switches and the codes of the three VSS stages, then states the result,
    // the exact calls and whether Sales_M exists afterwards. The failures have separate results:
    // 5482 for initializeRestore, 5481 for prepareRestore and 5241 for completeRestore. With
    // recover set, a failure of the last two is replaced by the outcome of the attach, so those
    // rows expect 0.
    struct Case {
        const char* name;
        bool remount;
        bool recover;
        int32_t initialize, prepare, complete;
        int result;
        std::vector<std::string> calls;
        bool attached;
    } const cases[] = {
        {"remount with recover attaches without VSS",
         true,
         true,
         0,
         0,
         0,
         0,
         {"document", "initializeRestore 1"},
         true},
        {"remount without recover does nothing more",
         true,
         false,
         0,
         0,
         0,
         0,
         {"document", "initializeRestore 1"},
         false},
        {"the writer restores",
         false,
         true,
         0,
         0,
         0,
         0,
         {"document", "initializeRestore 1", "prepareRestore recover=1 names=1 paths=2 file=0", "completeRestore 1"},
         false},
        {"failed pre-restore with recover: the attach decides",
         false,
         true,
         0,
         kVssFailure,
         0,
         0,
         {"document", "initializeRestore 1", "prepareRestore recover=1 names=1 paths=2 file=0", "completeRestore 0"},
         true},
        {"failed pre-restore without recover",
         false,
         false,
         0,
         kVssFailure,
         0,
         5481,
         {"document", "initializeRestore 1", "prepareRestore recover=0 names=1 paths=2 file=0", "completeRestore 0"},
         false},
        {"failed validation", false, true, kVssFailure, 0, 0, 5482, {"document", "initializeRestore 1"}, false},
        {"failed completion without recover",
         false,
         false,
         0,
         0,
         kVssFailure,
         5241,
         {"document", "initializeRestore 1", "prepareRestore recover=0 names=1 paths=2 file=0", "completeRestore 1"},
         false},
        {"failed completion with recover: the attach decides",
         false,
         true,
         0,
         0,
         kVssFailure,
         0,
         {"document", "initializeRestore 1", "prepareRestore recover=1 names=1 paths=2 file=0", "completeRestore 1"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty instance; otherwise a Sales_M attached by an earlier row
        // would still be listed and would hold the files.
        save(served("MSSQLSERVER", "SQL Server 2019 (15.0.2000.5)"));
        ScriptedRequestor requestor;
        requestor.initialize = c.initialize;
        requestor.prepare = c.prepare;
        requestor.complete = c.complete;
        // The remount switch is read from the owner, while recover is passed as an argument of the
        // restore call.
        owner_.remount = c.remount;
        // A new service per row keeps the error text of one failure from satisfying the check of
        // the next.
        SQLAppService service(&requestor, &owner_);
        EXPECT_EQ(service.restoreMountedDatabases("<BACKUP_COMPONENTS/>", {sales()}, {{"Sales", "Sales_M"}},
                                                  salesPaths(), c.recover, host_ + "\\MSSQLSERVER", "", "", false),
                  c.result);
        // A failed prepareRestore is still followed by completeRestore, with 0, whereas a failed
        // initializeRestore ends the sequence at once.
        EXPECT_EQ(requestor.calls, c.calls);
        EXPECT_EQ(databaseNames("MSSQLSERVER"),
                  c.attached ? std::vector<std::string>{"Sales_M:ONLINE"} : std::vector<std::string>());
        std::string document;
        requestor.getBackupConfigXmlDoc(document);
        EXPECT_EQ(document, "<BACKUP_COMPONENTS/>");
        // The VSS error stays in the message even in the row where the attach then succeeds and
        // the result is 0. Rows that fail only in completeRestore are not checked for it.
        if (c.initialize != 0 || c.prepare != 0) {
            EXPECT_NE(service.getErrorMsg().find("VSS Error " + vssErrorName(kVssFailure)), std::string::npos)
                << service.getErrorMsg();
        }
    }
}

TEST_F(SqlAttachTest, FailedAttachLeavesNoDatabaseBehind)
{
    // The data file stays in place, so the attach has one good file and one missing file.
    std::filesystem::remove(platform::hostPath("E:\\Data\\Sales_log.ldf"));
    ScriptedRequestor requestor;
    owner_.remount = true;
    SQLAppService service(&requestor, &owner_);
    EXPECT_EQ(service.restoreMountedDatabases("<BACKUP_COMPONENTS/>", {sales()}, {{"Sales", "Sales_M"}}, salesPaths(),
                                              true, host_ + "\\MSSQLSERVER", "", "", false),
              5481);
    EXPECT_TRUE(databaseNames("MSSQLSERVER").empty());
}

// ---- The backup components document ----

class SqlBackupMetadataTest : public SqlMountHost {
protected:
    // Whether xmllint reads the text as a well-formed document.
    bool wellFormed(const std::string& text)
    {
        const std::filesystem::path file = root_.path() / "document.xml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before xmllint opens it. Binary mode keeps the bytes as they are.
        std::ofstream(file, std::ios::binary) << text;
        // Any non-zero status counts as malformed, which includes xmllint not being installed.
        return std::system(("xmllint --noout '" + file.string() + "' 2>/dev/null").c_str()) == 0;
    }
    SQLAppService service_{nullptr, nullptr};
};

TEST_F(SqlBackupMetadataTest, KeepsTheMountedDatabasesOfTheLastWriterPointedAtTheTargetInstance)
{
    // Both writers hold SRV\Sales, so only their order can decide which one is kept. In the
    // second, the wanted component differs in case, and two near misses follow it: the same name
    // under OTHER, and another name under SRV.
    const std::string document =
        "<BACKUP_COMPONENTS xmlns=\"x-schema:#VssComponentMetadata\" version=\"1.2\" selectComponents=\"yes\" "
        "backupType=\"full\" snapshotSetId=\"{s&amp;1}\">"
        "<WRITER_COMPONENTS instanceId=\"{i1}\" writerId=\"{w}\"><COMPONENT logicalPath=\"SRV\" "
        "componentName=\"Sales\" componentType=\"database\"/></WRITER_COMPONENTS>"
        "<WRITER_COMPONENTS instanceId=\"{i2}\" writerId=\"{w}\" instanceName=\"SQL &lt;2&gt;\" backupSchema=\"1\">"
        "<COMPONENT logicalPath=\"srv\" componentName=\"sales\" componentType=\"database\">"
        "<BACKUP_METADATA metadata=\"a&lt;b&amp;c&quot;d\"/></COMPONENT>"
        "<COMPONENT logicalPath=\"OTHER\" componentName=\"Sales\" componentType=\"database\"/>"
        "<COMPONENT logicalPath=\"SRV\" componentName=\"Stock\" componentType=\"database\"/>"
        "</WRITER_COMPONENTS></BACKUP_COMPONENTS>";
    const std::string result =
        service_.modifyBackupMetadata(document, {sqlDatabase("Sales", "SRV", {})}, "TARGET\\MSSQLSERVER");
    // The first writer, OTHER's Sales and Stock are gone. The logical path becomes TARGET, without
    // the default instance name MSSQLSERVER, while the component keeps its own spelling "sales".
    // Attribute values are escaped again on output, and the copied elements carry explicit xmlns
    // attributes.
    EXPECT_EQ(result,
              "<BACKUP_COMPONENTS xmlns=\"x-schema:#VssComponentMetadata\" version=\"1.2\" selectComponents=\"yes\" "
              "backupType=\"full\" snapshotSetId=\"{s&amp;1}\">"
              "<WRITER_COMPONENTS xmlns=\"x-schema:#VssComponentMetadata\" instanceId=\"{i2}\" writerId=\"{w}\" "
              "instanceName=\"SQL &lt;2&gt;\" backupSchema=\"1\">"
              "<COMPONENT logicalPath=\"TARGET\" componentName=\"sales\" componentType=\"database\">"
              "<BACKUP_METADATA xmlns=\"\" metadata=\"a&lt;b&amp;c&quot;d\"/></COMPONENT>"
              "</WRITER_COMPONENTS></BACKUP_COMPONENTS>");
    EXPECT_TRUE(wellFormed(result));
    // An empty document is handed back as empty text and not as an empty root element.
    EXPECT_EQ(service_.modifyBackupMetadata("", {sqlDatabase("Sales", "SRV", {})}, "TARGET"), "");
}

TEST_F(SqlBackupMetadataTest, TargetInstanceWithQuoteOrAmpersandStaysData)
{
    const std::string result = service_.modifyBackupMetadata(
        "<BACKUP_COMPONENTS><WRITER_COMPONENTS><COMPONENT logicalPath=\"SRV\" componentName=\"Sales\"/>"
        "</WRITER_COMPONENTS></BACKUP_COMPONENTS>",
        {sqlDatabase("Sales", "SRV", {})}, "T\"&<X>\\INST");
    // A named instance stays in the logical path, unlike MSSQLSERVER above. The quote, ampersand
    // and angle brackets come out as entities, so the value cannot end the attribute or open an
    // element.
    EXPECT_NE(result.find("logicalPath=\"T&quot;&amp;&lt;X&gt;\\INST\""), std::string::npos) << result;
    EXPECT_TRUE(wellFormed(result));
}

} // namespace
