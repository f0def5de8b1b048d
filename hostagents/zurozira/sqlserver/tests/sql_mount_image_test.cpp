// A whole mount of SQL Server databases from a backup image: named and placed, copied out of the image when
// relocated, restored through the writer (whose failure here leads to the attach on the sqlcmd stand-in), and
// paired with the backed-up databases; a failure after the copy began takes the copies away again.
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_image_host.h"
#include "hostagents/zurozira/sqlserver/tests/sql_mount_host.h"
#include "hostagents/zurozira/vss/backup_application.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using sqlserver_testing::ImageVolume;
using sqlserver_testing::SqlMountHost;
using Mapping = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// The top bit is set, so the cast gives a negative int32_t, the sign by which a failed HRESULT is
// known.
constexpr int32_t kSqlMountImageVssFailure = static_cast<int32_t>(0x80042301u);

// The image fixture's helpers, shared with the planning tests.
struct Image : sqlserver_testing::SqlImageHost {
    using SqlImageHost::imageOf;
    using SqlImageHost::locationsOf;
    using SqlImageHost::metadataOf;
    using SqlImageHost::optionsOf;
};

// The writer's restore road as the test scripts it: its pre-restore answers `prepare`.
class ScriptedRequestor : public VssRequestor {
public:
    // Discovery and backup play no part in a mount; they answer -1 so that a mount which began to
    // lean on them would not be told it succeeded.
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    void logVssDiagnostics() override {}
    int32_t initializeRestore(std::vector<BackupApplication>&, bool) override { return 0; }
    // The one restore step that can fail here. The steps around it answer 0, so the value of
    // `prepare` alone decides whether the writer's road is taken to its end.
    int32_t prepareRestore(bool, const std::vector<BackupApplication>&, const Mapping&, const Mapping&,
                           bool) override
    {
        return prepare;
    }
    int32_t completeRestore(bool) override { return 0; }

    // No test in this file changes it: with recovery on, the failure leads to the attach, and with
    // recovery off it is the mount's own failure.
    int32_t prepare = kSqlMountImageVssFailure;
};

// The copy engine's stand-in behind a wrapper that, once the stand-in succeeded, copies the files it was handed
// from its source folder into its target folder, as the engine does; a copy whose arguments hold FAIL_COPY_TO
// fails as on a full staging disk.
class SqlMountImageTest : public SqlMountHost {
protected:
    void SetUp() override
    {
        // The base goes first: it sets up root_ and the sqlcmd wrapper that the rest builds on.
        SqlMountHost::SetUp();
        // InstallationPaths is one object for the whole process, so it is copied before
        // executablePath is replaced below, and TearDown puts the copy back.
        savedPaths_ = *InstallationPaths::instance();
        std::filesystem::create_directories(drive("C") / "Program Files" / "Talvoro" / "config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Program Files\\Talvoro\\config");
        // With the count at 1 the copies are meant to run one after another, the order described
        // by the case in which the log's copy fails after the data file's.
        std::ofstream(drive("C") / "Program Files" / "Talvoro" / "config" / "connector.conf")
            << "MaxVelmorProcessCount=1\n";
        const auto fake = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zur-fake-velmor";
        ASSERT_TRUE(std::filesystem::exists(fake)) << fake;
        const std::filesystem::path engine = root_.path() / "tools" / "engine";
        std::ofstream(engine) << R"SH(#!/bin/sh
R="$ZUROZIRA_PLATFORM_ROOT"; mkdir -p "$R/copies"; rec="$R/copies/$$.record"
host() { printf '%s' "$1" | sed -e 's|^\([A-Za-z]\):|drives/\1|' -e 's|\\|/|g'; }
[ -n "$FAIL_COPY_TO" ] && case "$*" in *"$FAIL_COPY_TO"*) FAKE_VELMOR_EXIT=20; export FAKE_VELMOR_EXIT;; esac
FAKE_VELMOR_RECORD="$rec" ')SH" << fake.string()
                              << R"SH(' "$@" || exit $?
src=$(awk 'p=="arg:--source"{print substr($0,5)} {p=$0}' "$rec")
tgt=$(awk 'p=="arg:--target"{print substr($0,5)} {p=$0}' "$rec")
awk 'p=="stdin:--file"{print substr($0,7)} {p=$0}' "$rec" | while IFS= read -r f; do
  rel=${f#"$src"}; to="$R/$(host "$tgt")/$(host "$rel")"
  mkdir -p "$(dirname "$to")" && cp "$R/$(host "$f")" "$to" || exit 9
done
)SH";
        std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
        InstallationPaths::instance()->executablePath = engine.string();
        owner_.session = &session_;

        save(served("MSSQLSERVER", "SQL Server 2019 (15.0.2000.5)"));
        // Sales was backed up on D:\, whose copy the image mounts at M:\d\.
        makeFile("M:\\d\\Data\\Sales.mdf", "sales data");
        makeFile("M:\\d\\Data\\Sales_log.ldf", "sales log");
    }
    // The environment variable and the installation paths outlive the fixture; left as they are,
    // later tests in the process could have their copies fail or start a wrapper whose folder is
    // gone.
    void TearDown() override
    {
        ::unsetenv("FAIL_COPY_TO");
        *InstallationPaths::instance() = savedPaths_;
        SqlMountHost::TearDown();
    }

    // Runs one mount with a service of its own; what the tests look at afterwards is in `mounted`,
    // owner_ and the instance's inventory. The new name comes from the options: M_ + Sales + _1
    // gives M_Sales_1.
    int mount(const std::string& locations, bool recover, AppService::MountedApplicationMap& mounted)
    {
        owner_.locations = Image::locationsOf(locations);
        auto volumeSets = Image::imageOf({{"\\\\?\\Volume{d}\\", "D:\\", "M:\\d\\"}});
        auto staging = std::make_shared<StagingVolume>();
        staging->setUuid("staging-1");
        std::dynamic_pointer_cast<FakeRestoreVolumeSet>(volumeSets.front())->stagingVolumes.push_back(staging);
        AppService::OpenFiles files = Image::metadataOf({{"Sales", {"D:\\Data\\Sales.mdf", "D:\\Data\\Sales_log.ldf"}}});
        // The backup's own component document, next to the writer metadata. With the writer
        // metadata alone the mount ends with 5483 before its copy.
        files["vss_config_file"] = std::make_shared<std::stringstream>(
            "<BACKUP_COMPONENTS><WRITER_COMPONENTS instanceId=\"{i}\" writerId=\"{w}\"><COMPONENT logicalPath=\"SRV\" "
            "componentName=\"Sales\" componentType=\"database\"/></WRITER_COMPONENTS></BACKUP_COMPONENTS>");
        SQLAppService service(&requestor_, &owner_);
        return service.mountMappedApplications(
            {sales_}, volumeSets, files,
            Image::optionsOf({{"ConsistencyGroupName", "cg"}, {"dbnameprefix", "M_"}, {"dbnamesuffix", "_1"},
                              {"sqlinstance", host_ + "\\MSSQLSERVER"}}),
            mounted, false, recover);
    }
    // A missing database gives a marker entry in place of an empty list, so a failed comparison
    // prints which name was not found.
    Strings filesOf(const std::string& database)
    {
        for (const auto& found : load("MSSQLSERVER").databases)
            if (found.name == database) {
                Strings files;
                for (const auto& file : found.files)
                    files.push_back(file.physical);
                return files;
            }
        return {"(no database " + database + ")"};
    }
    // cmp also exits non-zero when a file is missing, so a copy that was never made counts as
    // different.
    bool sameBytes(const std::string& windowsA, const std::string& windowsB)
    {
        const std::string command = "cmp -s '" + platform::hostPath(windowsA) + "' '" +
                                    platform::hostPath(windowsB) + "'";
        return std::system(command.c_str()) == 0;
    }

    // Kept as a member because the tests compare the mounted map's value with it by pointer: the
    // map must hand back the very object of the request, not an equal one.
    const std::shared_ptr<VssApplication> sales_ =
        sqlDatabase("Sales", "SRV", {{"D:\\Data\\", "Sales.mdf"}, {"D:\\Data\\", "Sales_log.ldf"}});
    ScriptedRequestor requestor_;
    InstallationPaths savedPaths_;
    SessionContext session_;
};

TEST_F(SqlMountImageTest, WithoutLocationsTheDatabaseComesOnlineInPlaceUnderItsNewName)
{
    AppService::MountedApplicationMap mounted;
    ASSERT_EQ(mount("", true, mounted), 0);
    EXPECT_EQ(databaseNames("MSSQLSERVER"), Strings{"M_Sales_1:ONLINE"});
    // The files are attached where the image is mounted: D:\Data\Sales.mdf is reached as
    // M:\d\Data\Sales.mdf.
    EXPECT_EQ(filesOf("M_Sales_1"), (Strings{"M:\\d\\Data\\Sales.mdf", "M:\\d\\Data\\Sales_log.ldf"}));
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_EQ(mounted.begin()->first->getName(), "M_Sales_1");
    EXPECT_EQ(mounted.begin()->second, sales_);
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "copies")); // nothing was copied
    EXPECT_TRUE(owner_.targetFiles.empty());
}

TEST_F(SqlMountImageTest, RelocatedFilesAreCopiedFirstAndTheDatabaseAttachedFromTheCopies)
{
    struct Case {
        const char* name;
        std::string locations;
        Strings targets; // Sales.mdf, Sales_log.ldf
    } const cases[] = {
        {"file",
         "<restore-locations><file source=\"D:\\Data\" name=\"Sales.mdf\" target=\"E:\\T\"/>"
         "<file source=\"D:\\Data\" name=\"Sales_log.ldf\" target=\"F:\\L\"/></restore-locations>",
         {"E:\\T\\Sales.mdf", "F:\\L\\Sales_log.ldf"}},
        {"volume",
         "<restore-locations><volume source=\"D:\\\" target=\"E:\\Target\\\"/></restore-locations>",
         {"E:\\Target\\Data\\Sales.mdf", "E:\\Target\\Data\\Sales_log.ldf"}},
        {"use-source", "<restore-locations usesourcelocation=\"true\"/>",
         {"D:\\Data\\Sales.mdf", "D:\\Data\\Sales_log.ldf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppService::MountedApplicationMap mounted;
        ASSERT_EQ(mount(c.locations, true, mounted), 0);
        EXPECT_TRUE(sameBytes("M:\\d\\Data\\Sales.mdf", c.targets[0]));
        EXPECT_TRUE(sameBytes("M:\\d\\Data\\Sales_log.ldf", c.targets[1]));
        // owner_ is not reset between the cases, so this also shows that a mount replaces the
        // stored list and does not append to it.
        EXPECT_EQ(owner_.targetFiles, c.targets);
        EXPECT_EQ(databaseNames("MSSQLSERVER"), Strings{"M_Sales_1:ONLINE"});
        EXPECT_EQ(filesOf("M_Sales_1"), c.targets);
        ASSERT_EQ(mounted.size(), 1u);
        EXPECT_EQ(mounted.begin()->second, sales_);
        SQLAppService service(nullptr, &owner_);
        // The database must go before the next round, which mounts under the same name and expects
        // it to be the only one on the instance.
        ASSERT_TRUE(service.deleteDatabase("M_Sales_1", host_, "", "", true, false));
    }
}

// Two failures at different depths: in the first the data file is already copied when the log's
// copy fails, in the second both copies are complete and the restore fails after them.
TEST_F(SqlMountImageTest, FailingCopyOrRestoreRemovesTheCopiesAndTheirFoldersAndReturnsItsCode)
{
    const std::string locations =
        "<restore-locations><file source=\"D:\\Data\" name=\"Sales.mdf\" target=\"E:\\T\\Data\"/>"
        "<file source=\"D:\\Data\" name=\"Sales_log.ldf\" target=\"E:\\T\\Log\"/></restore-locations>";
    makeFolder("E:\\T"); // there before the mount: it stays
    struct Case {
        const char* name;
        // The wrapper looks for this text in the engine's arguments, with case: \Log matches the
        // target E:\T\Log but not E:\T\Data. An empty value switches the check off.
        const char* failCopyTo; // empty: every copy succeeds
        bool recover;           // off: the writer's failure is the restore's
        int code;
    } const cases[] = {
        {"the log's copy fails after the data file's", "\\Log", true, 5078},
        {"the writer's pre-restore fails, nothing attached", "", false, 5481},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("FAIL_COPY_TO", c.failCopyTo, 1);
        AppService::MountedApplicationMap mounted;
        EXPECT_EQ(mount(locations, c.recover, mounted), c.code);
        EXPECT_TRUE(mounted.empty());
        EXPECT_TRUE(databaseNames("MSSQLSERVER").empty());
        // Both folders were made by this mount, so they go together with the copies in them, while
        // their parent from before the mount stays.
        EXPECT_FALSE(std::filesystem::exists(drive("E") / "T" / "Data"));
        EXPECT_FALSE(std::filesystem::exists(drive("E") / "T" / "Log"));
        EXPECT_TRUE(std::filesystem::exists(drive("E") / "T"));
        EXPECT_TRUE(std::filesystem::exists(drive("M") / "d" / "Data" / "Sales.mdf")); // the image's file stays
    }
}

} // namespace
