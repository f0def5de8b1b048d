#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/services/compiled_connectors.h"
#include "hostagents/zurozira/services/connectors/compiled_connector_table.h"
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/services/testing/test_connector.h"

#include <ace/Service_Config.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;

// A service object of the configurator that is no connector.
class PlainServiceObject : public ACE_Service_Object {};

ACE_Static_Svc_Descriptor plainDescriptor = {"PlainService", ACE_Service_Type::SERVICE_OBJECT,
                                             &services_testing::makeServiceObject<PlainServiceObject>, 3, 1};

class ConnectorLoadingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installCompiledConnectors();
        root_.emplace("connector-loading");
        InstallationPaths::instance()->initFromRegistry();
        // A folder with blanks, as the usual installation folder has.
        InstallationPaths::instance()->configDir = "C:\\Program Files\\Talvoro Agent\\config";
        configFolder_ = platform::hostPath(InstallationPaths::instance()->configDir);
        fs::create_directories(configFolder_);
        fs::create_directories(root_->path() / "drives" / "C" / "Windows");
        log_.emplace();
    }
    void TearDown() override
    {
        platform::clearFaults();
        getVdsManager()->uninitialize();
        log_.reset();
        root_.reset();
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(configFolder_ / name) << text; }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    fs::path configFolder_;
};

TEST_F(ConnectorLoadingTest, WithoutFilesTheSevenConnectorsAreStillListed)
{
    ServiceProviderManager manager;
    ASSERT_EQ(manager.init(""), 0);
    EXPECT_EQ(manager.configuratorArguments(), std::vector<std::string>{"ZurOzira"});
    std::set<std::string> names;
    for (ServiceProvider* provider : manager.getProviders())
        names.insert(provider->getName());
    EXPECT_EQ(names, (std::set<std::string>{"VssConnector", "RctConnector", "DasConnector", "OracleConnector",
                                            "GenericConnector", "StorageMgmtConnector", "HypervisorConnector"}));
    for (const std::string& service : compiledConnectorNames())
        EXPECT_TRUE(logged("Found connector " + service)) << service;
    EXPECT_TRUE(logged("Successfully initialized connectors"));
    EXPECT_TRUE(getVdsManager()->isInitialized());

    // The connectors live on; a second start-up lists the same objects.
    std::vector<ServiceProvider*> first = manager.getProviders();
    ASSERT_EQ(manager.init(""), 0);
    EXPECT_EQ(manager.getProviders(), first);

    EXPECT_EQ(manager.fini(), 0);
    EXPECT_FALSE(getVdsManager()->isInitialized());
    EXPECT_EQ(manager.getProviders(), first);
}

TEST_F(ConnectorLoadingTest, ExistingFilesAreNamedOnePathPerArgument)
{
    write("vss_connector.conf", "# VSS\nstatic VSSProvider \"-d 1\"\n\n");
    write("rct_connector.conf", "static RctProvider");
    write("generic_connector.conf", "static GenericProvider # the generic one\nstatic StorageMgmtProvider\n");
    write("customapp_connector.conf", "static GenericProvider\n"); // no connector reads it
    fs::create_directories(configFolder_ / "das_connector.conf");  // a folder, no file
    write("oracle_connector.conf", "dynamic OracleProvider Service_Object * liboracle:_make_Oracle() \"\"\n");

    ServiceProviderManager manager;
    ASSERT_EQ(manager.init(""), 0);
    const std::string folder = InstallationPaths::instance()->configDir + "\\";
    const std::string vss = folder + "vss_connector.conf";
    const std::string rct = folder + "rct_connector.conf";
    const std::string generic = folder + "generic_connector.conf";
    EXPECT_EQ(manager.configuratorArguments(), (std::vector<std::string>{"ZurOzira", "-f", vss, "-f", rct, "-f",
                                                                         generic, "-f", generic, "-f", generic}));
    EXPECT_TRUE(logged("oracle_connector.conf refused: line 1 is no static directive of a compiled-in connector"));
    EXPECT_EQ(manager.getProviders().size(), 7u);
    EXPECT_FALSE(logged("directives failed"));
    EXPECT_TRUE(logged("Successfully initialized connectors"));
}

TEST_F(ConnectorLoadingTest, TheFileSystemConnectorFromItsFileServesShareBackups)
{
    write("das_connector.conf", "static DASProvider\n");
    ServiceProviderManager manager;
    ASSERT_EQ(manager.init(""), 0);
    const std::string das = InstallationPaths::instance()->configDir + "\\das_connector.conf";
    EXPECT_EQ(manager.configuratorArguments(), (std::vector<std::string>{"ZurOzira", "-f", das}));
    EXPECT_FALSE(logged("directives failed"));
    ServiceProvider* found = nullptr;
    for (ServiceProvider* provider : manager.getProviders())
        if (provider->getName() == "DasConnector")
            found = provider;
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->supportsServiceType(kServiceTypeBackup));
    // The backup job's road: each connector serving backups makes its service, which takes the items it protects.
    BackupService* created = nullptr;
    ASSERT_EQ(found->createBackupService(&created, nullptr), 0);
    std::unique_ptr<BackupService> service(created);
    ASSERT_NE(service, nullptr);
    BackupItem share;
    share.setName("\\\\files\\data");
    share.setType("CIFS");
    EXPECT_EQ(service->checkApplication(share), 1);
    BackupItem other;
    other.setName("C:\\");
    other.setType("FileSystem");
    EXPECT_EQ(service->checkApplication(other), 0);
}

TEST_F(ConnectorLoadingTest, TheStorageManagementJobFindsOneConnectorThatMakesItsService)
{
    ServiceProviderManager manager;
    ASSERT_EQ(manager.init(""), 0);
    // What the storage-management job does: a service from every connector that serves storage management.
    std::vector<std::unique_ptr<StorageMgmtService>> services;
    for (ServiceProvider* provider : manager.getProviders()) {
        if (!provider->supportsServiceType(kServiceTypeStorageMgmt))
            continue;
        EXPECT_EQ(provider->getName(), "StorageMgmtConnector");
        StorageMgmtService* created = nullptr;
        ASSERT_EQ(provider->createStorageMgmtService(&created, nullptr), 0);
        services.emplace_back(created);
    }
    ASSERT_EQ(services.size(), 1u);
    ASSERT_NE(services[0], nullptr);
    EXPECT_EQ(services[0]->getServiceType(), "STORAGEMGMT");
}

TEST_F(ConnectorLoadingTest, OnlyStaticDirectivesForCompiledInNamesAreAccepted)
{
    const struct {
        const char* text;
        int badLine; // 0: accepted
    } cases[] = {
        {"", 0},
        {"# nothing\n\n   \n", 0},
        {"static VSSProvider\nstatic RctProvider \"a b\" # note\r\n", 0},
        {"  static\tHypervisorMountProvider\t\"\"", 0},
        {"static VSSProvider\ndynamic VSSProvider Service_Object * libx:_make() \"\"\n", 2},
        {"static NoSuchProvider\n", 1},
        {"static ACE_Service_Manager\n", 1},
        {"remove VSSProvider\n", 1},
        {"suspend VSSProvider\n", 1},
        {"static VSSProvider \"unclosed\n", 1},
        {"static VSSProvider \"a\" \"b\"\n", 1},
        {"static VSSProvider trailing\n", 1},
        {"stream s { static VSSProvider }\n", 1},
    };
    for (const auto& c : cases) {
        int line = 0;
        EXPECT_EQ(onlyCompiledConnectorDirectives(c.text, line), c.badLine == 0) << c.text;
        if (c.badLine != 0) {
            EXPECT_EQ(line, c.badLine) << c.text;
        }
    }
    int line = 0;
    EXPECT_FALSE(onlyCompiledConnectorDirectives(std::string("static VSSProvider\0dynamic", 26), line));
    EXPECT_EQ(line, 1);
}

TEST_F(ConnectorLoadingTest, WorkingFolderSvcConfIsIgnored)
{
    fs::path before = fs::current_path();
    fs::path folder = fs::path(root_->path()) / "cwd";
    fs::create_directories(folder);
    std::ofstream(folder / "svc.conf") << "remove VSSProvider\nremove RctProvider\n";
    fs::current_path(folder);
    ServiceProviderManager manager;
    int result = manager.init("");
    fs::current_path(before);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(manager.getProviders().size(), 7u);
}

TEST_F(ConnectorLoadingTest, RepositoryEntriesThatAreNoConnectorsAreSkipped)
{
    // Straight into the repository: an earlier start-up in this process has loaded the static services already.
    ASSERT_EQ(ACE_Service_Config::process_directive(plainDescriptor), 0);
    ServiceProviderManager manager;
    ASSERT_EQ(manager.init(""), 0);
    EXPECT_EQ(manager.getProviders().size(), 7u);
    EXPECT_TRUE(logged("PlainService is no connector, skipped"));
    EXPECT_FALSE(logged("Found connector PlainService"));
}

TEST_F(ConnectorLoadingTest, ConfiguratorAndDiskManagerFailuresAreReturned)
{
    ServiceProviderManager manager;
    platform::setFault("ACE_Service_Config::open", 1);
    EXPECT_EQ(manager.init(""), -1);
    EXPECT_TRUE(logged("ACE_Service_Config::open failed with err = -1, exiting..."));
    EXPECT_FALSE(getVdsManager()->isInitialized());
    EXPECT_TRUE(manager.getProviders().empty());

    platform::clearFaults();
    platform::setFault("OsdepVdsManager::initialize", 1117);
    EXPECT_EQ(manager.init(""), 1117);
    EXPECT_TRUE(logged("Failed initializing VDSMgr, err = 1117, exiting..."));
    EXPECT_TRUE(manager.getProviders().empty());
    EXPECT_FALSE(logged("Successfully initialized connectors"));

    // The disk manager's mount folder cannot be made under a Windows folder that is a file.
    platform::clearFaults();
    fs::remove_all(root_->path() / "drives" / "C" / "Windows");
    std::ofstream(root_->path() / "drives" / "C" / "Windows") << "not a folder";
    EXPECT_EQ(manager.init(""), -1);
    EXPECT_TRUE(logged("Failed initializing VDSMgr, err = -1, exiting..."));
    EXPECT_FALSE(logged("Successfully initialized connectors"));

    platform::setFault("OsdepVdsManager::uninitialize", 21);
    EXPECT_EQ(manager.fini(), 21);
    EXPECT_TRUE(logged("FAILED shuttingdown VDSMgr, err 21"));
}

} // namespace
