/*
 * Checks the hypervisor connector in two ways: called directly, for the names, types and services
 * it hands out, and inside whole jobs that run with it as their one provider. A job test sets up
 * what the host's powershell does, sends one XML request through run() and judges the reply. Some
 * also read the arguments the script was started with, the log, or the controller, which stays
 * alive until TearDown. The fixture is a template over the job's controller, so the discovery and
 * mount jobs share the same link, connector and order of set-up.
 */
#include "hostagents/zurozira/virtualization/hypervisor_mount_service_provider.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_controller.h"
#include "hostagents/zurozira/hyperv/testing/scvmm_script_fixture.h"
#include "hostagents/zurozira/jobs/aux/discovery_controller.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/services/restore_service.h"
#include "hostagents/zurozira/services/truncate_app_logs_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/virtualization/hyperv_discovery_service.h"
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using hyperv_testing::hostEntry;
using hyperv_testing::vmEntry;

namespace fs = std::filesystem;

TEST(HypervisorMountServiceProviderTest, TheConnectorsNamesApplicationAndServiceTypes)
{
    HypervisorMountServiceProvider connector;
    EXPECT_EQ(connector.getName(), "HypervisorConnector");
    EXPECT_EQ(connector.getDescription(), "Talvoro Hypervisor Connector");
    EXPECT_TRUE(connector.supportsApplication("Hypervisor"));
    // The name must match whole and in its exact letter case: a trailing blank, an empty string or
    // other capitals are each refused.
    for (const char* other : {"hypervisor", "HYPERVISOR", "Hypervisor ", "", "VM"})
        EXPECT_FALSE(connector.supportsApplication(other)) << other;
    // Of the values 0 to 8, just 0 and 4 are supported; the check after the loop takes the largest
    // unsigned value, far outside that range.
    for (unsigned type = 0; type < 9; ++type)
        EXPECT_EQ(connector.supportsServiceType(type), type == 0 || type == 4) << type;
    EXPECT_FALSE(connector.supportsServiceType(0xFFFFFFFFu));
}

TEST(HypervisorMountServiceProviderTest, ItMakesItsDiscoveryAndMountServicesAndNoOthers)
{
    HypervisorMountServiceProvider connector;
    SessionContext session;

    DiscoveryService* discovery = nullptr;
    ASSERT_EQ(connector.createDiscoveryService(&discovery, &session), 0);
    // The connector hands back a raw pointer that the caller owns. It is wrapped before the next
    // ASSERT, which may leave the test early and would otherwise leak the service.
    std::unique_ptr<DiscoveryService> ownedDiscovery(discovery);
    ASSERT_NE(dynamic_cast<HypervDiscoveryService*>(discovery), nullptr);
    EXPECT_EQ(discovery->getProvider(), &connector);
    EXPECT_EQ(discovery->getSession(), &session);

    HypervisorMountService* mount = nullptr;
    ASSERT_EQ(connector.createHypervisorMountService(&mount, &session), 0);
    std::unique_ptr<HypervisorMountService> ownedMount(mount);
    // The cast proves the concrete type and also gives access to the getters below that the test
    // calls on HypervMountService.
    auto* hyperv = dynamic_cast<HypervMountService*>(mount);
    ASSERT_NE(hyperv, nullptr);
    EXPECT_EQ(mount->getProvider(), &connector);
    EXPECT_EQ(mount->getSession(), &session);
    EXPECT_EQ(mount->getServiceType(), "HYPERVISORMOUNT");
    EXPECT_EQ(mount->getAssociatedObject(), nullptr);
    // Every field starts empty.
    EXPECT_TRUE(hyperv->getOperation().empty());
    EXPECT_TRUE(hyperv->getVmDiskList().empty());
    EXPECT_TRUE(hyperv->getVolumeSets().empty());
    EXPECT_TRUE(hyperv->getMountPointMap().empty());
    EXPECT_FALSE(hyperv->isVmCreated());
    EXPECT_FALSE(hyperv->getDeleteVm());
    EXPECT_FALSE(hyperv->getPowerOn());
    EXPECT_EQ(hyperv->getMountStep(), 0);

    // A second job gets a service of its own.
    HypervisorMountService* second = nullptr;
    ASSERT_EQ(connector.createHypervisorMountService(&second, &session), 0);
    std::unique_ptr<HypervisorMountService> ownedSecond(second);
    // The first service is still held by ownedMount, so its address can't have been reused;
    // different pointers therefore mean different objects.
    EXPECT_NE(second, mount);

    // No backup, restore or log truncation: nothing made, and no error.
    auto* notTouched = reinterpret_cast<BackupService*>(&session);
    // The pointer starts out non-null, so finding nullptr afterwards proves that the connector
    // wrote to it. The odd value is never dereferenced, just overwritten.
    BackupService* backup = notTouched;
    EXPECT_EQ(connector.createBackupService(&backup, &session), 0);
    EXPECT_EQ(backup, nullptr);
    RestoreService* restore = reinterpret_cast<RestoreService*>(&session);
    EXPECT_EQ(connector.createRestoreService(&restore, &session), 0);
    EXPECT_EQ(restore, nullptr);
    TruncateAppLogsService* truncate = reinterpret_cast<TruncateAppLogsService*>(&session);
    EXPECT_EQ(connector.createTruncateAppLogsService(&truncate, &session), 0);
    EXPECT_EQ(truncate, nullptr);

    // No place to put the service.
    EXPECT_EQ(connector.createDiscoveryService(nullptr, &session), -1);
    // These three kinds returned 0 above although nothing was made. With a null output pointer
    // they return -1 instead, so the missing pointer counts as an error even where no service
    // would be made.
    EXPECT_EQ(connector.createBackupService(nullptr, &session), -1);
    EXPECT_EQ(connector.createRestoreService(nullptr, &session), -1);
    EXPECT_EQ(connector.createTruncateAppLogsService(nullptr, &session), -1);
    EXPECT_EQ(connector.createHypervisorMountService(nullptr, &session), -1);
}

// A job with the hypervisor connector as the only connector, on a host whose virtual-machine manager runs the
// powershell the test gives.
template <class Job>
class HypervisorJobTest : public hyperv_testing::ScvmmScriptFixture {
protected:
    // Derives from the job's controller in order to replace its list of providers. It keeps a
    // reference to the connector, which therefore has to outlive it.
    class Controller : public Job {
    public:
        Controller(SessionContext& session, ServiceProvider& connector) : Job(session), connector_(connector) {}

    protected:
        // The vector holds a plain pointer and passes no ownership; the connector stays a member
        // of the fixture.
        std::vector<ServiceProvider*> listProviders() override { return {&connector_}; }

    private:
        ServiceProvider& connector_;
    };

    void SetUp() override
    {
        // The link's session host makes a platform root of its own first; the script host's root is the one used.
        link_ = std::make_unique<backup_testing::ApplianceLink>();
        ScvmmScriptFixture::SetUp();
        link_->session().setJobName("Job_9");
    }
    void TearDown() override
    {
        // The controller was built on the link's session and goes first; the link and then the
        // script host follow, the reverse of SetUp.
        controller_.reset();
        link_.reset();
        ScvmmScriptFixture::TearDown();
    }

    // Runs the job to its end; its one reply.
    std::string run(const std::string& request)
    {
        // Each run builds a new controller, and it is kept in the fixture so that a test can still
        // ask it for its services after the reply.
        controller_ = std::make_unique<Controller>(link_->session(), connector_);
        // A request refused by init never reaches start, so there is no job to wait for, and the
        // refusal is the reply to read.
        if (controller_->init(request) != 0)
            return link_->nextReply();
        EXPECT_EQ(controller_->start(), 0);
        std::string reply = link_->nextReply();
        // Waits for both the controller and the session to end, so that the caller looks at the
        // log and the recorded arguments after the job's work is over.
        EXPECT_TRUE(link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); }));
        return reply;
    }

    backup_testing::FastClock clock_;
    std::unique_ptr<backup_testing::ApplianceLink> link_;
    // Declared before controller_, and so destroyed after it, since the controller refers to it.
    HypervisorMountServiceProvider connector_;
    std::unique_ptr<Controller> controller_;
};

using HypervisorDiscoveryJobTest = HypervisorJobTest<DiscoveryController>;
// The hypervisor-mount job: requests that reach the machine side of the connector's mount service.
using HypervisorMountJobTest = HypervisorJobTest<HypervisorMountController>;

TEST_F(HypervisorDiscoveryJobTest, AWideDiscoveryOfVirtualMachinesReportsEveryMachineWithItsHost)
{
    // Two machines on one host: each must come back as an application of its own that repeats the
    // host's name and address.
    answerWith("<R><HyperVHosts>" + hostEntry("hv1", "10.0.0.1", 2) + "</HyperVHosts><VMS>" +
               vmEntry("vm-a", "hv1", "") + vmEntry("vm-b", "hv1", "") + "</VMS></R>");
    const std::string reply = run("<discover level=\"wide\" type=\"VM\" username=\"scvmm\" password=\"pw\"/>");

    XmlCommand document;
    document.parse(reply);
    ASSERT_EQ(document.name, "discover") << reply;
    EXPECT_EQ(document.getAttribute("value"), "OK") << reply;
    XmlCommand* applications = document.findChild("applications");
    ASSERT_NE(applications, nullptr) << reply;
    std::vector<std::string> names;
    // findNextChild takes no argument, so the position is kept in applications itself. The lookups
    // inside the loop go through application and leave that position alone.
    for (XmlCommand* application = applications->findChild("application"); application;
         application = applications->findNextChild()) {
        SCOPED_TRACE(application->toXml(true));
        names.push_back(application->getAttribute("name"));
        EXPECT_EQ(application->getAttribute("type"), "Microsoft Hyper-V VSS Writer");
        XmlCommand* host = application->findChild("hypervisor");
        XmlCommand* address = application->findChild("hypervisorip");
        // Both pointers are dereferenced next, so a missing element has to end the test here.
        ASSERT_TRUE(host && address);
        EXPECT_EQ(host->text, "hv1");
        EXPECT_EQ(address->text, "10.0.0.1");
    }
    // Sorted first, so the test doesn't depend on the order in which the machines are reported.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"vm-a", "vm-b"})) << reply;
    // The account's password was never logged.
    EXPECT_EQ(log_.text().find("\"pw\""), std::string::npos);
}

TEST_F(HypervisorDiscoveryJobTest, WithoutALevelTheJobRefusesTheRequestBeforeAnyConnectorIsAsked)
{
    // The script has a good answer ready, so an empty result below can't come from a script that
    // had nothing to say.
    answerWith("<R><HyperVHosts>" + hostEntry("hv1", "10.0.0.1", 1) + "</HyperVHosts><VMS>" +
               vmEntry("vm-a", "hv1", "") + "</VMS></R>");
    const std::string reply = run("<discover type=\"VM\" username=\"scvmm\" password=\"pw\"/>");
    EXPECT_NE(reply.find("<agentError errorcode=\"5003\" errormessage=\"Missing level\"/>"), std::string::npos)
        << reply;
    // No service was made for the refused request, and the missing record file shows that
    // powershell was not started either.
    EXPECT_TRUE(controller_->getServices().empty());
    EXPECT_FALSE(fs::exists(record_)) << "the script ran";
}

TEST_F(HypervisorMountJobTest, CleanRunsTheRemovalScriptForTheMachinesUuid)
{
    writePowershell("");
    // The password goes in encrypted here, while the discovery requests above carry it as plain
    // text.
    const std::string reply = run("<hypervisor-mount operation=\"clean\" name=\"vm9\" uniqueid=\"u-9\" "
                                  "username=\"scvmm\" password=\"" +
                                  encryptString("pw") + "\"/>");
    XmlCommand document;
    document.parse(reply);
    EXPECT_EQ(document.getAttribute("value"), "OK") << reply;
    const std::vector<std::string> args = recordedArguments();
    // The request's uniqueid, not its name, picks the machine: "u-9" has to appear as the whole
    // argument "-ID:u-9".
    const auto id = std::find(args.begin(), args.end(), "-ID:u-9");
    EXPECT_TRUE(id != args.end()) << reply;
    // Searched as a part of each argument, because the script's name may stand behind a folder or
    // inside a longer command.
    EXPECT_NE(
        std::find_if(args.begin(), args.end(),
                     [](const std::string& a) { return a.find("VMMRemoveVirtualMachine.ps1") != std::string::npos; }),
        args.end());
}

TEST_F(HypervisorMountJobTest, GetVmDisksOfAMachineThatIsNotThereIs5276)
{
    // No machine is set up with this uuid. The job still answers with a complete document, whose
    // value is "failed" and which carries the code.
    const std::string reply =
        run("<hypervisor-mount operation=\"getvmdisks\" vmuuid=\"0b7a5f0e-0000-4000-8000-0000000000ff\"/>");
    XmlCommand document;
    document.parse(reply);
    EXPECT_EQ(document.getAttribute("value"), "failed") << reply;
    EXPECT_EQ(document.getAttribute("errorcode"), "5276") << reply;
}

} // namespace
