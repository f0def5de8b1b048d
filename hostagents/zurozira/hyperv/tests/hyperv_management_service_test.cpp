/*
 * Runs HypervManagementService against a simulated Hyper-V host that keeps each machine as a text
 * file of key=value lines. A test writes machines with addMachine, calls the service, and then
 * reads the effect back through the host: the state line, the whole machine file, or the names of
 * the jobs that were started. Lines beginning with fail= make a named WMI method refuse, fail in
 * its job or never finish. Most tests run once for each WMI namespace and use v2() where the
 * expected result differs. Waiting is measured on the host's clock, so limits of seconds can be
 * compared exactly.
 */
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"
#include "hostagents/zurozira/hyperv/virtual_machine_snapshot.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

const char* const kOnline = "Online\\";

using HypervHost = hyperv_testing::HypervWmiHost;

// Builds the smallest record the service can look a machine up by. Either argument may be empty:
// with a uuid the name plays no part in the search, without one the name decides.
std::shared_ptr<VirtualMachine> record(const std::string& name, const std::string& uuid)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = name;
    machine->uuid = uuid;
    return machine;
}

// Every test runs on both namespaces: "root\virtualization\v2" (10.0) and "root\virtualization" (6.1).
class HypervManagementServiceTest : public ::testing::TestWithParam<bool> {
protected:
    bool v2() const { return GetParam(); }
    // Built with the fixture, so the host is in place before a test body creates its service,
    // which picks its namespace from the Windows version it finds.
    HypervHost host{GetParam()};
};

// The generated suffix makes a failure show its namespace, as in
// Namespaces/HypervManagementServiceTest.StartAndStopChangeTheState/V1.
INSTANTIATE_TEST_SUITE_P(Namespaces, HypervManagementServiceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("V2") : std::string("V1"); });

TEST_P(HypervManagementServiceTest, ChoosesTheNamespaceByWindowsVersion)
{
    HypervManagementService service;
    EXPECT_EQ(service.usesV2Namespace(), v2());
}

TEST_P(HypervManagementServiceTest, FindsByUuidAloneElseByNameElseNothing)
{
    host.addMachine("uuid-1", "name=vm1\nstate=2\n");
    host.addMachine("uuid-2", "name=vm2\nstate=3\n");
    // A uuid that is given decides alone. So vm1 with uuid-9 finds nothing, although a machine
    // named vm1 exists: there is no second try by name. With both empty the result is nothing too,
    // not the first machine of the host.
    struct Case {
        const char* name;
        const char* uuid;
        const char* found; // uuid of the machine found, "" for none
    } cases[] = {
        {"vm2", "uuid-1", "uuid-1"}, // the uuid decides although the name is another machine's
        {"", "uuid-2", "uuid-2"},    {"vm2", "", "uuid-2"}, {"vm3", "", ""}, {"vm1", "uuid-9", ""}, {"", "", ""},
    };
    HypervManagementService service;
    for (const Case& c : cases) {
        auto machine = service.getVirtualMachine(c.name, c.uuid);
        // A null result is turned into an empty string, so a miss can be compared with the table
        // like a hit.
        EXPECT_EQ(machine ? machine->uuid : std::string(), c.found) << c.name << "|" << c.uuid;
    }
    auto machine = service.getVirtualMachine("", "uuid-1");
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->name, "vm1");
    EXPECT_EQ(machine->enabledState, 2);
    EXPECT_TRUE(machine->detailsLoaded);
}

TEST_P(HypervManagementServiceTest, ReadsSettingsAndGuestDetails)
{
    host.addMachine("uuid-1", "name=vm1\nstate=2\ngeneration=2\nsecureboot=1\nprocessors=4\n"
                              "limitprocessorfeatures=1\nmemory=2048\ndynamicmemory=1\ntargetmemorybuffer=20\n"
                              "reservation=512\nlimit=1048576\n"
                              "kvp=FullyQualifiedDomainName vm1.example.com\nkvp=OSName Windows <Server> & \"2019\"\n"
                              "kvp=OSName second value is ignored\n");
    host.addMachine("uuid-2", "name=plain\n");
    HypervManagementService service;
    auto machine = service.getVirtualMachine("vm1", "");
    ASSERT_TRUE(machine);
    // Before 6.2 Hyper-V knows no generations.
    EXPECT_EQ(machine->generation, v2() ? 2 : 1);
    // Secure boot follows the generation: the line secureboot=1 has no effect in the older
    // namespace, where the machine reads as generation 1.
    EXPECT_EQ(machine->secureBootEnabled, v2());
    EXPECT_EQ(machine->processorCount, 4u);
    EXPECT_TRUE(machine->limitProcessorFeatures);
    EXPECT_EQ(machine->memorySize, 2048u);
    EXPECT_TRUE(machine->dynamicMemoryEnabled);
    EXPECT_EQ(machine->targetMemoryBuffer, 20u);
    EXPECT_EQ(machine->memoryReservation, 512u);
    EXPECT_EQ(machine->memoryLimit, 1048576u);
    EXPECT_EQ(machine->dnsName, "vm1.example.com");
    EXPECT_EQ(machine->osName, "Windows <Server> & \"2019\"");

    auto plain = service.getVirtualMachine("plain", "");
    ASSERT_TRUE(plain);
    // The machine file of "plain" holds a name only, so these are the values read when nothing is
    // configured: generation 1 in both namespaces, one processor, 1024 of memory and no guest
    // details.
    EXPECT_EQ(plain->generation, 1);
    EXPECT_EQ(plain->processorCount, 1u);
    EXPECT_EQ(plain->memorySize, 1024u);
    EXPECT_EQ(plain->dnsName, "");
    EXPECT_TRUE(plain->ipAddresses.empty());
}

TEST_P(HypervManagementServiceTest, GuestAddressesComeFromItemsAndAdapters)
{
    struct Case {
        const char* what;
        const char* lines;
        std::vector<std::string> addresses;
        size_t adapters;
        bool onlyV2; // generation 2 exists from 6.2 on
    } cases[] = {
        {"a guest of version 10 takes its addresses from the adapters only",
         "kvp=OSMajorVersion 10\nkvp=NetworkAddressIPv4 10.0.0.1;10.0.0.2\n"
         "adapter=synthetic|NIC|00155D000001|External|10.0.0.7,10.0.0.8\n",
         {"10.0.0.7", "10.0.0.8"},
         1,
         false},
        {"an older guest's items give both addresses in order",
         "kvp=OSMajorVersion 6\nkvp=NetworkAddressIPv4 10.0.0.2;10.0.0.1\n",
         {"10.0.0.2", "10.0.0.1"},
         0,
         false},
        {"an IPv6 address and one already listed add nothing",
         "kvp=NetworkAddressIPv4 10.0.0.1\nadapter=synthetic|NIC|00155D000001|External|fe80::1,10.0.0.1\n",
         {"10.0.0.1"},
         1,
         false},
        {"legacy adapters of generation 1 count",
         "generation=1\nadapter=legacy|Legacy|00155D000002|Internal|10.0.0.9\n",
         {"10.0.0.9"},
         1,
         false},
        {"generation 2 has no legacy adapters",
         "generation=2\nadapter=legacy|Legacy|00155D000002|Internal|10.0.0.9\n"
         "adapter=synthetic|NIC|00155D000001|External|10.0.0.3\n",
         {"10.0.0.3"},
         1,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.onlyV2 && !v2())
            continue;
        // Machines of earlier cases stay on the host, so each case needs a uuid and a name of its
        // own.
        const std::string uuid = "uuid-" + std::to_string(++n);
        host.addMachine(uuid, "name=vm" + std::to_string(n) + "\nstate=2\n" + c.lines);
        HypervManagementService service;
        auto machine = service.getVirtualMachine("", uuid);
        ASSERT_TRUE(machine) << c.what;
        EXPECT_EQ(machine->ipAddresses, c.addresses) << c.what;
        EXPECT_EQ(machine->netInterfaces.size(), c.adapters) << c.what;
    }
}

// The checkpoint's settings carry copies of the adapters, which are not the machine's.
TEST_P(HypervManagementServiceTest, AdapterDetailsAndASecondReadChangeNothing)
{
    host.addMachine("uuid-1", "name=vm1\nstate=2\nkvp=NetworkAddressIPv4 10.0.0.1\ncheckpoint=before update\n"
                              "adapter=synthetic|Network Adapter|00155D000001|External Switch|10.0.0.5\n");
    HypervManagementService service;
    auto machine = service.getVirtualMachine("vm1", "");
    ASSERT_TRUE(machine);
    ASSERT_EQ(machine->netInterfaces.size(), 1u);
    EXPECT_EQ(machine->netInterfaces[0].name, "Network Adapter");
    EXPECT_EQ(machine->netInterfaces[0].friendlyName, "Virtual Ethernet Port");
    EXPECT_EQ(machine->netInterfaces[0].macAddress, "00155D000001");
    EXPECT_EQ(machine->netInterfaces[0].altSwitchName, "External Switch");
    EXPECT_EQ(machine->ipAddresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.5"}));

    // Reads the addresses again into a record that is already filled. Both lists must come out the
    // same, so the function has to recognise the adapter and the addresses it added before instead
    // of appending them a second time.
    auto computerSystem = service.findComputerSystem("vm1", "");
    ASSERT_TRUE(computerSystem);
    getGuestIpAddresses(service, computerSystem, machine);
    EXPECT_EQ(machine->netInterfaces.size(), 1u);
    EXPECT_EQ(machine->ipAddresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.5"}));
}

TEST_P(HypervManagementServiceTest, ReplicaAndApplicationConsistency)
{
    host.addMachine("uuid-1", "name=vm\nstate=2\nreplication=2\n");
    host.addMachine("uuid-2", "name=off\nstate=3\nreplication=1\n");
    HypervManagementService service;
    // Of the two replication values used here, 2 makes a machine a replica and 1 does not. A
    // machine that cannot be found is reported as no replica.
    EXPECT_TRUE(service.isReplicaVM("vm", ""));
    EXPECT_FALSE(service.isReplicaVM("off", ""));
    EXPECT_FALSE(service.isReplicaVM("missing", ""));
    // The text before the backslash is the kind of backup, the text after it the machine's name.
    // The online and child partition kinds are supported for a machine that exists. The offline
    // kind depends on the state: "vm" has state 2, it runs, and gives false, while "off" has state
    // 3 and gives true. A missing machine gives false whatever the kind.
    struct Case {
        const char* path;
        const char* uuid;
        bool supported;
    } cases[] = {
        {"Online\\vm", "", true},       {"Backup Using Child Partition Snapshot\\vm", "", true},
        {"Onlinevm", "uuid-1", false}, // no backslash: the whole path is the name, the uuid finds it
        {"Offline\\vm", "", false},     {"Offline\\off", "", true}, // not running
        {"Online\\missing", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service.isAppConsistencySupported(c.path, c.uuid), c.supported) << c.path;
}

TEST_P(HypervManagementServiceTest, StartAndStopChangeTheState)
{
    host.addMachine("uuid-1", "name=vm1\nstate=3\n");
    HypervManagementService service;
    EXPECT_TRUE(service.startVirtualMachine(record("vm1", "")));
    EXPECT_EQ(host.state("uuid-1"), "state=2");
    // Asking for the state the machine is in needs no request (Hyper-V would refuse it).
    EXPECT_TRUE(service.startVirtualMachine(record("vm1", "")));
    EXPECT_TRUE(service.stopVirtualMachine(record("", "uuid-1")));
    EXPECT_EQ(host.state("uuid-1"), "state=3");
    // Three calls but two requests: the first start and the stop. The repeated start returned true
    // without sending one.
    EXPECT_EQ(host.jobs(), (std::multiset<std::string>{"RequestStateChange", "RequestStateChange"}));
    // A machine that the lookup does not find counts as success here, so true from
    // startVirtualMachine is no proof that a machine is running.
    EXPECT_TRUE(service.startVirtualMachine(record("missing", "")));
    // The general form takes the state number itself; 2 is the state that startVirtualMachine
    // leads to.
    EXPECT_TRUE(service.changeVirtualMachineState(record("vm1", ""), 2));
    EXPECT_EQ(host.state("uuid-1"), "state=2");
}

TEST_P(HypervManagementServiceTest, RefusalsAndFailedJobsAreFailures)
{
    // The three ways a state change can go wrong: the method refuses at once, it starts a job that
    // fails, or it starts a job that never ends. Only the last may use up the waiting time.
    struct Case {
        const char* fail;
        bool waitsToTheLimit;
    } cases[] = {
        {"fail=RequestStateChange 32768\n", false},
        {"fail=RequestStateChange job 32768\n", false},
        {"fail=RequestStateChange running\n", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string uuid = "uuid-" + std::to_string(++n);
        host.addMachine(uuid, std::string("name=vm\nstate=3\n") + c.fail);
        HypervManagementService service;
        service.setJobWaitLimitMs(5'000);
        const auto before = host.clock.steadyNow();
        // All machines of this test are named "vm", so the record carries the uuid alone to reach
        // the one of this case.
        EXPECT_FALSE(service.startVirtualMachine(record("", uuid))) << c.fail;
        EXPECT_EQ(host.state(uuid), "state=3") << c.fail;
        // One comparison covers both directions: the endless job must take at least five seconds,
        // and the two plain failures must return before that.
        EXPECT_EQ(host.clock.steadyNow() - before >= std::chrono::seconds(5), c.waitsToTheLimit) << c.fail;
    }
}

TEST_P(HypervManagementServiceTest, WaitForJobGivesUpAtItsLimitWithTheLastState)
{
    host.addMachine("uuid-1", "name=vm\nstate=3\nfail=RequestStateChange running\n");
    HypervManagementService service;
    service.setJobWaitLimitMs(5'000);
    auto computerSystem = service.findComputerSystem("", "uuid-1");
    ASSERT_TRUE(computerSystem);
    // The request is sent by hand because waitForJob works on the method's output parameters,
    // which startVirtualMachine keeps to itself.
    auto in = service.wmi().getMethodInParameters("Msvm_ComputerSystem", "RequestStateChange");
    ASSERT_TRUE(in);
    ASSERT_EQ(in->putString("RequestedState", "2"), 0);
    std::shared_ptr<WmiInstance> out;
    ASSERT_EQ(service.wmi().execMethod(computerSystem->getRelPath(), "RequestStateChange", in, out), 0);
    // 4096 says that the method went on as a job. Without this check the test could pass over a
    // request that had been refused outright and left nothing to wait for.
    ASSERT_EQ(out->getReturnValue(), 4096);
    const auto before = host.clock.steadyNow();
    EXPECT_EQ(service.waitForJob(out), 4);
    // Equality rather than "at least": the wait must end at the limit and not one polling step
    // after it.
    EXPECT_EQ(host.clock.steadyNow() - before, std::chrono::seconds(5));
}

TEST_P(HypervManagementServiceTest, ShutdownLeavesTheGuestOffOrTurnsItOff)
{
    // The jobs show which way the machine went off. A guest that obeys needs the shutdown request
    // alone. One that cannot be asked is turned off directly. One that accepts and keeps running
    // is turned off once the limit has passed, so both jobs appear. A refused shutdown request
    // leaves no job, and turning off follows at once.
    struct Case {
        const char* shutdown;
        std::multiset<std::string> jobs;
    } cases[] = {
        {"shutdown=yes\n", {"InitiateShutdown"}},
        {"shutdown=no\n", {"RequestStateChange"}},
        {"shutdown=ignore\n", {"InitiateShutdown", "RequestStateChange"}},
        {"shutdown=yes\nfail=InitiateShutdown 32768\n", {"RequestStateChange"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Job records pile up on the host, and each case compares the complete set, so those of
        // the case before have to go first.
        std::filesystem::remove_all(host.root() + "/hyperv/jobs");
        const std::string uuid = "uuid-" + std::to_string(++n);
        host.addMachine(uuid, "name=vm" + std::to_string(n) + "\nstate=2\n" + c.shutdown);
        HypervManagementService service;
        service.setShutdownWaitLimitMs(5'000);
        EXPECT_TRUE(service.shutdownVirtualMachine(record("vm" + std::to_string(n), ""))) << c.shutdown;
        EXPECT_EQ(host.state(uuid), "state=3") << c.shutdown;
        EXPECT_EQ(host.jobs(), c.jobs) << c.shutdown;
    }
}

TEST_P(HypervManagementServiceTest, ShutdownThatCannotTurnTheMachineOffFails)
{
    host.addMachine("uuid-1", "name=vm\nstate=2\nshutdown=ignore\nfail=RequestStateChange 32768\n");
    HypervManagementService service;
    service.setShutdownWaitLimitMs(5'000);
    // Both ways are closed: the guest ignores the request, and turning it off is refused. The
    // result is failure and the machine keeps running.
    EXPECT_FALSE(service.shutdownVirtualMachine(record("vm", "")));
    EXPECT_EQ(host.state("uuid-1"), "state=2");
    // And a machine that will not stop is not removed.
    EXPECT_FALSE(service.removeVirtualMachine(record("vm", "")));
    // An empty string from machineFile means the machine no longer exists, so anything else shows
    // that it was kept.
    EXPECT_NE(host.machineFile("uuid-1"), "");
}

TEST_P(HypervManagementServiceTest, RemoveShutsARunningMachineDownFirst)
{
    host.addMachine("uuid-1", "name=vm1\nstate=2\nshutdown=yes\n");
    // A second running machine that nothing is asked of. It shows that the removal touches only
    // the machine named in the record.
    host.addMachine("uuid-2", "name=vm2\nstate=2\n");
    HypervManagementService service;
    EXPECT_TRUE(service.removeVirtualMachine(record("vm1", "")));
    EXPECT_EQ(host.machineFile("uuid-1"), "");
    EXPECT_FALSE(service.findComputerSystem("vm1", ""));
    // The removal method has a different name in each namespace; the shutdown before it is the
    // same in both.
    EXPECT_EQ(host.jobs(),
              (std::multiset<std::string>{"InitiateShutdown", v2() ? "DestroySystem" : "DestroyVirtualSystem"}));
    EXPECT_EQ(host.state("uuid-2"), "state=2");
    // Removing a machine that is already gone is a failure, unlike starting one that does not
    // exist.
    EXPECT_FALSE(service.removeVirtualMachine(record("vm1", "")));
}

TEST_P(HypervManagementServiceTest, AFailedRemovalKeepsTheMachine)
{
    // The machine is already off, so no shutdown comes first and the failure can come only from
    // the job of the removal. The method to fail must be named as in the namespace under test, or
    // the line would have no effect.
    host.addMachine("uuid-1", std::string("name=vm1\nstate=3\nfail=") +
                                  (v2() ? "DestroySystem" : "DestroyVirtualSystem") + " job 32768\n");
    HypervManagementService service;
    EXPECT_FALSE(service.removeVirtualMachine(record("vm1", "")));
    EXPECT_NE(host.machineFile("uuid-1"), "");
}

TEST_P(HypervManagementServiceTest, NamesThatLookLikeWqlSelectOnlyTheirOwnMachine)
{
    host.addMachine("uuid-1", "name=O'Neil\nstate=2\n");
    // Put into a query without escaping, this name would turn the condition into ElementName='x'
    // OR ElementName<>'y'. That is true for every machine here except the one named y, so the
    // calls below would reach the wrong machines.
    host.addMachine("uuid-2", "name=x' OR ElementName<>'y\nstate=2\n");
    host.addMachine("uuid-3", "name=y\nstate=2\n");
    host.addMachine("uuid-4", "name=back\\slash\nstate=2\n");
    HypervManagementService service;
    auto found = service.getVirtualMachine("O'Neil", "");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uuid, "uuid-1");
    // The backslash is the escape character in WQL strings, so it has to be doubled in the query
    // for this machine to be found.
    ASSERT_TRUE(service.getVirtualMachine("back\\slash", ""));
    // No machine has this name. Unescaped, the part '1'='1' would be true for every machine and
    // one of them would come back.
    EXPECT_FALSE(service.getVirtualMachine("x' OR '1'='1", ""));

    EXPECT_TRUE(service.stopVirtualMachine(record("x' OR ElementName<>'y", "")));
    // Just the machine with the odd name was stopped; its neighbours still run.
    EXPECT_EQ(host.state("uuid-2"), "state=3");
    EXPECT_EQ(host.state("uuid-1"), "state=2");
    EXPECT_EQ(host.state("uuid-3"), "state=2");

    EXPECT_TRUE(service.removeVirtualMachine(record("x' OR ElementName<>'y", "")));
    EXPECT_EQ(host.machineFile("uuid-2"), "");
    EXPECT_TRUE(service.stopVirtualMachine(record("O'Neil", "")));
    EXPECT_EQ(host.state("uuid-1"), "state=3");
    // After the removal and the second stop, the two machines that no call named are still in
    // their first state.
    EXPECT_EQ(host.state("uuid-3"), "state=2");
    EXPECT_EQ(host.state("uuid-4"), "state=2");
}

TEST_P(HypervManagementServiceTest, AnUnreadableMachineFileFindsNothing)
{
    // The state is a word where a number belongs, so the machine cannot be read and the query
    // fails, which is not the same as finding no match.
    host.addMachine("uuid-1", "name=vm1\nstate=running\n");
    HypervManagementService service;
    EXPECT_FALSE(service.getVirtualMachine("vm1", ""));
    // A lookup that fails is no proof that the machine is gone.
    EXPECT_FALSE(service.stopVirtualMachine(record("vm1", "")));
    EXPECT_FALSE(service.shutdownVirtualMachine(record("vm1", "")));
    // Neither call wrote to the machine file on its way to failing.
    EXPECT_EQ(host.state("uuid-1"), "state=running");
}

// Not one of the parameterised tests, as without Hyper-V there is no namespace to choose. The WMI
// repository exists but holds no Hyper-V classes. Even startVirtualMachine returns false here,
// although it returns true for a machine that a working host does not know: the service keeps a
// failed lookup apart from an empty one.
TEST(HypervManagementServiceWithoutHyperV, FailsWithoutChangingAnything)
{
    platform::testing::WmiRepositoryFixture repository("hyperv-none");
    platform::testing::FakeClock clock;
    HypervManagementService service;
    EXPECT_FALSE(service.getVirtualMachine("vm1", ""));
    EXPECT_FALSE(service.startVirtualMachine(record("vm1", "")));
    EXPECT_FALSE(service.stopVirtualMachine(record("vm1", "")));
    EXPECT_FALSE(service.shutdownVirtualMachine(record("vm1", "")));
    EXPECT_FALSE(service.removeVirtualMachine(record("vm1", "")));
    EXPECT_FALSE(service.isAppConsistencySupported(kOnline + std::string("vm1"), ""));
}

TEST_P(HypervManagementServiceTest, RecoveryCheckpoints)
{
    host.addMachine("uuid-1", "name=vm1\nstate=2\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    // Plants a failure in this thread's record beforehand. The checks after the call would pass
    // without it even if createSnapshot never cleared the record.
    ErrorRecord::storeForThread(ErrorRecord{"a path", "a detail", 5, "an older failure"});
    auto first = service.createSnapshot(record("vm1", "uuid-1"), true, "");
    // Whatever the outcome, the thread's record holds no older failure.
    EXPECT_EQ(threadErrorRecord().code, 0);
    EXPECT_EQ(threadErrorRecord().message, "");
    if (!v2()) {
        // In the older namespace the call gives up before it changes the machine. The record has
        // been cleared by then all the same, as the checks above run for both namespaces.
        EXPECT_FALSE(first);
        EXPECT_NE(log.text().find("HypervManagementService::createSnapshot: Unable to create snapshot of vm1 because "
                                  "the v2 namespace is not in use"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(host.machineFile("uuid-1"), "name=vm1\nstate=2\n");
        return;
    }
    ASSERT_TRUE(first) << log.text();
    EXPECT_EQ(first->elementName, "vm1 - (1)") << "Hyper-V's own name is kept";
    EXPECT_EQ(first->settingsPath, "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:uuid-1:Checkpoint0\"");
    EXPECT_EQ(first->vmName, "vm1");
    EXPECT_EQ(first->vmUuid, "uuid-1");

    // The flag decides the consistency level of the request: true gave ConsistencyLevel=1 for the
    // first checkpoint, false gives 2 here. A name that is not empty replaces the one Hyper-V
    // chose.
    auto named = service.createSnapshot(record("vm1", "uuid-1"), false, "backup 7");
    ASSERT_TRUE(named) << log.text();
    EXPECT_EQ(named->elementName, "backup 7");
    EXPECT_EQ(named->settingsPath, "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:uuid-1:Checkpoint1\"");
    // What the host was asked, and the checkpoints it holds under their names.
    EXPECT_EQ(host.machineFile("uuid-1"),
              "name=vm1\nstate=2\n"
              "checkpoint=vm1 - (1)\n"
              "checkpointid=Microsoft:uuid-1:Checkpoint0\n"
              "checkpointtype=recovery\n"
              "checkpointrequest=SnapshotType=32768 ConsistencyLevel=1 IgnoreNonSnapshottableDisks=TRUE "
              "GuestBackupType=2\n"
              "checkpoint=backup 7\n"
              "checkpointid=Microsoft:uuid-1:Checkpoint1\n"
              "checkpointtype=recovery\n"
              "checkpointrequest=SnapshotType=32768 ConsistencyLevel=2 IgnoreNonSnapshottableDisks=TRUE "
              "GuestBackupType=2\n");

    // An unknown machine gives no checkpoint, and the null result is the only sign checked here.
    EXPECT_FALSE(service.createSnapshot(record("gone", "uuid-9"), true, ""));
}

TEST_P(HypervManagementServiceTest, AFailedCheckpointLeavesItsErrorForTheThread)
{
    if (!v2())
        GTEST_SKIP() << "checkpoints need the newer namespace";
    // The code reaches the thread's record in both cases, but a message comes only from a job. A
    // method that refuses at once has no job to describe the error, so its message stays empty.
    struct Case {
        const char* fail;
        int32_t code;
        const char* message;
    } cases[] = {
        {"fail=CreateSnapshot job 32768\n", 32768, "The operation failed."}, // the job failed
        {"fail=CreateSnapshot 32775\n", 32775, ""},                          // refused without a job
    };
    HypervManagementService service;
    // A machine without a fail= line, used after each failure to show that the next success clears
    // the record.
    host.addMachine("uuid-2", "name=vm2\nstate=2\n");
    for (const Case& c : cases) {
        // Writing the same uuid again replaces the machine's file, so each case starts with its
        // own fault and no leftovers.
        host.addMachine("uuid-1", std::string("name=vm1\nstate=2\n") + c.fail);
        EXPECT_FALSE(service.createSnapshot(record("vm1", "uuid-1"), true, "x")) << c.fail;
        EXPECT_EQ(threadErrorRecord().code, c.code) << c.fail;
        EXPECT_EQ(threadErrorRecord().message, c.message) << c.fail;
        EXPECT_EQ(threadErrorRecord().path, "") << c.fail;
        EXPECT_EQ(host.machineFile("uuid-1"), std::string("name=vm1\nstate=2\n") + c.fail) << "no checkpoint";

        // The record belongs to this thread: another thread sees none of it.
        int32_t seen = -1;
        // The variable starts at -1, so the 0 found afterwards must have been read by the other
        // thread. Joining before the comparison makes the value ready to read.
        std::thread([&] { seen = threadErrorRecord().code; }).join();
        EXPECT_EQ(seen, 0);
        // A following checkpoint that succeeds is not read as failed.
        EXPECT_TRUE(service.createSnapshot(record("vm2", "uuid-2"), true, ""));
        EXPECT_EQ(threadErrorRecord().code, 0);
    }
}

// A record as a restore would pass it in: no uuid yet, and two adapters of different kinds. The
// argument names the switch of the second adapter.
std::shared_ptr<VirtualMachine> machineToDefine(const std::string& secondSwitch)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = "restored";
    machine->location = "C:\\VMs\\restored";
    machine->generation = 2;
    machine->memorySize = 2048;
    machine->processorCount = 4;
    VmNetworkInterface synthetic, legacy;
    synthetic.name = "Microsoft Synthetic Ethernet Port";
    synthetic.friendlyName = "Net A";
    // This address is not carried over to the new machine: the address field of the expected
    // adapter line is empty.
    synthetic.macAddress = "00155D000001";
    synthetic.switchName = "External";
    legacy.name = "Emulated Ethernet Port";
    legacy.friendlyName = "Legacy";
    legacy.switchName = "not this one";
    legacy.altSwitchName = secondSwitch; // the alternative name wins
    machine->netInterfaces = {synthetic, legacy};
    return machine;
}

// The machine files of the host.
std::set<std::string> machineFiles(const std::string& root)
{
    // A set, because the order in which a directory is listed is not defined.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/hyperv/vms"))
        names.insert(entry.path().filename().string());
    return names;
}

// The machine's adapter lines with each adapter's identifier checked (38 characters, upper case, in braces, each
// its own) and left out.
std::string withoutIdentifiers(const std::string& lines)
{
    std::istringstream in(lines);
    std::string out;
    std::set<std::string> identifiers;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("adapter=", 0) == 0) {
            // The identifier is the last field, after the final bar. Its 38 characters are 36 of
            // digits and hyphens plus the two braces.
            const std::string identifier = line.substr(line.rfind('|') + 1);
            EXPECT_EQ(identifier.size(), 38u) << line;
            EXPECT_TRUE(identifier.front() == '{' && identifier.back() == '}') << line;
            EXPECT_EQ(identifier.find_first_not_of("{}-0123456789ABCDEF"), std::string::npos) << line;
            // insert reports false for a value already in the set, which catches two adapters
            // sharing an identifier.
            EXPECT_TRUE(identifiers.insert(identifier).second) << line;
            // Cuts at the last bar, the bar included. "adapter=synthetic|Net A||External||{...}"
            // becomes "adapter=synthetic|Net A||External|", where the bar left at the end belongs
            // to the empty list of addresses.
            line = line.substr(0, line.rfind('|'));
        }
        out += line + "\n";
    }
    return out;
}

TEST_P(HypervManagementServiceTest, DefinesAMachineFromARecord)
{
    // The switches the host knows, one to a line, for the adapters to be connected to by name. The
    // temporary stream closes at the end of the statement, so the file is complete before the
    // service runs.
    std::ofstream(host.root() + "/hyperv/switches") << "External\nInternal\n";
    HypervManagementService service;
    core_testing::LogCapture log;
    auto machine = machineToDefine("Internal");
    if (!v2()) {
        // Adapters are made in the newer namespace only: the machine is defined, but not as asked.
        EXPECT_FALSE(service.createVirtualMachine(machine));
        EXPECT_NE(log.text().find("addNetworkAdapter: Failed to connect wmiRequestor\n"), std::string::npos)
            << log.text();
        // The uuid is filled in although the call failed, so the half-made machine can be found.
        // It is of generation 1 despite the 2 in the record, and has two IDE controllers but no
        // adapter.
        EXPECT_EQ(host.machineFile(machine->uuid), "name=restored\nstate=3\ngeneration=1\ndataroot=C:\\VMs\\restored\n"
                                                   "controller=ide 0\ncontroller=ide 1\nmemory=2048\nprocessors=4\n");
        return;
    }
    ASSERT_TRUE(service.createVirtualMachine(machine)) << log.text();
    EXPECT_EQ(machine->name, "restored");
    ASSERT_FALSE(machine->uuid.empty());
    // Both adapters synthetic, with addresses of Hyper-V's own, each on its switch.
    EXPECT_EQ(withoutIdentifiers(host.machineFile(machine->uuid)),
              "name=restored\nstate=3\ngeneration=2\ndataroot=C:\\VMs\\restored\nvirtualnuma=0\nmemory=2048\n"
              "processors=4\nadapter=synthetic|Net A||External|\nadapter=synthetic|Legacy||Internal|\n");
    // Reads the machine back by the uuid that createVirtualMachine stored in the record, which
    // shows that the settings can be read as well as written.
    auto defined = service.getVirtualMachine("", machine->uuid);
    ASSERT_TRUE(defined);
    EXPECT_EQ(defined->memorySize, 2048u);
    EXPECT_EQ(defined->processorCount, 4u);
    EXPECT_EQ(defined->generation, 2);
}

TEST_P(HypervManagementServiceTest, DefiningFails)
{
    std::ofstream(host.root() + "/hyperv/switches") << "External\nInternal\n";
    HypervManagementService service;
    {
        // Hyper-V refuses the definition: nothing is made, the record stays as it was.
        std::ofstream(host.root() + "/hyperv/host.conf")
            << (v2() ? "fail=DefineSystem 32768\n" : "fail=DefineVirtualSystem 32768\n");
        // This capture ends with the block. The second half looks for nearly the same message and
        // must not find the one logged here.
        core_testing::LogCapture log;
        auto machine = machineToDefine("Internal");
        EXPECT_FALSE(service.createVirtualMachine(machine));
        EXPECT_NE(log.text().find("Create virtual machine failed for vm restored"), std::string::npos) << log.text();
        EXPECT_EQ(machine->name, "restored");
        EXPECT_EQ(machine->uuid, "");
        EXPECT_TRUE(machineFiles(host.root()).empty());
        // The fault applies to the whole host, so it has to go before the next definition, which
        // is meant to succeed up to the memory setting.
        std::filesystem::remove(host.root() + "/hyperv/host.conf");
    }
    // Hyper-V refuses the memory (none at all): the machine is defined but not as asked, and stays for the caller
    // to remove.
    auto machine = machineToDefine("Internal");
    // Without adapters the memory is the only thing that can fail. In the older namespace adding
    // them would fail by itself and hide the cause under test.
    machine->netInterfaces.clear();
    machine->memorySize = 0;
    core_testing::LogCapture log;
    EXPECT_FALSE(service.createVirtualMachine(machine));
    // The uuid is what tells this failure from the refused definition above: there it stayed
    // empty, here it is set because a machine exists.
    ASSERT_FALSE(machine->uuid.empty());
    EXPECT_NE(log.text().find("Create virtual machine failed for vm restored\n"), std::string::npos) << log.text();
    EXPECT_EQ(machineFiles(host.root()), std::set<std::string>{machine->uuid + ".conf"});
    // The record that came back from the failed call is enough to clean up with.
    EXPECT_TRUE(service.removeVirtualMachine(machine));
    EXPECT_TRUE(machineFiles(host.root()).empty());
}

} // namespace
