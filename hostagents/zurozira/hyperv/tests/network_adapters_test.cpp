// Network adapters of machines on a Hyper-V host of machine files, and their connections to the host's switches.
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/resource_settings.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

// The uuid under which each test here files its machine, and by which records and lookups find it
// again.
const char* const kAdapterUuid = "0b7a5f0e-0000-4000-8000-0000000000b2";

// The friendly name becomes the adapter's name on the host, which is why the tests look for "Net
// A" and not for the port's name. Leave altSwitchName empty to have switchName used.
VmNetworkInterface describedInterface(const std::string& friendlyName, const std::string& switchName,
                                      const std::string& altSwitchName)
{
    VmNetworkInterface result;
    result.name = "Microsoft Synthetic Ethernet Port";
    result.friendlyName = friendlyName;
    result.macAddress = "00155D0000FF"; // not applied: Hyper-V gives each adapter its own
    result.switchName = switchName;
    result.altSwitchName = altSwitchName;
    return result;
}

// Name and uuid match the machine that SetUp() adds. A test that needs a machine the host lacks
// changes both afterwards.
std::shared_ptr<VirtualMachine> adapterRecord(std::vector<VmNetworkInterface> interfaces)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = "vm1";
    machine->uuid = kAdapterUuid;
    machine->netInterfaces = std::move(interfaces);
    return machine;
}

// The machine's adapter lines, each as "<name>|<switch>|<identifier>".
std::vector<std::string> adapterLines(const std::string& machineFile)
{
    // Splits each line at its bars and keeps the fields at index 0, 2 and 4:
    // "adapter=synthetic|Net A||External||{ID}" gives "Net A|External|{ID}".
    std::vector<std::string> found;
    std::istringstream lines(machineFile);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("adapter=synthetic|", 0) != 0)
            continue;
        std::vector<std::string> parts;
        // 18 is the length of "adapter=synthetic|", so the first field is the adapter's name.
        std::istringstream fields(line.substr(18));
        for (std::string part; std::getline(fields, part, '|');)
            parts.push_back(part);
        // getline yields no part for an empty last field, so a line without an identifier counts
        // four parts and is reported here.
        EXPECT_EQ(parts.size(), 5u) << line;
        EXPECT_EQ(parts[1], "") << "no static address: " << line;
        found.push_back(parts[0] + "|" + parts[2] + "|" + (parts.size() > 4 ? parts[4] : ""));
    }
    return found;
}

// A host with two switches and one machine without adapters, made anew for each test.
class NetworkAdaptersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: an empty switch name stands for the first one listed, which is
        // External.
        std::ofstream(host.root() + "/hyperv/switches") << "External\nInternal\n";
        host.addMachine(kAdapterUuid, "name=vm1\n");
    }
    // true gives the host the newer namespace, which adapters and connections need; the test at
    // the end passes false.
    hyperv_testing::HypervWmiHost host{true};
};

// One record with three interfaces covers the plain switch name, the alternative one and a name
// the host lacks. The call still succeeds with the third, since a missing switch is logged but
// does not fail the adapter.
TEST_F(NetworkAdaptersTest, EachInterfaceGetsAnAdapterOfItsOwnOnItsSwitch)
{
    HypervManagementService service;
    core_testing::LogCapture log;
    // The alternative switch name wins; a switch the host lacks leaves its adapter unconnected.
    ASSERT_TRUE(service.addSyntheticNetworkInterface(
        adapterRecord({describedInterface("Net A", "External", ""), describedInterface("Net B", "External", "Internal"),
                       describedInterface("Net C", "Nowhere", "")})))
        << log.text();
    const std::vector<std::string> found = adapterLines(host.machineFile(kAdapterUuid));
    ASSERT_EQ(found.size(), 3u) << host.machineFile(kAdapterUuid);
    // A set drops duplicates, so three entries at the end prove that no two adapters share an
    // identifier.
    std::set<std::string> identifiers;
    // The text up to and including the last bar. For Net C nothing stands between the bars,
    // because its switch was not found.
    const char* expected[] = {"Net A|External|", "Net B|Internal|", "Net C||"};
    for (size_t n = 0; n < found.size(); ++n) {
        // The identifier differs from run to run, so it is cut off after the last bar and checked
        // for its form only.
        const std::string identifier = found[n].substr(found[n].rfind('|') + 1);
        EXPECT_EQ(found[n].substr(0, found[n].rfind('|') + 1), expected[n]);
        // A GUID written out has 36 characters, 32 digits and 4 hyphens; the two braces make 38.
        EXPECT_EQ(identifier.size(), 38u) << identifier;
        EXPECT_EQ(identifier.front(), '{');
        EXPECT_EQ(identifier.back(), '}');
        EXPECT_EQ(identifier.find_first_not_of("{}-0123456789ABCDEF"), std::string::npos) << identifier;
        identifiers.insert(identifier);
    }
    EXPECT_EQ(identifiers.size(), 3u);
    EXPECT_NE(log.text().find("addVirtualSwitch: Adding virtual switch 'Nowhere' to Network Adapter\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("addVirtualSwitch: Failed to virtual switch to Network Adapter\n"), std::string::npos)
        << log.text();

    // The connection is Hyper-V's: from the adapter to the switch.
    auto connection = service.wmi().queryFirstInstance(
        "SELECT * FROM Msvm_EthernetPortAllocationSettingData WHERE LastKnownSwitchName = 'Internal'");
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getStringProperty("ResourceSubType"), "Microsoft:Hyper-V:Ethernet Connection");
    // Parent holds the path of the adapter's settings. Following it proves that the connection
    // belongs to Net B and not merely that some connection to Internal exists.
    auto port = service.wmi().getInstance(connection->getStringProperty("Parent"), 0);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->getStringProperty("ElementName"), "Net B");
    // HostResource holds the path of the switch, followed below in the same way; a single entry
    // means one switch for the connection.
    const std::vector<std::string> hosts = connection->getStringArrayProperty("HostResource");
    ASSERT_EQ(hosts.size(), 1u);
    auto connected = service.wmi().getInstance(hosts.front(), 0);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->getStringProperty("ElementName"), "Internal");
}

TEST_F(NetworkAdaptersTest, SwitchesAreFoundByTheirNameOnly)
{
    HypervManagementService service;
    auto internal = findVirtualSwitch(service.wmi(), "Internal");
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->getStringProperty("ElementName"), "Internal");
    // External stands first in the switches file, so it is the one an empty name gives.
    EXPECT_EQ(findVirtualSwitch(service.wmi(), "")->getStringProperty("ElementName"), "External");
    // The name has to be compared as plain text. If its quote ended the literal in a query, the
    // condition would become ElementName = 'x' OR ElementName <> 'y' and match the host's
    // switches.
    EXPECT_FALSE(findVirtualSwitch(service.wmi(), "x' OR ElementName <> 'y"));
    EXPECT_FALSE(findVirtualSwitch(service.wmi(), "internal'"));

    // An empty name connects to the first switch the host lists.
    host.addMachine(kAdapterUuid, "name=vm1\nadapter=synthetic|Net||||\n");
    // An empty name leaves the uuid as the only thing to find the machine by.
    auto system = service.findComputerSystem("", kAdapterUuid);
    auto port = service.wmi().queryFirstInstance(
        "SELECT * FROM Msvm_SyntheticEthernetPortSettingData WHERE ElementName = 'Net'");
    ASSERT_TRUE(system && port);
    core_testing::LogCapture log;
    // The adapter is passed by its WMI path, so the port has to be queried first to learn it.
    EXPECT_TRUE(service.addVirtualSwitch(service.getManagementService(), system, port->getStringProperty("__PATH"), ""))
        << log.text();
    // The whole file is compared: the switch is entered in the existing adapter's line, and no
    // second adapter appears.
    EXPECT_EQ(host.machineFile(kAdapterUuid), "name=vm1\nadapter=synthetic|Net||External|\n");
}

// Two causes, each with its own message: the host refuses the adapter, or the machine itself is
// not found.
TEST_F(NetworkAdaptersTest, AnAdapterThatCannotBeAddedFailsTheMachinesAdapters)
{
    // Replaces the machine from SetUp() with one on which AddResourceSettings returns 32773.
    host.addMachine(kAdapterUuid, "name=vm1\nfail=AddResourceSettings 32773\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    EXPECT_FALSE(service.addSyntheticNetworkInterface(adapterRecord({describedInterface("Net A", "External", "")})));
    EXPECT_NE(log.text().find("addSyntheticNetworkInterface - Couldn't add adapter Net A to vm vm1"), std::string::npos)
        << log.text();
    // The host stays as it is and only the record changes, so it now names a machine that does not
    // exist and the call ends at the lookup.
    auto missing = adapterRecord({describedInterface("Net A", "External", "")});
    missing->name = "vm9";
    missing->uuid = "uuid-9";
    EXPECT_FALSE(service.addSyntheticNetworkInterface(missing));
    EXPECT_NE(log.text().find("addSyntheticNetworkInterface - Couldn't retrieve Virtual machine with name: vm9, uuid: "
                              "uuid-9\n"),
              std::string::npos)
        << log.text();
}

// Without the newer namespace neither adapters nor connections can be made.
TEST(NetworkAdaptersV1, BothOperationsNeedTheNewerNamespace)
{
    // Builds its own host instead of using the fixture, whose host always has the newer namespace.
    hyperv_testing::HypervWmiHost host(false);
    // The switch and the machine are there, so the missing namespace is the only reason left for
    // the calls to fail.
    std::ofstream(host.root() + "/hyperv/switches") << "External\n";
    host.addMachine(kAdapterUuid, "name=vm1\n");
    HypervManagementService service;
    auto system = service.findComputerSystem("", kAdapterUuid);
    // The machine is still found without the newer namespace, so the refusals below cannot come
    // from an empty system.
    ASSERT_TRUE(system);
    core_testing::LogCapture log;
    EXPECT_FALSE(service.addNetworkAdapter(service.getManagementService(), system, describedInterface("Net", "", "")));
    EXPECT_NE(log.text().find("addNetworkAdapter: Failed to connect wmiRequestor\n"), std::string::npos) << log.text();
    // "x" is no adapter's path, but the call gives up at the connection, as the log line shows,
    // before the path could matter.
    EXPECT_FALSE(service.addVirtualSwitch(service.getManagementService(), system, "x", "External"));
    EXPECT_NE(log.text().find("addVirtualSwitch: Failed to connect wmiRequestor\n"), std::string::npos) << log.text();
    // Neither refused call may leave a trace in the machine's file.
    EXPECT_EQ(host.machineFile(kAdapterUuid), "name=vm1\n");
}

} // namespace
