/*
 * These tests drive a backup service made by the generic connector and check which LUN extents its
 * items' options turn into. The fixture installs a maker of fake volume sets that write their
 * calls to a shared log, then has the provider create the service. Items are added and targets
 * identified through the running service thread, so it must be started first and be closed before
 * it is replaced. Other tests call the _Impl steps directly on the test's own thread, with no
 * start, and the last one checks the provider alone.
 */
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/services/generic_backup_service.h"
#include "hostagents/zurozira/services/generic_service_provider.h"
#include "hostagents/zurozira/services/testing/recording_backup_service.h"
#include "hostagents/zurozira/services/testing/test_connector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using services_testing::eventually;
using services_testing::finishedResult;
using Strings = std::vector<std::string>;

BackupItem item(const std::string& name, const std::string& type, const std::string& options)
{
    BackupItem item;
    item.setName(name);
    item.setType(type);
    item.setOptions(options);
    return item;
}

class GenericBackupServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The maker captures the fixture, so TearDown has to clear it before the fixture is gone.
        // Sets are numbered from set1, as made_ is raised before use.
        setBackupVolumeSetMaker([this] {
            auto set = std::make_shared<FakeBackupVolumeSet>(calls_, "set" + std::to_string(++made_));
            return set;
        });
        renew();
    }
    void TearDown() override
    {
        // Stop first: the service thread must be closed before the maker and the members it uses
        // go away.
        stopService();
        setBackupVolumeSetMaker(nullptr);
    }
    // A new service from the connector, in place of the one before.
    void renew()
    {
        stopService();
        BackupService* created = nullptr;
        ASSERT_EQ(provider_.createBackupService(&created, nullptr), 0);
        // The cast is unchecked and relies on the provider creating exactly this class. The
        // pointer is owned from here on, and the earlier service is deleted, which is why it was
        // stopped above.
        service_.reset(static_cast<GenericBackupService*>(created));
    }
    void stopService()
    {
        // Without a start there is nothing to wait for, and on the first renew() from SetUp
        // service_ is still null.
        if (started_) {
            service_->stop();
            EXPECT_TRUE(eventually([&] { return service_->isClosed(); }));
            started_ = false;
        }
    }
    // Adds the items and identifies the targets through the service thread; the LUN identifiers of the one set.
    Strings identify(BackupService::Items items)
    {
        if (!started_) {
            EXPECT_EQ(service_->start(), 0);
            EXPECT_TRUE(eventually([&] { return service_->isRunning(); }));
            started_ = true;
        }
        BackupService::VirtualDisks disks;
        EXPECT_TRUE(finishedResult([&](const BackupService::Started& s) {
                        return service_->addAppsForSnapshot(s, items, disks);
                    }).isSuccess());
        EXPECT_TRUE(finishedResult([&](const BackupService::Started& s) {
                        return service_->identifyBackupTargets(s, ConfigFileTable());
                    }).isSuccess());
        Strings luns;
        EXPECT_FALSE(service_->getVolumeSets().empty());
        // EXPECT_FALSE lets the function go on, so this return keeps back() from being called on
        // an empty container.
        if (service_->getVolumeSets().empty())
            return luns;
        for (const LunExtent& extent : service_->getVolumeSets().back()->getLunExtents()) {
            // Offset, length and identifier type are the same for every extent; only the
            // identifier comes from the options, so only that is returned.
            EXPECT_EQ(extent.getStartOffset(), 100u);
            EXPECT_EQ(extent.getLength(), 100u);
            EXPECT_EQ(extent.getLunDescriptor().lunIdType, 0);
            luns.push_back(extent.getLunDescriptor().lunId);
        }
        return luns;
    }

    core_testing::LogCapture log_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
    int made_ = 0;
    GenericServiceProvider provider_;
    std::unique_ptr<GenericBackupService> service_;
    bool started_ = false;
};

TEST_F(GenericBackupServiceTest, LunsOfTheVuidOptionsBecomeExtentsOfOneVolumeSet)
{
    // Numbering must start at vuid0 and ends at the first gap or empty value: with vuid0 and vuid2
    // only ABC is found. Text up to the first colon is dropped and the rest upper-cased, so
    // q:r:def gives R:DEF.
    struct Case {
        const char* options;
        Strings luns;
    } cases[] = {
        {"vuid0#p:abc|vuid1#q:r:def", {"ABC", "R:DEF"}},
        {"vuid0#abc|vuid2#x:ghi", {"ABC"}},
        {"vuid0#|vuid1#x:abc", {}},
        {"vuid1#abc", {}},
        {"other#1|vuid0#6000c29", {"6000C29"}},
    };
    for (const Case& c : cases) {
        // A fresh service for each case keeps the counts below at one.
        renew();
        EXPECT_EQ(identify({item("app", "Generic", c.options)}), c.luns) << c.options;
        // The set and the application exist even when the options yield no LUN.
        EXPECT_EQ(service_->getVolumeSets().size(), 1u) << c.options;
        EXPECT_EQ(service_->getApplications().size(), 1u) << c.options;
    }
}

TEST_F(GenericBackupServiceTest, EveryGenericItemIsAnApplicationAndKeepsItsLuns)
{
    // The type is matched with case here, so the "generic" item adds neither an application nor a
    // LUN.
    EXPECT_EQ(identify({item("first", "Generic", "vuid0#a:one"), item("skipped", "generic", "vuid0#a:zzz"),
                        item("second", "Generic", "vuid0#b:two|vuid1#three")}),
              (Strings{"ONE", "TWO", "THREE"}));
    BackupService::Applications& applications = service_->getApplications();
    ASSERT_EQ(applications.size(), 2u);
    EXPECT_EQ(applications[0]->getName(), "first");
    EXPECT_EQ(applications[0]->getType(), "Generic");
    EXPECT_EQ(applications[0]->getFriendlyType(), "Generic");
    EXPECT_EQ(applications[1]->getName(), "second");
    // Unlike adding, this lookup ignores case in both name and type.
    EXPECT_TRUE(service_->isAppProtected(item("SECOND", "generic", "")));
    EXPECT_FALSE(service_->isAppProtected(item("skipped", "generic", "")));
    // The extents of both applications reach the set in a single call, three at once.
    EXPECT_EQ(calls_->calls, Strings{"setLunExtents set1 3"});
    EXPECT_NE(log_.text().find("GenericBackupService: Populating LunExtents for BackupTargets\n"), std::string::npos);
    // The log shows the identifier with its prefix removed but not yet upper-cased.
    EXPECT_NE(log_.text().find("GenericBackupService:vuid: two"), std::string::npos);
}

TEST_F(GenericBackupServiceTest, WithoutAVolumeSetTheIdentifyStepFails)
{
    // The service already exists, so this shows that the maker is needed when targets are
    // identified, not at creation.
    setBackupVolumeSetMaker(nullptr);
    ExecutionResult result;
    ConfigFileTable targets;
    EXPECT_NE(service_->identifyBackupTargets_Impl(result, targets), 0);
    EXPECT_TRUE(service_->getVolumeSets().empty());
}

TEST_F(GenericBackupServiceTest, ItsOwnStepsDoNothing)
{
    ExecutionResult result;
    ConfigFileTable files;
    EXPECT_EQ(service_->prepareApplications_Impl(result), 0);
    EXPECT_EQ(service_->freezeApplications_Impl(result), 0);
    EXPECT_EQ(service_->doSnapshot_Impl(result), 0);
    EXPECT_EQ(service_->syncStagingVolumes_Impl(result), 0);
    EXPECT_EQ(service_->exportStagingVolumes_Impl(result), 0);
    EXPECT_EQ(service_->unfreezeApplications_Impl(result), 0);
    EXPECT_EQ(service_->getBackupConfigFiles_Impl(result, files), 0);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(service_->getServiceType(), "BACKUP");
}

TEST(GenericServiceProviderTest, OffersABackupServiceForGenericApplicationsOnly)
{
    GenericServiceProvider provider;
    EXPECT_EQ(provider.getName(), "GenericConnector");
    EXPECT_EQ(provider.getDescription(), "Talvoro Generic Application Connector");
    EXPECT_TRUE(provider.supportsApplication("Generic"));
    EXPECT_FALSE(provider.supportsApplication("generic"));
    for (unsigned type = 0; type < 8; ++type)
        EXPECT_EQ(provider.supportsServiceType(type), type == kServiceTypeBackup) << type;

    // A non-null marker that is never dereferenced: it tells an output left alone from one set to
    // null.
    auto* untouched = reinterpret_cast<DiscoveryService*>(&provider);
    DiscoveryService* discovery = untouched;
    EXPECT_EQ(provider.createDiscoveryService(&discovery, nullptr), 22);
    EXPECT_EQ(discovery, untouched);
    RestoreService* restore = nullptr;
    EXPECT_EQ(provider.createRestoreService(&restore, nullptr), 22);
    EXPECT_EQ(restore, nullptr);
    TruncateAppLogsService* truncate = nullptr;
    EXPECT_EQ(provider.createTruncateAppLogsService(&truncate, nullptr), 22);
    EXPECT_EQ(provider.createBackupService(nullptr, nullptr), -1);
    // The kinds it has none of: nothing, and no error.
    HypervisorMountService* mount = nullptr;
    // Zero comes back with a null pointer, so a caller has to check the pointer as well as the
    // result.
    EXPECT_EQ(provider.createHypervisorMountService(&mount, nullptr), 0);
    EXPECT_EQ(mount, nullptr);
}

} // namespace
