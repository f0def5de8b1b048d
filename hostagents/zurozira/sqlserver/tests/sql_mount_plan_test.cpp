// How a mount from a backup image names and places SQL Server databases, and what it predicts for the log replay.
#include "hostagents/zurozira/sqlserver/sql_mount_plan.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_image_host.h"

#include <gtest/gtest.h>

namespace {

using sqlserver_testing::ImageVolume;
using sqlserver_testing::SqlImageHost;
using Options = std::vector<std::pair<std::string, std::string>>;
using Paths = std::map<std::string, std::string>;

// The last entry is a container folder, given as a wildcard: it is placed like the other two, but
// renaming never stages it in tal.
const std::vector<std::string> kSalesFiles = {"D:\\Data\\Sales.mdf", "D:\\Data\\Sales_log.ldf", "D:\\Data\\fs\\*"};

// Holds the service and the plan of the latest planning, so that the tests can look at the error
// text and the planned databases after the call.
class SqlMountPlanTest : public SqlImageHost {
protected:
    int plan(const AppService::ApplicationList& applications, const Options& options, bool mountReplaceRestore,
             const AppService::OpenFiles& metadata, const std::vector<ImageVolume>& image)
    {
        // Service and plan start empty for each call, so no error text or planned database is
        // carried over from the case before. The requestor is null: these plans are made without
        // asking VSS.
        service_ = std::make_unique<SQLAppService>(nullptr, &owner_);
        plan_ = SqlMountPlan();
        return planSqlMount(*service_, applications, metadata, imageOf(image), optionsOf(options),
                            mountReplaceRestore, plan_);
    }
    // Joins name and instance for comparison; a database planned without an instance shows as
    // "X@".
    std::vector<std::string> createdNames() const
    {
        std::vector<std::string> names;
        for (const auto& created : plan_.created)
            names.push_back(created->getName() + "@" + created->getPath());
        return names;
    }

    std::unique_ptr<SQLAppService> service_;
    SqlMountPlan plan_;
};

TEST_F(SqlMountPlanTest, NamesPlacesAndEarlyAnswers)
{
    const std::vector<ImageVolume> dOnE = {{"\\\\?\\Volume{d}\\", "D:\\", "E:\\"}};
    struct Case {
        const char* name;
        AppService::ApplicationList applications;
        Options options;
        std::string locations; // the request's restore-locations element
        bool mountReplaceRestore;
        // Off, the planning gets no writer metadata: the rows that still answer 0 show that it
        // stops before it needs any, and the database that does have a new name ends with 5483.
        bool withMetadata;
        std::vector<ImageVolume> image;
        int code;
        std::string errorText;
        std::vector<std::string> created; // name@instance
        // Compared only when the row fills it: an empty map in a row says nothing about what the
        // plan holds. The file keys below work the same way.
        Paths mountMap;
        std::vector<std::string> mountedFiles; // the file map's keys
        // Compared in each row, unlike the two above: a mount that does not relocate must store
        // nothing here.
        std::vector<std::string> targetFiles;  // stored in the restore service
    };
    const std::string instance = "SRV\\INST";
    const Case cases[] = {
        // Nothing is read when there is nothing to do: no metadata is given to these.
        {"no SQL Server database", {backedUp("E:\\", "FileSystem")}, {{"dbname", "X"}}, "", false, false, dOnE, 0,
         "", {}, {}, {}, {}},
        {"nothing to name", {backedUp("Sales")}, {{"sqlinstance", instance}}, "", false, false, dOnE, 0, "", {}, {},
         {}, {}},
        {"missing writer metadata", {backedUp("Sales")}, {{"dbname", "X"}}, "", false, false, dOnE, 5483,
         "Failed to find Writer Metadata file.", {}, {}, {}, {}},
        {"files not in the metadata", {backedUp("Orders")}, {{"dbname", "X"}}, "", false, true, dOnE, 5483,
         "Failed to find original files for application Orders of type SqlServerWriter", {}, {}, {}, {}},
        {"a file on no mapped volume", {backedUp("Sales")}, {{"dbname", "X"}}, "", false, true,
         {{"F:\\", "", "G:\\"}}, 5483,
         "Failed to find file D:\\Data\\Sales.mdf in mounted volumes.Failed to find original files for application "
         "Sales of type SqlServerWriter",
         {}, {}, {}, {}},
        {"dbname, instance path as given", {backedUp("Sales")},
         {{"dbname", "Copy"}, {"sqlinstance", " srv\\mssqlserver "}}, "", false, true, dOnE, 0, "", {"Copy@SRV"},
         {{"D:\\", "E:\\"}}, {"E:\\Data\\Sales.mdf", "E:\\Data\\Sales_log.ldf", "E:\\Data\\fs\\*"}, {}},
        {"consistency group with prefix and suffix", {backedUp("Sales")},
         {{"ConsistencyGroupName", "g"}, {"dbnameprefix", "M_"}, {"dbnamesuffix", "_1"}, {"sqlinstance", instance}},
         "", false, true, dOnE, 0, "", {"M_Sales_1@SRV\\INST"}, {{"D:\\", "E:\\"}}, {}, {}},
        {"consistency group replacing a restore", {backedUp("Sales")},
         {{"ConsistencyGroupName", "g"}, {"dbnameprefix", "M_"}, {"dbnamesuffix", "_1"}, {"sqlinstance", instance}},
         "", true, true, dOnE, 0, "", {"Sales@SRV\\INST"}, {}, {}, {}},
        {"a volume backed up by its drive path", {backedUp("Sales")}, {{"dbname", "X"}}, "", false, true,
         {{"D:\\", "", "E:"}}, 0, "", {"X@"}, {{"D:\\", "E:\\"}}, {}, {}},
        {"a volume mounted under the mount root and at E:", {backedUp("Sales")}, {{"dbname", "X"}}, "", false, true,
         {{"\\\\?\\Volume{d}\\", "D:", "C:\\Windows\\tal\\img1\\", "C:\\Windows\\tal\\img1\\,E:\\"}}, 0, "", {"X@"},
         {{"D:\\", "E:\\"}}, {}, {}},
        {"the longest volume takes the file", {backedUp("Sales")}, {{"dbname", "X"}}, "", false, true,
         {{"D:\\", "", "E:\\"}, {"\\\\?\\Volume{s}\\", "D:\\Data\\", "F:\\"}}, 0, "", {"X@"},
         {{"D:\\", "E:\\"}, {"D:\\Data\\", "F:\\"}}, {"F:\\Sales.mdf", "F:\\Sales_log.ldf", "F:\\fs\\*"}, {}},
        {"use-source with renaming stages in tal, never a container", {backedUp("Sales")},
         {{"sqlinstance", instance}, {"renamedatabasefiles", "TRUE"}},
         "<restore-locations usesourcelocation=\"true\"/>", false, true, dOnE, 0, "", {"Sales@SRV\\INST"}, {}, {},
         {"D:\\Data\\tal\\Sales.mdf", "D:\\Data\\tal\\Sales_log.ldf", "D:\\Data\\fs\\*"}},
        {"relocation names by prefix", {backedUp("Sales")}, {{"dbnameprefix", "r_"}, {"sqlinstance", instance}},
         "<restore-locations usesourcelocation=\"true\"/>", false, true, dOnE, 0, "", {"r_Sales@SRV\\INST"}, {}, {},
         kSalesFiles},
        {"file mode: a file without an entry stays at its source path", {backedUp("Sales")},
         {{"dbname", "X"}, {"renamedatabasefiles", "true"}},
         "<restore-locations><file name=\"Sales.mdf\" source=\"D:\\Data\" target=\"G:\\New\"/></restore-locations>",
         false, true, dOnE, 0, "", {"X@"}, {}, {},
         {"G:\\New\\tal\\Sales.mdf", "D:\\Data\\tal\\Sales_log.ldf", "D:\\Data\\fs\\*"}},
        // The targets as the preparation stores them for renamed files: "tal\" added.
        {"volume mode: longest source, the container out of tal", {backedUp("Sales")},
         {{"dbname", "X"}, {"renamedatabasefiles", "true"}},
         "<restore-locations><volume source=\"D:\\\" target=\"G:\\tal\"/><volume source=\"d:\\data\\\" "
         "target=\"H:\\Db\\tal\"/></restore-locations>",
         false, true, dOnE, 0, "", {"X@"}, {}, {},
         {"H:\\Db\\tal\\Sales.mdf", "H:\\Db\\tal\\Sales_log.ldf", "H:\\Db\\fs\\*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Target files stored by the previous case would otherwise show up in this one, and the
        // locations must be set after the reset, which clears them.
        owner_ = sqlserver_testing::ImageOwner();
        owner_.locations = locationsOf(c.locations);
        EXPECT_EQ(plan(c.applications, c.options, c.mountReplaceRestore,
                       c.withMetadata ? metadataOf({{"Sales", kSalesFiles}}) : AppService::OpenFiles(), c.image),
                  c.code);
        EXPECT_EQ(service_->getErrorMsg(), c.errorText);
        EXPECT_EQ(createdNames(), c.created);
        if (!c.mountMap.empty()) {
            EXPECT_EQ(plan_.mountMap, c.mountMap);
        }
        if (!c.mountedFiles.empty()) {
            std::vector<std::string> mounted;
            for (const auto& [file, volume] : plan_.fileMap)
                mounted.push_back(file);
            std::vector<std::string> wanted = c.mountedFiles;
            // The file map hands out its keys in sorted order, while the table lists them in the
            // order of the metadata.
            std::sort(wanted.begin(), wanted.end());
            EXPECT_EQ(mounted, wanted);
        }
        EXPECT_EQ(owner_.targetFiles, c.targetFiles);
        // What follows reads the first planned database, which exists only after a success that
        // had something to mount.
        if (c.code != 0 || c.created.empty())
            continue;
        // The backed-up and the new database are both marked; the new one knows its source under relocation.
        auto source = std::dynamic_pointer_cast<VssApplication>(c.applications.front());
        auto created = std::dynamic_pointer_cast<VssApplication>(plan_.created.front());
        EXPECT_TRUE(source->getRestoreMapped());
        EXPECT_TRUE(created->getRestoreMapped());
        EXPECT_EQ(created->getTargetFileList(), c.targetFiles);
        // Without relocation the new database keeps no original name; the stored target list being
        // empty is what tells the two kinds of row apart.
        EXPECT_EQ(created->getOriginalName(), c.targetFiles.empty() ? "" : "Sales");

        // The log replay's prediction names the same databases, keyed by the backed-up one.
        SQLAppService predictor(nullptr, &owner_);
        // This map runs from the backed-up database to the new one. The map that
        // pairMountedApplications fills has the same type but runs the other way, from the new
        // database to its source.
        AppService::MountedApplicationMap predicted;
        // The prediction gets only the request's databases and options, no metadata and no image,
        // yet must reach the same name and instance as the plan.
        const AppService::ApplicationList list =
            predictor.getMountedApplications(c.applications, optionsOf(c.options), predicted, c.mountReplaceRestore);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.front()->getName() + "@" + list.front()->getPath(), c.created.front());
        EXPECT_EQ(predicted.at(c.applications.front()), list.front());
    }
}

// The options name only the cluster's network name, in lower case; the plan has to complete it to
// SQLVS\INST through the cluster.
TEST_F(SqlMountPlanTest, AClusteredInstanceIsNamedByItsFullNameAndCarriesTheCluster)
{
    clusterWithInstance();
    core_testing::LogCapture log;
    ASSERT_EQ(plan({backedUp("Sales"), backedUp("Sales2")}, {{"dbname", "X"}, {"sqlinstance", "sqlvs"}}, false,
                   metadataOf({{"Sales", kSalesFiles}, {"Sales2", {"D:\\Data\\Sales2.mdf"}}}),
                   {{"D:\\", "", "E:\\"}}),
              0)
        << service_->getErrorMsg();
    EXPECT_EQ(plan_.targetInstance, "SQLVS\\INST");
    for (const auto& created : plan_.created) {
        EXPECT_EQ(created->getPath(), "SQLVS\\INST");
        // Asserted, not expected, because the next line reads through the pointer.
        ASSERT_TRUE(created->getClusterApplication());
        EXPECT_EQ(created->getClusterApplication()->name, "SQLVS\\INST");
        EXPECT_TRUE(created->getCluster());
    }
    EXPECT_NE(log.text().find("mountMappedApplications: Found SQL Instance provOptInstance=SQLVS\\INST"),
              std::string::npos);

    // No cluster lookup in the prediction: the instance stays as the options give it.
    SQLAppService predictor(nullptr, &owner_);
    AppService::MountedApplicationMap predicted;
    const auto list = predictor.getMountedApplications({backedUp("Sales")},
                                                       optionsOf({{"dbname", "X"}, {"sqlinstance", "sqlvs"}}),
                                                       predicted, false);
    ASSERT_EQ(list.size(), 1u);
    // Upper-cased, but without the instance part that the plan found: the two results differ for a
    // clustered instance given by its network name alone.
    EXPECT_EQ(list.front()->getPath(), "SQLVS");
}

// With the prefix alone the new names are m_Sales and m_Orders; the pairing has to find its way
// back from each of them to its source.
TEST_F(SqlMountPlanTest, EachNewDatabaseIsPairedWithItsBackedUpOne)
{
    const AppService::ApplicationList sources = {backedUp("Sales"), backedUp("Orders")};
    ASSERT_EQ(plan(sources, {{"ConsistencyGroupName", "g"}, {"dbnameprefix", "m_"}, {"sqlinstance", "SRV"}}, false,
                   metadataOf({{"Sales", kSalesFiles}, {"Orders", {"D:\\Data\\Orders.mdf"}}}),
                   {{"D:\\", "", "E:\\"}}),
              0);
    AppService::MountedApplicationMap mounted;
    ASSERT_EQ(pairMountedApplications(*service_, plan_, mounted), 0) << service_->getErrorMsg();
    ASSERT_EQ(mounted.size(), 2u);
    // The plan keeps the request's order, so the database at an index was made from the source at
    // the same index.
    EXPECT_EQ(mounted.at(plan_.created[0]), sources[0]);
    EXPECT_EQ(mounted.at(plan_.created[1]), sources[1]);

    // A new database the name map does not lead to is an internal error, not a silent gap.
    plan_.nameMap["Orders"] = "missing";
    mounted.clear();
    // The name map leads from the backed-up name to the new one. Pointing Orders at a name no
    // planned database has makes the lookup fail, and the code is the same 5483 as for missing
    // metadata.
    EXPECT_EQ(pairMountedApplications(*service_, plan_, mounted), 5483);
    EXPECT_NE(service_->getErrorMsg().find("Failed to find mounted application missing for backedup application "
                                           "Orders."),
              std::string::npos)
        << service_->getErrorMsg();
}

TEST_F(SqlMountPlanTest, TheMountAnswersBeforeItsCopyWithoutAnythingToMountOrItsMetadata)
{
    // Nothing to do is 0; missing metadata its code, with nothing restored or paired.
    SQLAppService service(nullptr, &owner_);
    AppService::MountedApplicationMap mounted;
    // Neither a new name nor a group is given, so the answer is 0 even though the image and the
    // metadata are empty too.
    EXPECT_EQ(service.mountMappedApplications({backedUp("Sales")}, {}, {}, optionsOf({}), mounted, false, true), 0);
    EXPECT_EQ(service.mountMappedApplications({backedUp("Sales")}, {}, {}, optionsOf({{"dbname", "X"}}), mounted,
                                              false, true),
              5483);
    AppService::OpenFiles files = metadataOf({{"Sales", kSalesFiles}});
    // The writer metadata and the image are in order this time, so the mount gets as far as the
    // backup's component document, which is not among the files.
    EXPECT_EQ(service.mountMappedApplications({backedUp("Sales")}, imageOf({{"D:\\", "", "E:\\"}}), files,
                                              optionsOf({{"dbname", "X"}}), mounted, false, true),
              5483);
    EXPECT_NE(service.getErrorMsg().find("Failed to find Backup Metadata file."), std::string::npos);
    EXPECT_TRUE(mounted.empty());

    // A relocating mount that fails before its copy leaves no file of its own in the list the unmount deletes:
    // with use-source those would be the backed-up databases' own paths. Sales is placed, Orders is on no
    // mapped volume.
    owner_.locations = locationsOf("<restore-locations usesourcelocation=\"true\"/>");
    // A list from before the mount serves as the marker: it shows whether the failing mount
    // overwrote, extended or emptied what was stored.
    owner_.targetFiles = {"C:\\Earlier\\placed.mdf"};
    files = metadataOf({{"Sales", kSalesFiles}, {"Orders", {"F:\\Data\\Orders.mdf"}}});
    // Sales alone could be placed on D:\, but Orders lies on F:\, which the image does not hold.
    // One database that cannot be placed fails the whole request, after targets for the other were
    // worked out.
    EXPECT_EQ(service.mountMappedApplications({backedUp("Sales"), backedUp("Orders")},
                                              imageOf({{"D:\\", "", "E:\\"}}), files, optionsOf({{"dbname", "X"}}),
                                              mounted, false, true),
              5483);
    EXPECT_EQ(owner_.targetFiles, std::vector<std::string>{"C:\\Earlier\\placed.mdf"});
    EXPECT_TRUE(mounted.empty());
}

} // namespace
