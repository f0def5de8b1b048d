/*
 * Runs SQLAppService::unmountMappedApplications on a host whose databases lie on a mounted image,
 * and checks which databases are detached and which copied files and folders are then deleted. The
 * service follows a database's files to volume, disk and LUN and compares the result with the
 * volume set; disks_ answers those lookups, so a test steers the outcome through its maps. The
 * instance must be saved before unmount(), because the databases are looked up in it. deleteFiles
 * is tested on its own at the end.
 */
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_mount_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using sqlserver_testing::SqlMountHost;

class SqlUnmountTest : public SqlMountHost {
protected:
    void SetUp() override
    {
        SqlMountHost::SetUp();
        disks_.emplace(journal_);
        // The image's one volume, mounted at M:\e\, lies on LUN3 (disk 3).
        VolumeDetails mounted;
        mounted.setMountPoint("M:\\e\\");
        mounted.setLunExtents({LunExtent("LUN3", 0, 1024)});
        RestoreVolumeMetadataMap map;
        map.setCurrentVolumeDetails(mounted);
        set_ = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), "s1");
        set_->metadataMaps = {map};
        // Together the three maps lead from M:\e\Sales_M.mdf to the volume M:\e\, to
        // PhysicalDrive3 and to LUN3, which equals the extent set above; that match lets a
        // database be detached.
        for (const char* file : {"Sales_M.mdf", "Sales_M_log.ldf", "Stock_M.mdf", "Stock_M_log.ldf"})
            disks_->volumesOfFiles[std::string("M:\\e\\") + file] = "M:\\e\\";
        disks_->disksOfVolume = {{"M:\\e\\", {"\\\\.\\PhysicalDrive3"}}};
        disks_->lunIdsOfDisks = {{"\\\\.\\PhysicalDrive3", "LUN3"}};
    }
    void TearDown() override
    {
        disks_.reset();
        SqlMountHost::TearDown();
    }

    // The instance with the mounted databases, their files on the image's volume.
    void serve(const std::vector<std::string>& names, bool withLogin = true)
    {
        // Saving replaces the instance, so the databases of an earlier case are gone. Without a
        // login the tests' account is refused, which makes the check for a database's existence
        // fail.
        auto made = served("MSSQLSERVER", "SQL Server 2019 (15.0.2000.5)");
        if (!withLogin)
            made.logins.clear();
        for (const std::string& name : names) {
            made.databases.push_back(database(name));
            made.databases.back().files = {{name, "M:\\e\\" + name + ".mdf"},
                                           {name + "_log", "M:\\e\\" + name + "_log.ldf"}};
        }
        save(made);
    }
    std::shared_ptr<VssApplication> mounted(const std::string& name)
    {
        return std::make_shared<VssApplication>(name, name, "SqlServerWriter", "SQLServer", host_ + "\\MSSQLSERVER",
                                                "");
    }
    int unmount(const AppService::ApplicationList& applications, bool withVolumeSet = true)
    {
        SQLAppService service(nullptr, &owner_);
        const int result = service.unmountMappedApplications(applications, NameValueCollection(),
                                                             withVolumeSet ? AppService::VolumeSetList{set_}
                                                                           : AppService::VolumeSetList{});
        errorText_ = service.getErrorMsg();
        return result;
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    bool exists(const std::string& windowsPath) { return std::filesystem::exists(platform::hostPath(windowsPath)); }

    // Files a relocating mount copied into E:\T: a data file and a FILESTREAM container with two files and an
    // empty folder.
    void copiedFiles()
    {
        owner_.locations.addLocation("D:\\SQL\\Sales.mdf", "E:\\T\\Sales.mdf");
        // The data file is listed by name, the container by a wildcard; the empty sub has no entry
        // of its own and has to go with its folder.
        owner_.targetFiles = {"E:\\T\\Sales.mdf", "E:\\T\\FS\\*"};
        makeFile("E:\\T\\Sales.mdf", "data");
        makeFile("E:\\T\\FS\\a", "a");
        makeFile("E:\\T\\FS\\b", "b");
        makeFolder("E:\\T\\FS\\sub");
    }

    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    std::optional<disk_testing::RecordingVdsManager> disks_;
    std::shared_ptr<FakeRestoreVolumeSet> set_;
    std::string errorText_;
};

TEST_F(SqlUnmountTest, DetachesWhatLiesOnTheImageAndPassesOverTheRest)
{
    // A missing database and one on a foreign LUN are passed over with result 0. In the third case
    // the disk answers LUN9 while the image is on LUN3, so both databases stay; the fourth gets
    // the same answer but has no volume set to compare with, so both are detached.
    struct Case {
        const char* name;
        std::vector<std::string> served;
        std::string lunOfDisk;
        bool withVolumeSet;
        std::vector<std::string> left;
        std::string logLine; // %s: the instance
    } const cases[] = {
        {"on the image's LUN", {"Sales_M", "Stock_M"}, "LUN3", true, {}, ""},
        {"dropped by hand", {"Stock_M"}, "LUN3", true, {}, "database name Sales_M path %s is no longer available"},
        {"same name on another LUN",
         {"Sales_M", "Stock_M"},
         "LUN9",
         true,
         {"Sales_M:ONLINE", "Stock_M:ONLINE"},
         "skipping DB detach for database name Sales_M"},
        {"no volume set: no LUN check", {"Sales_M", "Stock_M"}, "LUN9", false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks search the whole log, so lines of the case before would answer for this one.
        log_.clear();
        serve(c.served);
        disks_->lunIdsOfDisks["\\\\.\\PhysicalDrive3"] = c.lunOfDisk;
        EXPECT_EQ(unmount({mounted("Sales_M"), mounted("Stock_M")}, c.withVolumeSet), 0);
        EXPECT_EQ(databaseNames("MSSQLSERVER"), c.left);
        std::string line = c.logLine;
        if (size_t at = line.find("%s"); at != std::string::npos)
            line.replace(at, 2, host_ + "\\MSSQLSERVER");
        EXPECT_TRUE(logged(line)) << log_.text();
        EXPECT_EQ(logged("is not part of mapped Luns"), c.lunOfDisk != "LUN3" && c.withVolumeSet);
    }
}

TEST_F(SqlUnmountTest, ApplicationsOfOtherWritersAreLeftAlone)
{
    serve({"Sales_M"});
    // Database and instance are those of a served database; just the writer tells this application
    // apart, and that must be enough to keep Sales_M attached.
    auto other = std::make_shared<VssApplication>("Sales_M", "Sales_M", "Microsoft Exchange Writer", "Exchange",
                                                  host_ + "\\MSSQLSERVER", "");
    EXPECT_EQ(unmount({other}), 0);
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Sales_M:ONLINE"});
}

TEST_F(SqlUnmountTest, CopiesGoWithTheirFoldersOnceTheDatabasesAreDetached)
{
    serve({"Sales_M"});
    copiedFiles();
    EXPECT_EQ(unmount({mounted("Sales_M")}), 0);
    EXPECT_TRUE(databaseNames("MSSQLSERVER").empty());
    EXPECT_FALSE(exists("E:\\T\\Sales.mdf"));
    EXPECT_FALSE(exists("E:\\T\\FS"));
    // T goes too, since nothing is left in it, but the drive's root stays.
    EXPECT_FALSE(exists("E:\\T"));
    EXPECT_TRUE(exists("E:\\"));
}

TEST_F(SqlUnmountTest, ACopyInADrivesRootLeavesTheVolumesOtherFoldersAlone)
{
    serve({"Sales_M"});
    owner_.locations.addLocation("D:\\SQL\\Sales.mdf", "E:\\Sales.mdf");
    // The copy's folder is the root itself, so a clean-up of empty folders from there would reach
    // E:\Users\Empty, which isn't the mount's.
    owner_.targetFiles = {"E:\\Sales.mdf"};
    makeFile("E:\\Sales.mdf", "data");
    makeFolder("E:\\Users\\Empty");
    EXPECT_EQ(unmount({mounted("Sales_M")}), 0);
    EXPECT_FALSE(exists("E:\\Sales.mdf"));
    EXPECT_TRUE(exists("E:\\Users\\Empty"));
    EXPECT_FALSE(logged("failed to delete temp target directory")) << log_.text();
}

TEST_F(SqlUnmountTest, FolderStillHoldingAnotherFileStaysWithAWarning)
{
    // No database is served, so the unmount finds nothing to detach and still goes on to the
    // copies.
    serve({});
    copiedFiles();
    makeFile("E:\\T\\keep.txt", "not the mount's");
    // The wildcard covers only files directly in FS. deeper.txt keeps sub, sub keeps FS, and FS
    // and keep.txt keep T, so both folders are warned about while the result stays 0.
    makeFile("E:\\T\\FS\\sub\\deeper.txt", "neither");
    EXPECT_EQ(unmount({mounted("Sales_M")}), 0);
    EXPECT_FALSE(exists("E:\\T\\Sales.mdf"));
    EXPECT_FALSE(exists("E:\\T\\FS\\a"));
    EXPECT_FALSE(exists("E:\\T\\FS\\b"));
    std::ifstream keep(platform::hostPath("E:\\T\\keep.txt")), deeper(platform::hostPath("E:\\T\\FS\\sub\\deeper.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keep), {}), "not the mount's");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(deeper), {}), "neither");
    EXPECT_TRUE(logged("failed to delete temp target directory: E:\\T. error:")) << log_.text();
    EXPECT_TRUE(logged("failed to delete temp target directory: E:\\T\\FS. error:")) << log_.text();
}

TEST_F(SqlUnmountTest, RelocatedDatabaseRunningFromItsCopiesIsDetachedBeforeTheyGo)
{
    copiedFiles();
    auto made = served("MSSQLSERVER", "SQL Server 2019 (15.0.2000.5)");
    made.databases.push_back(database("Sales_M"));
    // This file is in none of the disk maps, so nothing ties it to the image's LUN; the database
    // must be detached all the same, or its file would be deleted while in use.
    made.databases.back().files = {{"Sales_M", "E:\\T\\Sales.mdf"}};
    save(made);
    EXPECT_EQ(unmount({mounted("Sales_M")}), 0);
    EXPECT_TRUE(databaseNames("MSSQLSERVER").empty());
    EXPECT_FALSE(exists("E:\\T"));
}

TEST_F(SqlUnmountTest, RefusedExistenceCheckKeepsTheCopies)
{
    serve({"Sales_M"}, false);
    copiedFiles();
    // When it can't be told whether Sales_M is still there, it may still be using the copies, so
    // they stay and the error names the database.
    EXPECT_EQ(unmount({mounted("Sales_M")}), 5242);
    EXPECT_NE(errorText_.find("Sales_M"), std::string::npos) << errorText_;
    EXPECT_TRUE(exists("E:\\T\\Sales.mdf"));
    EXPECT_TRUE(exists("E:\\T\\FS\\a"));
}

TEST_F(SqlUnmountTest, FailedDiskLookupEndsTheUnmountBeforeAnyCopyGoes)
{
    serve({"Sales_M"});
    copiedFiles();
    // With no LUN for the disk the lookup fails, which differs from a foreign LUN: the unmount
    // ends with 5242 instead of passing over the database.
    disks_->lunIdsOfDisks.clear();
    EXPECT_EQ(unmount({mounted("Sales_M")}), 5242);
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Sales_M:ONLINE"});
    EXPECT_TRUE(exists("E:\\T\\Sales.mdf"));
}

TEST(DeleteFilesTest, WildcardNamesStandForTheMatchingFilesOfTheirFolderOnly)
{
    core_testing::TempPlatformRoot root("delfiles");
    auto make = [&](const std::string& windowsPath) {
        std::filesystem::create_directories(std::filesystem::path(platform::hostPath(windowsPath)).parent_path());
        std::ofstream(platform::hostPath(windowsPath)) << windowsPath;
    };
    for (const char* path : {"E:\\T\\a.mdf", "E:\\T\\b.mdf", "E:\\T\\c.ldf", "E:\\T\\x\\d.mdf", "E:\\U\\e.mdf"})
        make(path);
    // Doubled backslashes count as one, so the first entry deletes a.mdf and b.mdf; c.ldf doesn't
    // match, and d.mdf lies one folder deeper. The path with .. deletes nothing, so e.mdf stays,
    // and a missing file is no error.
    EXPECT_EQ(deleteFiles({"E:\\\\T\\\\*.mdf", "E:\\T\\..\\U\\e.mdf", "E:\\T\\missing.ndf"}), 0);
    EXPECT_FALSE(std::filesystem::exists(platform::hostPath("E:\\T\\a.mdf")));
    EXPECT_FALSE(std::filesystem::exists(platform::hostPath("E:\\T\\b.mdf")));
    for (const char* kept : {"E:\\T\\c.ldf", "E:\\T\\x\\d.mdf", "E:\\U\\e.mdf"})
        EXPECT_TRUE(std::filesystem::exists(platform::hostPath(kept))) << kept;
}

} // namespace
