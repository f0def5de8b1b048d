/*
 * Tests how the file-system service pairs backed-up volumes with the places they are mounted on
 * during a restore, and what it logs about cluster disks when file systems could not be
 * discovered. The mount tests give fake volume sets recorded and current mount points, run
 * mountMappedApplications and read the map from new applications to backed-up ones. The
 * diagnostics tests write a small cluster into a WMI repository, run diagnoseOfflineApplications
 * and read the captured log lines marked "DIAG: ". Each fixture starts its log capture before the
 * service runs, and waits are read from a fake clock.
 */
#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

std::shared_ptr<Application> fileSystem(const std::string& mountPoint)
{
    return std::make_shared<VssApplication>(mountPoint, "", "FileSystem", "FileSystem", mountPoint, "");
}

// Describes one volume of a set: volumeMap("D:\\", "H:\\") is a volume backed up from D: that is
// now mounted on H:.
RestoreVolumeMetadataMap volumeMap(const std::string& backedUp, const std::string& mountedOn)
{
    VolumeDetails recorded;
    recorded.setMountPoint(backedUp);
    VolumeDetails current;
    current.setMountPoint(mountedOn);
    RestoreVolumeMetadataMap map;
    // The recorded details are what an application's name is matched against, and the current ones
    // supply the new name; swapped, the lookup would run backwards.
    map.setVolumeDetails(recorded);
    map.setCurrentVolumeDetails(current);
    return map;
}

// Two fake sets write to one shared call log, so the order of calls across the sets can be
// checked.
class WindowsFSMountTest : public ::testing::Test {
protected:
    WindowsFSMountTest()
    {
        for (const char* uuid : {"s1", "s2"}) {
            // Both lists hold the same object: sets_ keeps the fake's type so that tests can set
            // its answers, volumeSets_ is the form the service takes.
            auto set = std::make_shared<FakeRestoreVolumeSet>(log_, uuid);
            sets_.push_back(set);
            volumeSets_.push_back(set);
        }
    }
    // Results gather in mounted_, which is not cleared here, so a second call in one test starts
    // with what the first one left.
    int mount(const AppService::ApplicationList& apps)
    {
        return service_.mountMappedApplications(apps, volumeSets_, {}, {}, mounted_, false, true);
    }
    bool logged(const std::string& text) { return capture_.text().find(text) != std::string::npos; }

    core_testing::LogCapture capture_;
    CallLogPtr log_ = std::make_shared<CallLog>();
    std::vector<std::shared_ptr<FakeRestoreVolumeSet>> sets_;
    AppService::VolumeSetList volumeSets_;
    WindowsFSAppService service_{nullptr, nullptr};
    AppService::MountedApplicationMap mounted_;
};

TEST_F(WindowsFSMountTest, EachFileSystemIsNamedAfterTheVolumeItIsMountedOnNow)
{
    sets_[0]->metadataMaps = {volumeMap("D:\\", "H:\\")};
    // The match for E: lies in the second set, so the maps of all sets have to be searched, and
    // "e:\\" only matches if case is ignored.
    sets_[1]->metadataMaps = {volumeMap("e:\\", "F:\\mnt\\"), volumeMap("E:\\", "G:\\second\\")};
    auto e = fileSystem("E:\\");
    auto d = fileSystem("D:\\");
    // Its name is also E:\, but its type is not FileSystem, so three applications give only two
    // mounted ones.
    auto database = std::make_shared<VssApplication>("E:\\", "", "SqlServerWriter", "SQLServer", "", "");
    ASSERT_EQ(mount({e, database, d}), 0);

    ASSERT_EQ(mounted_.size(), 2u);
    // The result is keyed by application pointers, whose order says nothing, so it is indexed by
    // name for the checks.
    std::map<std::string, std::shared_ptr<Application>> byName;
    for (const auto& [application, backedUp] : mounted_) {
        // The mapped value is the very object passed in, which lets the checks below compare
        // pointers with e and d.
        byName[application->getName()] = backedUp;
        EXPECT_EQ(application->getType(), "FileSystem");
        EXPECT_EQ(application->getPath(), "");
    }
    // The first map whose backed-up mount point matches, in any case.
    EXPECT_EQ(byName["F:\\mnt\\"], e);
    EXPECT_EQ(byName["H:\\"], d);
    EXPECT_TRUE(logged("WindowsFSAppService::mountMappedApplications - adding mounted volume F:\\mnt\\ for backedup "
                       "volume E:\\"));
    // Each set is asked once, in list order, and not again for every application.
    EXPECT_EQ(log_->calls, (std::vector<std::string>{"getRestoreVolumeMetadataMaps s1", "getRestoreVolumeMetadataMaps "
                                                                                        "s2"}));
}

TEST_F(WindowsFSMountTest, AFileSystemWithoutAMountedVolumeFailsAfterTheOnesBefore)
{
    sets_[0]->metadataMaps = {volumeMap("E:\\", "F:\\mnt\\")};
    auto e = fileSystem("E:\\");
    // E: comes first and is mapped before G: fails, and its entry stays in the result although the
    // call returns -1.
    EXPECT_EQ(mount({e, fileSystem("G:\\")}), -1);
    ASSERT_EQ(mounted_.size(), 1u);
    EXPECT_EQ(mounted_.begin()->first->getName(), "F:\\mnt\\");
    EXPECT_EQ(mounted_.begin()->second, e);
    EXPECT_TRUE(logged("WindowsFSAppService::mountMappedApplications - Failed to get mounted volume for FSApp G:\\"));
    // The volume is named in the error message kept by the service as well as in the log.
    EXPECT_NE(service_.getErrorMsg().find("G:\\"), std::string::npos);
}

TEST_F(WindowsFSMountTest, ASetWithoutMapsFailsBeforeAnyApplication)
{
    sets_[0]->metadataMaps = {volumeMap("E:\\", "F:\\mnt\\")};
    // The set has a usable map but reports 22. The code is returned as it is, s2 is never asked,
    // and E: is not mapped.
    sets_[0]->metadataMapsResult = 22;
    EXPECT_EQ(mount({fileSystem("E:\\")}), 22);
    EXPECT_TRUE(mounted_.empty());
    EXPECT_EQ(log_->calls, std::vector<std::string>{"getRestoreVolumeMetadataMaps s1"});
    EXPECT_TRUE(logged("WindowsFSAppService::mountMappedApplications - Failed to get restore volume maps for volset "
                       "uuid s1 err 22"));

    // Without file systems the maps are still collected, and nothing else happens.
    log_->calls.clear();
    sets_[0]->metadataMapsResult = 0;
    auto database = std::make_shared<VssApplication>("Sales", "", "SqlServerWriter", "SQLServer", "", "");
    EXPECT_EQ(mount({database}), 0);
    EXPECT_TRUE(mounted_.empty());
    // Both sets were asked although the list holds only a database.
    EXPECT_EQ(log_->calls.size(), 2u);
}

// A failover cluster as its WMI provider shows it: the physical disk Disk1 with a partition mounted at e:, whose
// group "SQL Group" has the network name SQLNet with two IP address resources (and one without its private
// properties, which is passed over).
class WindowsFSDiagnosticsTest : public ::testing::Test {
protected:
    static constexpr const char* kNs = "root\\mscluster";

    // This host's name up to its first ".", found before the log is captured: the host's own discovery looks for
    // the cluster too.
    static std::string localNodeName()
    {
        Host host;
        host.initialize();
        // A name such as "web1.corp.example" becomes "web1". Without a dot, find gives npos and
        // substr returns the whole name.
        return host.getHostName().substr(0, host.getHostName().find('.'));
    }

    // The owner and state apply to Disk1 only. Without withGroup the group still exists, but
    // nothing links Disk1 to it.
    void writeCluster(const std::string& owner, int state, bool withGroup)
    {
        // A second call in the same test destroys the earlier repository before it makes the new
        // one, so the clusters never mix.
        fixture_.emplace("windows-fs-diag");
        // The cluster's own class, which the cluster picture reads first (no picture is made of these classes).
        fixture_->writeClass(kNs, "MSCluster_Cluster", "class MSCluster_Cluster\nproperty Name string key\n");
        fixture_->writeClass(kNs, "MSCluster_Property", "class MSCluster_Property\nproperty Address string\n");
        std::string resources = "class MSCluster_Resource\n"
                                "property Name string key\n"
                                "property Type string\n"
                                "property State uint32\n"
                                "property OwnerNode string\n"
                                "property PrivateProperties object:MSCluster_Property\n";
        resources += "instance\nName = \"Disk1\"\nType = \"Physical Disk\"\nState = " + std::to_string(state) +
                     "\nOwnerNode = \"" + owner + "\"\n";
        // Disk2 also has a partition on E:, so a search that went on past Disk1 would bring node3
        // into the report.
        resources += "instance\nName = \"Disk2\"\nType = \"Physical Disk\"\nState = 2\nOwnerNode = \"node3\"\n";
        // The group needs an entry among the resources too, because the dependency links below
        // refer to it by a resource path.
        resources += "instance\nName = \"SQL Group\"\nType = \"Generic Service\"\nState = 2\n";
        resources += "instance\nName = \"SQLNet\"\nType = \"network name\"\nState = 2\n";
        resources += "instance\nName = \"IP1\"\nType = \"IP Address\"\nState = 2\n"
                     "PrivateProperties = object MSCluster_Property { Address = \"10.0.0.5\" }\n";
        resources += "instance\nName = \"IP3\"\nType = \"IP Address\"\nState = 2\n";
        // The type is in lower case here, yet this address is expected in the report, so resource
        // types have to match in any case.
        resources += "instance\nName = \"IP2\"\nType = \"ip address\"\nState = 2\n"
                     "PrivateProperties = object MSCluster_Property { Address = \"10.0.0.6\" }\n";
        fixture_->writeClass(kNs, "MSCluster_Resource", resources);
        // For Disk1 the volume is found only in its second partition and there only as the second
        // mount point. It is written "e:", while the tests also ask for "E:\".
        fixture_->writeClass(kNs, "MSCluster_DiskPartition",
                             "class MSCluster_DiskPartition\nproperty Path string key\nproperty MountPoints string[]\n"
                             "instance\nPath = \"p1\"\nMountPoints = [\"X:\"]\n"
                             "instance\nPath = \"p2\"\nMountPoints = [\"c:\\\\mnt\", \"e:\"]\n"
                             "instance\nPath = \"p3\"\nMountPoints = [\"E:\"]\n");
        fixture_->writeClass(kNs, "MSCluster_ResourceToDiskPartition",
                             "class MSCluster_ResourceToDiskPartition\nqualifier Association\n"
                             "property GroupComponent ref:MSCluster_Resource key\n"
                             "property PartComponent ref:MSCluster_DiskPartition key\n" +
                                 link("Disk1", "MSCluster_DiskPartition.Path=\\\"p1\\\"") +
                                 link("Disk1", "MSCluster_DiskPartition.Path=\\\"p2\\\"") +
                                 link("Disk2", "MSCluster_DiskPartition.Path=\\\"p3\\\""));
        fixture_->writeClass(kNs, "MSCluster_ResourceGroup",
                             "class MSCluster_ResourceGroup\nproperty Name string key\n"
                             "instance\nName = \"SQL Group\"\n");
        std::string groups = "class MSCluster_ResourceGroupToResource\nqualifier Association\n"
                             "property GroupComponent ref:MSCluster_ResourceGroup key\n"
                             "property PartComponent ref:MSCluster_Resource key\n";
        // This link is the only way from the disk to its group, and so to the addresses.
        if (withGroup)
            groups += "instance\nGroupComponent = \"MSCluster_ResourceGroup.Name=\\\"SQL Group\\\"\"\n"
                      "PartComponent = \"" +
                      resource("Disk1") + "\"\n";
        fixture_->writeClass(kNs, "MSCluster_ResourceGroupToResource", groups);
        // These links make the path to the addresses: SQL Group to SQLNet, then SQLNet to IP1, IP3
        // and IP2.
        fixture_->writeClass(kNs, "MSCluster_ResourceToDependentResource",
                             "class MSCluster_ResourceToDependentResource\nqualifier Association\n"
                             "property Antecedent ref:MSCluster_Resource key\n"
                             "property Dependent ref:MSCluster_Resource key\n" +
                                 depends("SQL Group", "SQLNet") + depends("SQLNet", "IP1") + depends("SQLNet", "IP3") +
                                 depends("SQLNet", "IP2"));
    }
    // The quotes carry a backslash because the path is placed inside a quoted value: the file
    // reads Name=\"Disk1\".
    static std::string resource(const std::string& name) { return "MSCluster_Resource.Name=\\\"" + name + "\\\""; }
    static std::string link(const std::string& disk, const std::string& partition)
    {
        return "instance\nGroupComponent = \"" + resource(disk) + "\"\nPartComponent = \"" + partition + "\"\n";
    }
    // The first argument is the Antecedent, so the way from the group to its addresses runs from
    // Antecedent to Dependent.
    static std::string depends(const std::string& antecedent, const std::string& dependent)
    {
        return "instance\nAntecedent = \"" + resource(antecedent) + "\"\nDependent = \"" + resource(dependent) + "\"\n";
    }
    // Runs a new service over the items and also checks, on every call, that the error code passed
    // by pointer comes back unchanged.
    void diagnose(int code, std::initializer_list<std::pair<const char*, const char*>> items)
    {
        std::vector<BackupItem> list;
        for (const auto& [name, type] : items) {
            BackupItem item;
            item.setName(name);
            item.setType(type);
            list.push_back(item);
        }
        int errorCode = code;
        WindowsFSAppService(nullptr, nullptr).diagnoseOfflineApplications(&errorCode, list);
        EXPECT_EQ(errorCode, code);
    }
    // Collects from each mark to the end of its line, over everything logged since the test began;
    // a last line without a line break is taken to the end of the text.
    std::vector<std::string> diagLines()
    {
        std::vector<std::string> lines;
        const std::string text = capture_.text();
        for (size_t at = text.find("DIAG: "); at != std::string::npos; at = text.find("DIAG: ", at + 1))
            lines.push_back(text.substr(at, text.find('\n', at) - at));
        return lines;
    }

    // Members are initialized in the order they are declared, so this one has to stay above
    // capture_ to keep the host's own discovery out of the log.
    std::string localNode_ = localNodeName();
    // Empty until writeCluster() runs, since the contents depend on each test's owner, state and
    // group.
    std::optional<platform::testing::WmiRepositoryFixture> fixture_;
    core_testing::LogCapture capture_;
    platform::testing::FakeClock clock_;
};

TEST_F(WindowsFSDiagnosticsTest, ADiskOfAnotherNodeNamesItsOwnerAndTheServiceAddresses)
{
    // The report shows "node2": the owner is cut at its first dot. In the same way the item's
    // "E:\" is reported as "E:".
    writeCluster("node2.corp.example", 2, true);
    diagnose(5011, {{"E:\\", "FileSystem"}});
    // The first disk that holds the volume; the other disk's partition is not looked at.
    EXPECT_EQ(diagLines(), std::vector<std::string>{"DIAG: Windows Cluster Disk Resource Disk1 having volume E: is "
                                                    "owned by host node2. User any of the service IP(s) "
                                                    "10.0.0.5,10.0.0.6"});
    // The group is found at the first attempt, so there is no wait.
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(WindowsFSDiagnosticsTest, ADiskOfThisNodeIsOnlyReportedWhenOffline)
{
    // The owner matches this host only once its domain is cut off, and then state 3 is reported
    // instead of an owner.
    writeCluster(localNode_ + ".corp.example", 3, true);
    // Only the first item gives a line: Q: is on no cluster disk, and an empty name is passed
    // over.
    diagnose(5011, {{"e:", "FileSystem"}, {"Q:\\", "FileSystem"}, {"", "FileSystem"}});
    EXPECT_EQ(diagLines(), std::vector<std::string>{
                               "DIAG: Windows Cluster Disk Resource Disk1 having volume e: is not online(state:3)"});

    capture_.text();
    writeCluster(localNode_, 2, true);
    // The log still holds the line of the first diagnosis, so the check is that the count does not
    // grow. A disk of this node in state 2 adds nothing.
    const size_t before = diagLines().size();
    diagnose(5011, {{"E:\\", "FileSystem"}});
    EXPECT_EQ(diagLines().size(), before);
}

TEST_F(WindowsFSDiagnosticsTest, AGroupNotFoundIsLookedForSixTimesThreeSecondsApart)
{
    writeCluster("NODE2", 2, false);
    diagnose(5011, {{"E:\\", "FileSystem"}});
    // The line is written even when no address was found, and then ends in a space after "IP(s)".
    EXPECT_EQ(diagLines(), std::vector<std::string>{"DIAG: Windows Cluster Disk Resource Disk1 having volume E: is "
                                                    "owned by host NODE2. User any of the service IP(s) "});
    // Six waits of 3000 ms make 18 seconds, which the fake clock records.
    EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(3000)));
}

TEST_F(WindowsFSDiagnosticsTest, OnlyAFailedDiscoveryOfFileSystemsIsDiagnosed)
{
    // Disk1 has another owner and is in state 3, so a diagnosis that reached the cluster would
    // have something to report.
    writeCluster("node2", 3, true);
    // A connection would fail, and say so.
    platform::setFault("ConnectServer", 0x80041003u);
    diagnose(5010, {{"E:\\", "FileSystem"}});
    // The whole log has to be empty, not just free of DIAG lines: with 5010 not even a connection
    // is tried.
    EXPECT_EQ(capture_.text(), "");
    // With the cluster unreachable the item is passed over.
    diagnose(5011, {{"E:\\", "FileSystem"}});
    EXPECT_NE(capture_.text().find("Failed to connect to namespace root\\mscluster"), std::string::npos);
    platform::clearFaults();

    // The cluster can be reached again and holds E:, so it is the types alone that keep these
    // items out; "filesystem" fails because the case counts here.
    diagnose(5011, {{"E:\\", "filesystem"}, {"E:\\", "SqlServerWriter"}});
    EXPECT_TRUE(diagLines().empty());
}

} // namespace
