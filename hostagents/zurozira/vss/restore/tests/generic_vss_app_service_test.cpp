// The SharePoint and generic services over the platform's writer fixtures: whose files each lists for a backup,
// and which in-place restores the generic one refuses.
#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"

#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/applications/tests/discovery_host.h"
#include "hostagents/zurozira/vss/restore/shp_app_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A SharePoint farm, and a writer whose name is SharePoint's in lower case (a writer of its own to VSS).
constexpr char kSharePointWriter[] = "name=SharePoint Services Writer\nid={da452614-4858-5e53-a512-38aab25c61ad}\n"
                                     "instance={00000000-0000-0000-0000-0000000000b1}\n"
                                     "component=farm\nselectable=true\nfile=E:\\shp\\|*|true\n";
constexpr char kLowerSharePointWriter[] = "name=sharepoint services writer\nid={b2b2b2b2-0000-0000-0000-0000000000b2}\n"
                                          "instance={00000000-0000-0000-0000-0000000000b3}\n"
                                          "component=other\nselectable=true\nfile=C:\\lower\\|o.dat|false\n";

class GenericVssAppServiceTest : public discovery_testing::DiscoveryHost {
protected:
    void SetUp() override
    {
        DiscoveryHost::SetUp();
        ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), "70-shp", kSharePointWriter));
        ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), "71-shp-lower", kLowerSharePointWriter));
        VssRequestor::ApplicationList discovered;
        ASSERT_EQ(requestor_.discoverApplications(discovered, 0, false, true), 0);
        for (const auto& entity : discovered)
            if (auto application = std::dynamic_pointer_cast<Application>(entity))
                all_.push_back(application);
    }
    std::shared_ptr<Application> byType(const std::string& type) const
    {
        for (const auto& application : all_)
            if (application->getType() == type)
                return application;
        return nullptr;
    }
    static std::shared_ptr<Application> app(const std::string& type)
    {
        return std::make_shared<VssApplication>("a", "", type, type, "", "");
    }

    ApplicationVssRequestor requestor_;
    AppService::ApplicationList all_;
    ShpAppService sharePoint_{&requestor_, nullptr};
    GenericVssAppService generic_{&requestor_, nullptr};
};

TEST_F(GenericVssAppServiceTest, EachListsTheFilesOfItsOwnWritersApplications)
{
    // SharePoint's service takes its writer in any case; the generic one every type that is not one of the six
    // known names exactly: the writers without a service, the lower-case writer and the SQL Server instances
    // (which a job expands into their databases), but none of the databases, Exchange's or Hyper-V's files.
    EXPECT_EQ(sharePoint_.getFileListForApplications(all_, "", false),
              (std::vector<std::string>{"E:\\shp\\*", "C:\\lower\\o.dat"}));
    EXPECT_EQ(generic_.getFileListForApplications(all_, "", false),
              (std::vector<std::string>{"E:\\x\\x.dat", "C:\\y\\*.log", "C:\\p\\*", "E:\\c\\*", "E:\\k\\*",
                                        "C:\\lower\\o.dat", "C:\\sql\\master.mdf", "C:\\sql\\db1.mdf",
                                        "E:\\sql\\db2.mdf", "E:\\sql2\\master.mdf", "E:\\sql2\\sales.mdf"}));
    for (const char* type : {"SqlServerWriter", "Microsoft Exchange Writer", "Microsoft Hyper-V VSS Writer"}) {
        ASSERT_TRUE(byType(type)) << type;
        EXPECT_TRUE(generic_.getFileListForApplications({byType(type)}, "", false).empty()) << type;
    }
    // On a volume: only what lies there.
    EXPECT_EQ(sharePoint_.getFileListForApplications(all_, "C:\\", false),
              (std::vector<std::string>{"C:\\lower\\o.dat"}));
}

TEST_F(GenericVssAppServiceTest, AnInPlaceRestoreIsRefusedForAnyApplicationOfADiscoveredForeignWriter)
{
    ASSERT_TRUE(byType("SharePoint Services Writer"));
    struct Case {
        std::vector<std::string> types;
        bool supported;
    } cases[] = {
        {{"SharePoint Services Writer"}, true},
        {{"SharePoint Services Writer", "Dep Writer"}, false},
        {{"SharePoint Services Writer", "nested writer"}, false},
        // A writer the host does not have is not the generic service's.
        {{"SharePoint Services Writer", "Oracle VSS Writer"}, true},
        // Discovered, but with a service of its own.
        {{"SqlServerWriter", "Microsoft Exchange Writer", "Microsoft Hyper-V VSS Writer", "FileSystem"}, true},
        {{}, true},
    };
    for (const Case& c : cases) {
        AppService::ApplicationList applications;
        std::string label;
        for (const std::string& type : c.types) {
            applications.push_back(app(type));
            label += type + ";";
        }
        EXPECT_EQ(generic_.isRestoreSupported(applications), c.supported) << label;
        EXPECT_TRUE(sharePoint_.isRestoreSupported(applications)) << label;
    }
    // Even with SQL Server's applications discovered, its writer is not the generic service's.
    ASSERT_TRUE(byType("SqlServerWriter"));
    EXPECT_FALSE(generic_.supportsWriter("SqlServerWriter"));
    EXPECT_TRUE(sharePoint_.supportsWriter("SharePoint Services Writer"));
    EXPECT_FALSE(sharePoint_.supportsWriter("sharepoint services writer"));
}

} // namespace
