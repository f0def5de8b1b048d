// Renaming the files of databases mounted from a backup image, against the sqlcmd stand-in and real files.
#include "hostagents/zurozira/sqlserver/sql_rename_files.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_image_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using sqlserver_testing::SqlImageHost;
using Options = std::vector<std::pair<std::string, std::string>>;

// Attaches databases with real files on the simulated drives, runs the renaming, then compares the
// catalog with the disk. The two are checked separately because a file can move without SQL Server
// learning of it, or the other way round.
class SqlRenameFilesTest : public SqlImageHost {
protected:
    void SetUp() override
    {
        // The base set-up runs first because host_ is read right after it. The requests then name
        // the server in upper case, whatever the case of host_.
        SqlImageHost::SetUp();
        server_ = host_;
        std::transform(server_.begin(), server_.end(), server_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    // The database as the mount attached it, its files (logical, physical) made with their own content.
    void attached(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& state = "ONLINE")
    {
        platform::SqlServerInstance made = instance("MSSQLSERVER");
        platform::SqlServerDatabase db;
        db.name = name;
        db.state = state;
        for (const auto& [logical, physical] : files) {
            db.files.push_back({logical, physical});
            // The size test comes first because size() - 3 would wrap around for a shorter path. A
            // container becomes a folder; any other file holds its own staged path as content, so
            // after a move it still tells where it came from.
            if (physical.size() > 3 && physical.compare(physical.size() - 3, 3, "\\fs") == 0) // a container
                std::filesystem::create_directories(platform::hostPath(physical));
            else
                makeFile(physical, "content of " + physical);
        }
        made.databases.push_back(db);
        save(made);
    }
    // The catalog's files of the database as physical paths, and its state.
    std::vector<std::string> catalog(const std::string& name, std::string& state)
    {
        // The first database of that name wins. A database that is not in the catalog gives the
        // state "gone" and an empty list, which is how the tests recognise a detached one.
        for (const auto& db : load("MSSQLSERVER").databases)
            if (db.name == name) {
                state = db.state;
                std::vector<std::string> paths;
                for (const auto& file : db.files)
                    paths.push_back(file.physical);
                return paths;
            }
        state = "gone";
        return {};
    }
    // A file that cannot be read gives "<missing>" instead of failing the test, so callers can
    // expect either content or absence with one comparison.
    static std::string read(const std::string& windowsPath)
    {
        std::string text;
        if (!platform::readWholeFile(platform::hostPath(windowsPath), text))
            return "<missing>";
        return text;
    }
    // Each call replaces service_, so an error message read afterwards belongs to the latest call
    // alone. The options decide the new name and the server; the metadata lists the files that
    // were backed up.
    int rename(const AppService::ApplicationList& applications, const Options& options,
               const std::vector<std::pair<std::string, std::vector<std::string>>>& metadata)
    {
        service_ = std::make_unique<SQLAppService>(nullptr, &owner_);
        AppService::MountedApplicationMap mounted;
        return service_->renameSqlDatabaseFiles(applications, imageOf({{"D:\\", "", "E:\\"}}), metadataOf(metadata),
                                                optionsOf(options), mounted, false, true, "job");
    }

    std::string server_;
    // Kept after rename returns so that the tests can still read getErrorMsg from it. It holds a
    // pointer to owner_, which therefore has to outlive it.
    std::unique_ptr<SQLAppService> service_;
};

TEST_F(SqlRenameFilesTest, FilesEndInTheirFinalFolderUnderTheNewNameAndTheDatabaseIsOnline)
{
    // The lists run in parallel: entry i of files, attachedAt and finals is the same file, and the
    // checks below pair them by index. The instance is appended to server_, so an empty one means
    // the bare host name.
    struct Case {
        const char* name;
        std::string locations;                                       // as the preparation stored them
        std::vector<std::string> files;                              // backed up
        std::vector<std::pair<std::string, std::string>> attachedAt; // logical, staged path
        std::string newName;
        std::string instance;
        std::vector<std::string> finals; // in the catalog and on disk, with each staged file's content
    };
    // In the first row C:\Dst\tal\Data\Sales_log.ldf loses "tal" and has Sales replaced, giving
    // C:\Dst\Data\SalesCopy_log.ldf, while the container is already in place and keeps its path.
    // In the second, Sales_Sales.mdf becomes New_Sales.mdf, and log.ldf, which has no "Sales" in
    // it, only moves. In the third, lower-case sales.mdf still matches "Sales".
    const Case cases[] = {
        {"volume mode: the target less its tal",
         "<restore-locations><volume source=\"D:\\\" target=\"C:\\Dst\\tal\\\"/></restore-locations>",
         {"D:\\Data\\Sales.mdf", "D:\\Data\\Sales_log.ldf", "D:\\Data\\fs\\*"},
         {{"Sales", "C:\\Dst\\tal\\Data\\Sales.mdf"},
          {"O'Brien log", "C:\\Dst\\tal\\Data\\Sales_log.ldf"},
          {"Sales_fs", "C:\\Dst\\Data\\fs"}},
         "SalesCopy",
         "",
         {"C:\\Dst\\Data\\SalesCopy.mdf", "C:\\Dst\\Data\\SalesCopy_log.ldf", "C:\\Dst\\Data\\fs"}},
        {"file mode: only the first occurrence, any case",
         "<restore-locations><file name=\"Sales_Sales.mdf\" source=\"D:\\Data\" target=\"C:\\Files\"/>"
         "<file name=\"log.ldf\" source=\"D:\\Data\" target=\"C:\\\"/></restore-locations>",
         {"D:\\Data\\Sales_Sales.mdf", "D:\\Data\\log.ldf"},
         {{"Sales", "C:\\Files\\tal\\Sales_Sales.mdf"}, {"Sales_log", "C:\\tal\\log.ldf"}},
         "New",
         "",
         {"C:\\Files\\New_Sales.mdf", "C:\\log.ldf"}},
        {"use-source, a name SQL Server must read bracketed, the default instance by its host name",
         "<restore-locations usesourcelocation=\"true\"/>",
         {"D:\\Data\\sales.mdf"},
         {{"Sales", "D:\\Data\\tal\\sales.mdf"}},
         "Sales]Copy",
         "\\mssqlserver",
         {"D:\\Data\\Sales]Copy.mdf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The owner records the target files of a run and the drives keep the files of the
        // previous row, so both are reset before attached makes the new ones. A leftover final
        // file would stop a move, since existing files are not replaced.
        owner_ = sqlserver_testing::ImageOwner();
        owner_.locations = locationsOf(c.locations);
        std::filesystem::remove_all(drive("C") / "Dst");
        std::filesystem::remove_all(drive("C") / "Files");
        std::filesystem::remove_all(drive("D"));
        attached(c.newName, c.attachedAt);
        std::vector<std::string> contents;
        // Read before the renaming, because the moved files are no longer at their staged paths
        // afterwards.
        for (const auto& [logical, staged] : c.attachedAt)
            contents.push_back(read(staged));

        ASSERT_EQ(rename({backedUp("Sales")}, {{"dbname", c.newName}, {"sqlinstance", server_ + c.instance}},
                         {{"Sales", c.files}}),
                  0)
            << service_->getErrorMsg();
        std::string state;
        EXPECT_EQ(catalog(c.newName, state), c.finals);
        EXPECT_EQ(state, "ONLINE");
        for (size_t i = 0; i < c.finals.size(); ++i) {
            EXPECT_EQ(read(c.finals[i]), contents[i]) << c.finals[i];
            // The container's staged and final paths are equal, so it must still be there; only
            // files that really moved are expected to be gone from staging.
            if (c.finals[i] != c.attachedAt[i].second) {
                const std::string& staged = c.attachedAt[i].second;
                EXPECT_EQ(read(staged), "<missing>");
                // The emptied staging folder went with it.
                EXPECT_FALSE(std::filesystem::exists(platform::hostPath(staged.substr(0, staged.rfind('\\')))))
                    << staged;
            }
        }
        // The restore service's list names where each file is now ("*" entries as they were).
        std::vector<std::string> now;
        for (size_t i = 0; i < c.files.size(); ++i)
            now.push_back(c.files[i].back() == '*' ? c.finals[i] + "\\*" : c.finals[i]);
        EXPECT_EQ(owner_.targetFiles, now);
        EXPECT_TRUE(leftInTemporaryFolder().empty());
    }
}

TEST_F(SqlRenameFilesTest, NothingToRenameRunsNothing)
{
    attached("Sales", {{"Sales", "C:\\Data\\Sales.mdf"}});
    // Without a new name there is nothing to do, and an application that is not a SQL Server one
    // is passed over even with a name. Both succeed without starting sqlcmd.
    EXPECT_EQ(rename({backedUp("Sales")}, {{"sqlinstance", server_}}, {}), 0);
    EXPECT_EQ(rename({backedUp("E:\\", "FileSystem")}, {{"dbname", "X"}}, {}), 0);
    EXPECT_EQ(runs(), 0);
    // The same code 5483 stands for two causes that only the message tells apart: here the
    // metadata has no files for Sales, while the direct call below passes empty metadata. Both are
    // found before sqlcmd runs, as the last check shows.
    EXPECT_EQ(rename({backedUp("Sales")}, {{"dbname", "X"}}, {}), 5483);
    EXPECT_EQ(service_->getErrorMsg(), "Failed to find original files for application Sales of type SqlServerWriter");
    SQLAppService service(nullptr, &owner_);
    AppService::MountedApplicationMap mounted;
    EXPECT_EQ(service.renameSqlDatabaseFiles({backedUp("Sales")}, {}, {}, optionsOf({{"dbname", "X"}}), mounted, false,
                                             true, "job"),
              5483);
    EXPECT_EQ(service.getErrorMsg(), "Failed to find Writer Metadata file.");
    EXPECT_EQ(runs(), 0);
}

TEST_F(SqlRenameFilesTest, AnExpectedPathSqlServerDoesNotListFailsAndDetachesTheDatabase)
{
    // The FILESTREAM container is attached elsewhere than the final folder the request asks for.
    owner_.locations = locationsOf("<restore-locations><volume source=\"D:\\\" target=\"C:\\Dst\\tal\\\"/>"
                                   "</restore-locations>");
    // The request leads to C:\Dst\Data\SalesCopy.mdf and C:\Dst\Data\fs, but the catalog has the
    // container at C:\Elsewhere\fs, so the second expected path has no match.
    attached("SalesCopy", {{"Sales", "C:\\Dst\\tal\\Data\\Sales.mdf"}, {"Sales_fs", "C:\\Elsewhere\\fs"}});
    // The capture has to exist before the renaming starts. The message for the user is general,
    // and only the log names the database and the path that was not found.
    core_testing::LogCapture log;
    EXPECT_EQ(rename({backedUp("Sales")}, {{"dbname", "SalesCopy"}, {"sqlinstance", server_}},
                     {{"Sales", {"D:\\Data\\Sales.mdf", "D:\\Data\\fs\\*"}}}),
              -1);
    EXPECT_EQ(service_->getErrorMsg(), "Failed to rename the database files.");
    EXPECT_NE(log.text().find("renameDatabaseFiles: Database SalesCopy expected renamed file C:\\Dst\\Data\\fs not "
                              "found"),
              std::string::npos)
        << log.text();
    std::string state;
    catalog("SalesCopy", state);
    EXPECT_EQ(state, "gone");
    // The staged copy is deleted and its emptied staging folder removed.
    EXPECT_FALSE(std::filesystem::exists(drive("C") / "Dst" / "tal"));
    EXPECT_TRUE(leftInTemporaryFolder().empty());
}

// renameDatabaseFiles on its own: the staged list of the restore service and the final lists of the databases.
TEST_F(SqlRenameFilesTest, FoldersAndMovesOfTheRenaming)
{
    // The finals still carry the old name; the renaming turns Sales into New in them. An empty
    // catalogued list means that the catalog must still show the staged paths.
    struct Case {
        const char* name;
        std::vector<std::string> staged;
        std::vector<std::string> finals; // before renaming
        std::vector<std::string> preexisting;
        int code;
        std::vector<std::string> catalogued;
        std::vector<std::string> onDisk;
        std::string errorPrefix;
    };
    // In the second row C:\Stage\NEW.mdf and the wanted C:\Stage\New.mdf are the same file on
    // Windows, so the disk keeps its spelling and only the catalog changes. In the fourth,
    // C:\Blocked is made as a plain file, so no folder can be created beneath it, and the error
    // code itself is returned instead of -1.
    const Case cases[] = {
        {"a drive root is not made, a new folder is",
         {"C:\\Stage\\Sales.mdf", "C:\\Stage\\Sales_log.ldf"},
         {"C:\\Sales.mdf", "C:\\NewData\\Sales_log.ldf"},
         {},
         0,
         {"C:\\New.mdf", "C:\\NewData\\New_log.ldf"},
         {"C:\\New.mdf", "C:\\NewData\\New_log.ldf"},
         ""},
        {"paths equal but for case are not moved, yet SQL Server learns the new one",
         {"C:\\Stage\\NEW.mdf"},
         {"C:\\Stage\\Sales.mdf"},
         {},
         0,
         {"C:\\Stage\\New.mdf"},
         {"C:\\Stage\\NEW.mdf"},
         ""},
        {"a final file that exists is never replaced",
         {"C:\\Stage\\Sales.mdf"},
         {"C:\\Taken\\Sales.mdf"},
         {"C:\\Taken\\New.mdf"},
         -1,
         {"C:\\Stage\\Sales.mdf"},
         {"C:\\Stage\\Sales.mdf", "C:\\Taken\\New.mdf"},
         ""},
        {"a folder that cannot be made",
         {"C:\\Stage\\Sales.mdf"},
         {"C:\\Blocked\\Sub\\Sales.mdf"},
         {"C:\\Blocked"},
         267,
         {"C:\\Stage\\Sales.mdf"},
         {"C:\\Stage\\Sales.mdf"},
         "Failed to create target directory C:\\Blocked\\Sub. Error: "},
        {"more final paths than staged ones", {}, {"C:\\Stage\\Sales.mdf"}, {}, -1, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(drive("C") / "Stage");
        std::filesystem::remove_all(drive("C") / "NewData");
        std::filesystem::remove_all(drive("C") / "Taken");
        std::filesystem::remove_all(drive("C") / "Blocked");
        // The first row leaves New.mdf in the drive root, outside the folders removed above, so it
        // is deleted by itself. Removing a file that does not exist is no error.
        std::filesystem::remove(drive("C") / "New.mdf");
        std::vector<std::pair<std::string, std::string>> files;
        for (size_t i = 0; i < c.staged.size(); ++i)
            files.push_back({"file" + std::to_string(i), c.staged[i]});
        attached("New", files);
        for (const std::string& path : c.preexisting)
            makeFile(path, "there before");
        // Calling renameDatabaseFiles directly skips the preparation that rename goes through, so
        // the test supplies its inputs: the staged paths in the owner, and the final paths and
        // original name in the application.
        owner_.targetFiles = c.staged;
        auto application = backedUp("Sales");
        application->setTargetFileList(c.finals);
        application->setOriginalName("Sales");
        SQLAppService service(nullptr, &owner_);
        EXPECT_EQ(renameDatabaseFiles(service, {application}, {"New"}, server_, "", ""), c.code);
        // Searching backwards from position 0 tests for a prefix. An empty prefix matches any
        // message, so only the row with the blocked folder checks the text.
        EXPECT_EQ(service.getErrorMsg().rfind(c.errorPrefix, 0), 0u) << service.getErrorMsg();
        std::string state;
        EXPECT_EQ(catalog("New", state), c.catalogued.empty() ? c.staged : c.catalogued);
        for (const std::string& path : c.onDisk)
            EXPECT_NE(read(path), "<missing>") << path;
        // The content is compared, not just the presence, so that overwriting C:\Taken\New.mdf
        // would be noticed.
        for (const std::string& path : c.preexisting)
            EXPECT_EQ(read(path), "there before") << path;
        EXPECT_TRUE(leftInTemporaryFolder().empty());
    }
}

// A refused log-on has its own code, -2, apart from the -1 of a failed statement, and must leave
// the database ONLINE. The same call with an empty account then succeeds and takes it OFFLINE, so
// the account alone made the difference.
TEST_F(SqlRenameFilesTest, ARefusedLogOnIsMinusTwo)
{
    attached("New", {{"Sales", "C:\\Stage\\Sales.mdf"}});
    SQLAppService service(nullptr, &owner_);
    EXPECT_EQ(offlineDatabases(service, {backedUp("Sales")}, {"New"}, server_, "NOPE\\nobody", "x"), -2);
    std::string state;
    catalog("New", state);
    EXPECT_EQ(state, "ONLINE");
    EXPECT_EQ(offlineDatabases(service, {backedUp("Sales")}, {"New"}, server_, "", ""), 0);
    catalog("New", state);
    EXPECT_EQ(state, "OFFLINE");
    // SQL Server's error without the word "Error" still fails the step.
    EXPECT_EQ(offlineDatabases(service, {backedUp("Sales")}, {"Missing"}, server_, "", ""), -1);
}

} // namespace
