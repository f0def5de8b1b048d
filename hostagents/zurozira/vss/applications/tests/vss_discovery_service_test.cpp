/*
 * Runs the VSS discovery service against a simulated host and checks which applications it lists,
 * in what order, and which backup volume sets, XML, log lines and errors come with them. The
 * fixture adds a disk manager, Hyper-V machines and a backup volume set maker to the writers its
 * base class sets up. Most tests call the service's implementation directly and read its
 * application list and error message afterwards; the failure test starts the service and waits on
 * a future instead. The application list belongs to the service and outlives a request, so tests
 * clear it where leftovers would blur the next check.
 */
#include "hostagents/zurozira/vss/applications/vss_discovery_service.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/zurozira/common/testing/xml_lint.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_fixture.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/vss/applications/tests/discovery_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using discovery_testing::kVmOne;
using discovery_testing::kVmTwo;
using discovery_testing::kVolumeC;
using discovery_testing::kVolumeE;
using discovery_testing::kVolumeMounted;

constexpr uint64_t kGiB = 1ull << 30;
// The one code expected whichever step of a discovery fails, writers or volumes; the cause is told
// apart by the service's error message alone.
constexpr int kDiscoveryFailed = 5020;
// Makes gathering the writers' metadata end with this HRESULT, which the failure test expects back
// by its name, VSS_E_WRITER_INFRASTRUCTURE.
constexpr char kFailedGathering[] = "GatherWriterMetadata=0x80042318\n";

// The system state application is named after the host, so its expected name has to be asked for
// at run time.
std::string dnsName()
{
    std::string name;
    platform::computerNameDnsFullyQualified(name);
    return name;
}

// Keeps the list's order, so comparing the result checks the order of discovery as well as its
// content.
std::vector<std::string> namesAndTypes(const DiscoveryService::EntityList& applications)
{
    std::vector<std::string> lines;
    for (const auto& application : applications)
        lines.push_back(application->getName() + "|" + application->getType());
    return lines;
}

// The service on the discovery host, with a disk manager that knows E: and the folder-mounted volume (C: cannot be
// resolved), the Hyper-V host's two machines and the agent's own backup volume sets.
class VssDiscoveryServiceTest : public discovery_testing::DiscoveryHost {
protected:
    void SetUp() override
    {
        DiscoveryHost::SetUp();
        // The maker is set outside the fixture and would outlast the test, so TearDown resets it.
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
        // Only these two paths are entered. C: is left out on purpose: it is still discovered, but
        // no staging volume can be built for it, and several expectations below count on that.
        for (const auto& [path, uuid, size] : {std::tuple<std::string, std::string, uint64_t>{"E:\\", kVolumeE, 100 * kGiB},
                                               {"C:\\mnt\\vol1\\", kVolumeMounted, 20 * kGiB}}) {
            diskManager_.volumeUuids[path] = uuid;
            // The tests expect a volume's staging size to be the first of the pair: 100 GiB for
            // E:, not the 50 GiB beside it.
            diskManager_.sizes[path] = {size, size / 2};
            diskManager_.lunExtents[path] = {LunExtent("lun-" + uuid, 0, size)};
            FsProp prop;
            prop.fsType = "NTFS";
            diskManager_.fsProps[path] = {prop, path};
        }
        diskManager_.bootVolume = kVolumeC;
        hyperv_.addMachine("VM One", kVmOne);
        // The two sizes of each disk differ so that a test can tell which one was counted. The
        // second disk has 0 as its first size, which leaves only its 5 GiB to count.
        hyperv_.addDisk(kVmOne, "E:\\vms\\vm1.vhdx", true, 40 * kGiB, 3 * kGiB);
        hyperv_.addDisk(kVmOne, "E:\\vms\\data.vhdx", false, 0, 5 * kGiB);
        hyperv_.addDisk(kVmOne, "C:\\vms\\other.vhdx", false, 7 * kGiB, kGiB);
        hyperv_.addMachine("VM Two", kVmTwo);
        hyperv_.addDisk(kVmTwo, "C:\\vms\\vm2.vhdx", true, 10 * kGiB, kGiB);
        // Ties each disk file to its volume. VM One has disks on both volumes, so its C: disk must
        // stay out of the total for E:, while VM Two has its only disk on C:.
        for (const char* file : {"E:\\vms\\vm1.vhdx", "E:\\vms\\data.vhdx"})
            diskManager_.volumesOfFiles[file] = kVolumeE;
        for (const char* file : {"C:\\vms\\other.vhdx", "C:\\vms\\vm2.vhdx"})
            diskManager_.volumesOfFiles[file] = kVolumeC;
    }
    void TearDown() override
    {
        setBackupVolumeSetMaker(nullptr);
        DiscoveryHost::TearDown();
    }

    // Sends the request form without a type, with the deep discovery flag at 1. The result object
    // is dropped: callers judge by the return code and the service's state.
    int discoverAll(const char* options = "")
    {
        ExecutionResult result;
        return service_.doDiscovery_Impl(result, 1, options);
    }
    // The service takes the instance name before the type, the reverse of this helper's order. The
    // deep discovery flag is 0 here.
    int discoverType(const std::string& type, const std::string& name = "")
    {
        ExecutionResult result;
        return service_.doDiscovery_Impl(result, 0, name, type, "", "");
    }

    // The journal must be declared before the disk manager and the Hyper-V fixture: members are
    // built in order of declaration, and both are handed the journal when they are built.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager diskManager_{journal_};
    hyperv_testing::HypervFixture hyperv_{journal_};
    VssDiscoveryService service_{nullptr, nullptr};
};

TEST_F(VssDiscoveryServiceTest, OneTypeRequests)
{
    // The types other connectors serve, and an instance name, end the request before any VSS call: the writers
    // could not even be gathered.
    ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(), kFailedGathering));
    // Gathering is set to fail at this point, so a return of 0 shows that the request ended before
    // it got that far.
    for (const char* type : {"VM", "Oracle", "Hypervisor"}) {
        EXPECT_EQ(discoverType(type), 0) << type;
        EXPECT_TRUE(service_.getApplications().empty()) << type;
    }
    // An instance name is refused with a code of its own, but without an error message.
    EXPECT_EQ(discoverType("SqlServerWriter", "db1"), 22);
    EXPECT_TRUE(service_.getApplications().empty());
    EXPECT_TRUE(service_.getErrorMsg().empty());
    ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(), ""));

    // A type in other letters lists the applications of that writer only, each with its set.
    ASSERT_EQ(discoverType("sqlserverwriter"), 0);
    // The name master appears twice because HOST1 and HOST2 each have such a database. The
    // instances themselves are absent, as their type is SqlInstance and not the writer's name.
    EXPECT_EQ(namesAndTypes(service_.getApplications()),
              (std::vector<std::string>{"master|SqlServerWriter", "db1|SqlServerWriter", "db2|SqlServerWriter",
                                        "master|SqlServerWriter", "sales|SqlServerWriter"}));
    for (const auto& entity : service_.getApplications())
        EXPECT_EQ(std::dynamic_pointer_cast<Application>(entity)->getVolumeSets().size(), 1u) << entity->getName();

    // An empty type matches no application.
    service_.getApplications().clear();
    EXPECT_EQ(discoverType(""), 0);
    EXPECT_TRUE(service_.getApplications().empty());
}

TEST_F(VssDiscoveryServiceTest, ReplicasAreFoldedOrDropped)
{
    // The replica writer is a writer of its own, with another id and name, yet its database is
    // expected below under the type of the ordinary Exchange writer.
    ASSERT_TRUE(platform::testing::writeVssWriterFile(
        root_.path(), "15-exchange-replica",
        "name=Microsoft Exchange Replica Writer\nid={76fe1ac4-15f7-4bcd-987e-8e1acb462fb8}\n"
        "instance={00000000-0000-0000-0000-0000000000e2}\ncomponent=DB2\nlogicalpath=EX1\ncaption=Replica Database\n"
        "selectable=true\nfile=E:\\replica\\|db2.edb|false\n"));
    // Marks the machine as a replica by its name. Unlike the Exchange replica it is left out of
    // the list, with a log line to say so.
    hyperv_.replicas.insert("VM Two");
    ASSERT_EQ(discoverType("Microsoft Hyper-V VSS Writer"), 0);
    EXPECT_EQ(namesAndTypes(service_.getApplications()),
              std::vector<std::string>{"VM One|Microsoft Hyper-V VSS Writer"});
    EXPECT_TRUE(logged("discoverAppInstances - skipping replica vm VM Two"));

    service_.getApplications().clear();
    ASSERT_EQ(discoverType("microsoft exchange writer"), 0);
    // The replica's database comes first because writers are kept in the order of their names, and
    // "Microsoft Exchange Replica Writer" sorts before "Microsoft Exchange Writer".
    EXPECT_EQ(namesAndTypes(service_.getApplications()),
              (std::vector<std::string>{"Replica Database|Microsoft Exchange Writer",
                                        "Mailbox Database|Microsoft Exchange Writer"}));
}

TEST_F(VssDiscoveryServiceTest, EveryApplicationGetsOneSetWithAStagingVolumePerVolume)
{
    // The level is raised for this one discovery so that its detailed lines are caught for the
    // checks at the end. The logger is shared, so the level is set to INFO straight afterwards.
    TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    ASSERT_EQ(discoverAll(), 0);
    TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
    const DiscoveryService::EntityList& applications = service_.getApplications();
    // The writers' applications, the instances, the system state, then the fixed volumes (R: is removable).
    std::vector<std::string> expected = {
        "xc|Dep Writer",
        "Mailbox Database|Microsoft Exchange Writer",
        "VM One|Microsoft Hyper-V VSS Writer",
        "VM Two|Microsoft Hyper-V VSS Writer",
        "Parent|Nested Writer",
        "Picked|Nested Writer",
        "master|SqlServerWriter",
        "db1|SqlServerWriter",
        "db2|SqlServerWriter",
        "master|SqlServerWriter",
        "sales|SqlServerWriter",
        "HOST1|SqlInstance",
        "HOST2|SqlInstance",
        dnsName() + "|SystemState",
        "C:\\|FileSystem",
        "E:\\|FileSystem",
        "C:\\mnt\\vol1\\|FileSystem",
    };
    // Dep Writer leads although its file is read fifth, since names decide the order. Child is
    // missing because it is folded into Parent, and neither Hyper-V's Host Component nor System
    // Writer has an entry under its own name.
    EXPECT_EQ(namesAndTypes(applications), expected);

    for (const auto& entity : applications) {
        SCOPED_TRACE(entity->getName());
        auto application = std::dynamic_pointer_cast<VssApplication>(entity);
        ASSERT_NE(application, nullptr);
        ASSERT_EQ(application->getVolumeSets().size(), 1u);
        auto set = std::dynamic_pointer_cast<BackupVolumeSet>(application->getVolumeSets()[0]);
        ASSERT_NE(set, nullptr);
        // The set takes the application's name as its identifier, so the two master databases have
        // sets with equal identifiers.
        EXPECT_EQ(set->getUuid(), application->getName());
        // One staging volume per volume, but for those on C:, which cannot be resolved.
        size_t resolvable = 0;
        // Adds 1 for each volume other than C:. The component xc, for example, has files on E: and
        // C:, so one staging volume is expected.
        for (const std::string& volume : application->getChildNames())
            resolvable += volume != kVolumeC;
        EXPECT_EQ(set->getStagingVolumes().size(), resolvable);

        std::string xml;
        ASSERT_EQ(application->saveAsXml(xml), 0);
        EXPECT_TRUE(common_testing::passesXmllint(xml)) << xml;
    }

    // A machine's staging volume holds its disk files on that volume (with "no", every disk counts); anything else
    // is sized after its volume.
    auto stagingSizes = [&](size_t index) {
        auto application = std::dynamic_pointer_cast<Application>(applications[index]);
        auto set = std::dynamic_pointer_cast<BackupVolumeSet>(application->getVolumeSets()[0]);
        std::vector<uint64_t> sizes;
        for (const auto& staging : set->getStagingVolumes())
            sizes.push_back(std::dynamic_pointer_cast<BackupStagingVolume>(staging)->getStagingVolumeDetails()
                                .getDataSize());
        return sizes;
    };
    // 40 GiB for vm1.vhdx plus 5 GiB for data.vhdx; the disk on C: adds nothing.
    EXPECT_EQ(stagingSizes(2), std::vector<uint64_t>{45 * kGiB});
    // With its only disk on C:, this machine keeps its set but has no staging volume in it.
    EXPECT_EQ(stagingSizes(3), std::vector<uint64_t>{});
    EXPECT_EQ(stagingSizes(15), std::vector<uint64_t>{100 * kGiB});
    EXPECT_EQ(stagingSizes(16), std::vector<uint64_t>{20 * kGiB});

    // A volume that cannot be resolved is logged and passed over; the discovery as a whole still
    // returned 0.
    EXPECT_TRUE(logged("Failed initializing physical component object for app VM Two, volUuid C:\\, err 5043"));
    // 48318382080 is 45 GiB in bytes, the sum checked above.
    EXPECT_TRUE(logged("discoverBackupTargets: app VM One, uuid VM One, size 48318382080/48318382080"));
}

TEST_F(VssDiscoveryServiceTest, NamesTheXmlWouldReadAsMarkupStayText)
{
    // A writer names its component as it likes: markup, quotes and ampersands reach the documents as text.
    ASSERT_TRUE(platform::testing::writeVssWriterFile(
        root_.path(), "70-hostile",
        "name=Odd <Writer> & \"Co\"\nid={70707070-0000-0000-0000-000000000070}\n"
        "instance={00000000-0000-0000-0000-000000000071}\ncomponent=a<b>&c\nlogicalpath=x'y\"z\n"
        "caption=</name><x a=\"1\">&amp;\nselectable=true\nfile=E:\\odd\\|*|true\n"));
    ASSERT_EQ(discoverType("odd <writer> & \"co\""), 0);
    ASSERT_EQ(service_.getApplications().size(), 1u);
    auto application = std::dynamic_pointer_cast<VssApplication>(service_.getApplications()[0]);
    ASSERT_NE(application, nullptr);
    // The name comes from the caption, not from the component's own name.
    EXPECT_EQ(application->getName(), "</name><x a=\"1\">&amp;");
    ASSERT_EQ(application->getVolumeSets().size(), 1u);
    std::string xml;
    ASSERT_EQ(application->saveAsXml(xml), 0);
    EXPECT_TRUE(common_testing::passesXmllint(xml)) << xml;
    // Being well-formed is not enough, so the escaped caption is looked for as well. The search
    // stops before the quote, which XML allows in text either as it is or as an entity.
    EXPECT_NE(xml.find("&lt;/name&gt;&lt;x a="), std::string::npos) << xml;
}

TEST_F(VssDiscoveryServiceTest, TheLogNeverShowsAPassword)
{
    // The hidden pieces lie on both sides of a blank or quote, so masking that stopped there would
    // leave one of them in the log. The mask is as long as the value: nine stars for nine
    // characters, five for five. The second case has a double quote inside single quotes, so only
    // the matching quote may end the value.
    struct Case {
        const char* options;
        std::vector<std::string> hidden;
        const char* shown;
    } cases[] = {
        // A password with blanks is hidden whole.
        {"<discover level=\"wide\" username=\"sa\" password=\"se cr3t x\"/>",
         {"se cr3t", "cr3t x"},
         "username=\"sa\" password=\"*********\""},
        {"<discover username=\"sa\" password='x\"y z'/>", {"x\"y", "y z"}, "password='*****'"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that a match can only come from the request just made.
        ASSERT_TRUE(log_.clear());
        ASSERT_EQ(discoverAll(c.options), 0);
        for (const std::string& part : c.hidden)
            EXPECT_FALSE(logged(part)) << part;
        EXPECT_TRUE(logged(c.shown)) << c.options;
    }
    // A user without a password is dropped.
    ASSERT_TRUE(log_.clear());
    ASSERT_EQ(discoverAll("<discover username=\"sa\"/>"), 0);
    EXPECT_TRUE(logged("VssDiscoveryService: no password for user sa"));
    ASSERT_TRUE(log_.clear());
    ExecutionResult result;
    // Null options are accepted and appear in the log as N/A.
    ASSERT_EQ(service_.doDiscovery_Impl(result, 1, nullptr), 0);
    EXPECT_TRUE(logged("Begin processing: deepDiscovery 1 options N/A"));
}

TEST_F(VssDiscoveryServiceTest, AFailingDiscoveryGivesItsCodeAndTheRequestorsMessage)
{
    ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(), kFailedGathering));
    // The requests below go through the asynchronous entry point, so the service has to be running
    // before their futures can be waited on.
    ASSERT_TRUE(services_testing::startService(service_));
    ACE_Future<ExecutionContext> started;
    // The 0 says only that the request was taken; the failure arrives through the future.
    ASSERT_EQ(service_.doDiscovery(started, 1, "<discover/>"), 0);
    ExecutionResult result = services_testing::finishedResult(started);
    EXPECT_TRUE(result.isFailed());
    EXPECT_EQ(result.getErrorCode(), kDiscoveryFailed);
    EXPECT_EQ(service_.getErrorMsg(), "VSS Error: VSS_E_WRITER_INFRASTRUCTURE");
    EXPECT_TRUE(service_.getApplications().empty());
    EXPECT_TRUE(logged("discoverAppInstances - setting error msg as VSS Error: VSS_E_WRITER_INFRASTRUCTURE"));

    // The volumes failing fails it too, with their message.
    ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(), ""));
    // Clears the first failure's message, so the one checked below must come from the second
    // request.
    service_.clearErrorMsg();
    // Error 5 is ERROR_ACCESS_DENIED. The fault stays set until the base class's TearDown clears
    // it.
    platform::setFault("GetLogicalDriveStringsW", 5);
    ACE_Future<ExecutionContext> again;
    // Although it names a single writer, this request with the deep flag at 1 reads the volumes
    // too. Their failure fails the whole request, and no SQL Server application is left in the
    // list.
    ASSERT_EQ(service_.doDiscovery(again, 1, "", "SqlServerWriter", "", "<discover/>"), 0);
    result = services_testing::finishedResult(again);
    EXPECT_EQ(result.getErrorCode(), kDiscoveryFailed);
    EXPECT_EQ(service_.getErrorMsg().rfind("Discover File Systems failed: ", 0), 0u) << service_.getErrorMsg();
    EXPECT_TRUE(service_.getApplications().empty());
    EXPECT_TRUE(services_testing::stopService(service_));
}

} // namespace
