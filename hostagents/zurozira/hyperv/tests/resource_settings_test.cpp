/*
 * Checks the listing of Hyper-V resource settings, the lookup of default templates by two routes,
 * and the adding of a filled template to a machine, against a simulated WMI host. A test typically
 * writes a machine's lines with addMachine, builds a HypervManagementService, finds the system and
 * passes it to the listing or adding call. Results are read back as WmiInstance properties, and
 * failures from the captured log or the thread's error record. The parameterised tests run under
 * the newer and the older namespace, which differ in subtype strings, slot property and the name
 * of the adding method.
 */
#include "hostagents/zurozira/hyperv/resource_settings.h"

#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

// Two disks on a SCSI controller, by hand as Hyper-V would list them.
const char* const kMachineWithResources =
    "name=vm1\nstate=2\n"
    "resource=Msvm_ResourceAllocationSettingData\n"
    "resourceproperty=ResourceSubType string Microsoft:Hyper-V:Synthetic SCSI Controller\n"
    "resourceproperty=ElementName string SCSI Controller\n"
    "resource=Msvm_ResourceAllocationSettingData\n"
    "resourceproperty=ResourceSubType string Microsoft:Hyper-V:Synthetic Disk Drive\n"
    "resourceproperty=ElementName string Hard Drive\n"
    "resourceproperty=AddressOnParent string 0\n"
    "resource=Msvm_ResourceAllocationSettingData\n"
    "resourceproperty=ResourceSubType string Microsoft:Hyper-V:Synthetic Disk Drive\n"
    "resourceproperty=ElementName string Hard Drive\n"
    "resourceproperty=AddressOnParent string 1\n";

const char* kResourceClass = "Msvm_ResourceAllocationSettingData";

// A set makes the comparison independent of listing order, but it also hides duplicates, so a test
// that cares about repeats has to check the list's size as well.
std::set<std::string> instanceIds(const std::vector<std::shared_ptr<WmiInstance>>& list)
{
    std::set<std::string> ids;
    for (const auto& item : list)
        ids.insert(item->getStringProperty("InstanceID"));
    return ids;
}

// The parameter is true for the newer namespace and false for the older. GoogleTest builds a fresh
// fixture for each test and parameter, so each run starts with a host of its own.
class ResourceSettingsTest : public ::testing::TestWithParam<bool> {
protected:
    bool v2() const { return GetParam(); }
    // Picks the spelling of a subtype for the running namespace: the same disk drive is
    // Microsoft:Hyper-V:Synthetic Disk Drive in the newer one and Microsoft Synthetic Disk Drive
    // in the older.
    const char* sub(const char* newer, const char* older) const { return v2() ? newer : older; }
    hyperv_testing::HypervWmiHost host{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Namespaces, ResourceSettingsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("V2") : std::string("V1"); });

TEST_P(ResourceSettingsTest, ComponentsAreListedBySubtypeOrNameInAnyCase)
{
    // Both machines own a synthetic disk drive, so a listing that ignored its system would return
    // one more ID for uuid-2 and fail the comparisons below.
    host.addMachine("uuid-1", kMachineWithResources);
    host.addMachine("uuid-2", "name=vm2\nresource=Msvm_ResourceAllocationSettingData\n"
                              "resourceproperty=ResourceSubType string Microsoft:Hyper-V:Synthetic Disk Drive\n");
    HypervManagementService service;
    auto system = service.findComputerSystem("", "uuid-1");
    ASSERT_TRUE(system);
    // IDs are numbered from 0 in the order of the machine's resource lines: the controller is
    // Resource0 and the two drives are Resource1 and Resource2. The word all, in whatever case,
    // selects the three of them, while a subtype without a match and an empty subtype both give
    // nothing; empty does not mean all.
    struct Case {
        const char* subType;
        std::set<std::string> ids;
    } cases[] = {
        {"aLL", {"Microsoft:uuid-1:Resource0", "Microsoft:uuid-1:Resource1", "Microsoft:uuid-1:Resource2"}},
        {"microsoft:hyper-v:SYNTHETIC disk drive", {"Microsoft:uuid-1:Resource1", "Microsoft:uuid-1:Resource2"}},
        {"Microsoft:Hyper-V:Synthetic DVD Drive", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<WmiInstance>> found;
        // With null settings the call looks up the active settings of the system itself, so the
        // caller does not have to fetch them first.
        service.getResourceSettings(system, nullptr, kResourceClass, c.subType, found);
        EXPECT_EQ(instanceIds(found), c.ids) << c.subType;
    }
    // The settings given are used as they are, and the list is appended to.
    std::vector<std::shared_ptr<WmiInstance>> found;
    // The element name matches the two drives, since case is ignored, and ALL then appends three
    // more: 2 + 3 = 5 entries, of which the set keeps 3 distinct IDs.
    service.listVmComponentsByName(system, service.getActiveSettingData(system), kResourceClass, "hard DRIVE", found);
    service.listVmComponentsByName(system, nullptr, kResourceClass, "ALL", found);
    EXPECT_EQ(found.size(), 5u);
    EXPECT_EQ(instanceIds(found), (std::set<std::string>{"Microsoft:uuid-1:Resource0", "Microsoft:uuid-1:Resource1",
                                                          "Microsoft:uuid-1:Resource2"}));
    // No machine, no settings: a warning and nothing appended.
    core_testing::LogCapture log;
    found.clear();
    service.getResourceSettings(nullptr, nullptr, kResourceClass, "All", found);
    EXPECT_TRUE(found.empty());
    EXPECT_NE(log.text().find("Couldn't retrieve VM Setting data"), std::string::npos) << log.text();
}

TEST_P(ResourceSettingsTest, ThePoolRouteFindsTheDefaultAmongTheTemplates)
{
    host.addMachine("uuid-1", "name=vm1\n");
    HypervManagementService service;
    for (const char* subType : {sub("Microsoft:Hyper-V:Synthetic Disk Drive", "Microsoft Synthetic Disk Drive"),
                                sub("Microsoft:Hyper-V:Virtual Hard Disk", "Microsoft Virtual Hard Disk"),
                                sub("Microsoft:Hyper-V:Synthetic SCSI Controller", "Microsoft Synthetic SCSI Controller")}) {
        // The host lists the default after the minimum, maximum and increment templates.
        auto found = service.getDefaultSettingsFromPool(subType);
        ASSERT_TRUE(found) << subType;
        EXPECT_EQ(found->getStringProperty("ResourceSubType"), subType);
        EXPECT_EQ(found->getStringProperty("ElementName"), "Default Settings") << subType;
    }
    EXPECT_EQ(service.getDefaultSettingsFromPool(sub("Microsoft:Hyper-V:Virtual Hard Disk", "Microsoft Virtual Hard Disk"))
                  ->getStringProperty("__CLASS"),
              sub("Msvm_StorageAllocationSettingData", "Msvm_ResourceAllocationSettingData"));
    EXPECT_FALSE(service.getDefaultSettingsFromPool("Microsoft:Hyper-V:No Such Thing"));
    // The quote has to stay part of the subtype. Were it to end the string inside a query, the
    // condition would become true for templates of other subtypes and one of them would come back
    // instead of nothing.
    EXPECT_FALSE(service.getDefaultSettingsFromPool("x' OR ResourceSubType<>'y"));
    EXPECT_FALSE(service.getDefaultSettingsFromPool(""));
}

TEST_P(ResourceSettingsTest, TheCapabilitiesRouteTakesTheDefaultOfTheSubtypeInAnyCase)
{
    host.addMachine("uuid-1", "name=vm1\n");
    HypervManagementService service;
    const std::string scsi = sub("Microsoft:Hyper-V:Synthetic SCSI Controller", "Microsoft Synthetic SCSI Controller");
    auto found = service.getDefaultResourceSettings(scsi);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getStringProperty("ElementName"), "Default Settings");
    EXPECT_FALSE(service.getDefaultResourceSettings(""));
    auto port = service.getDefaultSyntheticPortSettings(
        sub("Microsoft:Hyper-V:Synthetic Ethernet Port", "Microsoft Synthetic Ethernet Port"));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->getStringProperty("__CLASS"), "Msvm_SyntheticEthernetPortSettingData");
    // This lookup is a free function and is handed the service's WMI access. In the older
    // namespace it must return null, which is why the class check below is guarded.
    auto connection = getDefaultPortAllocationSettings(service.wmi(), "Microsoft:Hyper-V:Ethernet Connection");
    EXPECT_EQ(static_cast<bool>(connection), v2()) << "only the newer namespace has Ethernet connections";
    if (connection) {
        EXPECT_EQ(connection->getStringProperty("__CLASS"), "Msvm_EthernetPortAllocationSettingData");
    }
}

// Templates as another host may list them: the word Default in lower case, a subtype in other letters, and a
// template of another subtype first.
TEST(ResourceSettingsCapabilities, TemplatesOfOtherLettersAreTheDefault)
{
    hyperv_testing::HypervWmiHost host(true);
    const std::string ns = "root\\virtualization\\v2";
    host.repository().writeClass(ns, "Msvm_AllocationCapabilities",
                                 "class Msvm_AllocationCapabilities\nproperty InstanceID string key\n"
                                 "property ResourceSubType string\n"
                                 "instance\n  InstanceID = \"caps\"\n"
                                 "  ResourceSubType = \"Microsoft:Hyper-V:Synthetic SCSI Controller\"\n");
    // Each of the first two templates meets one condition: other\Default is a default of the wrong
    // subtype, and scsi\Minimum has the right subtype but is no default. The third meets both,
    // provided that the word default and the subtype are compared without regard to case.
    host.repository().writeClass(ns, "Msvm_ResourceAllocationSettingData",
                                 "class Msvm_ResourceAllocationSettingData\nproperty InstanceID string key\n"
                                 "property ResourceSubType string\n"
                                 "instance\n  InstanceID = \"other\\\\Default\"\n"
                                 "  ResourceSubType = \"Microsoft:Hyper-V:Emulated IDE Controller\"\n"
                                 "instance\n  InstanceID = \"scsi\\\\Minimum\"\n"
                                 "  ResourceSubType = \"Microsoft:Hyper-V:Synthetic SCSI Controller\"\n"
                                 "instance\n  InstanceID = \"scsi\\\\default\"\n"
                                 "  ResourceSubType = \"MICROSOFT:HYPER-V:synthetic scsi controller\"\n");
    std::string links = "class Msvm_SettingsDefineCapabilities\nqualifier Association\n"
                        "property GroupComponent ref:Msvm_AllocationCapabilities key\nproperty PartComponent ref key\n";
    // The backslash is escaped once more than in the templates, because here the ID sits in an
    // object path inside a quoted value. Eight in the source are four in the text, two in the path
    // and one in the ID, whereas the template's four become two and then one.
    for (const char* id : {"other\\\\\\\\Default", "scsi\\\\\\\\Minimum", "scsi\\\\\\\\default"})
        links += "instance\n  GroupComponent = \"Msvm_AllocationCapabilities.InstanceID=\\\"caps\\\"\"\n"
                 "  PartComponent = \"Msvm_ResourceAllocationSettingData.InstanceID=\\\"" +
                 std::string(id) + "\\\"\"\n";
    host.repository().writeClass(ns, "Msvm_SettingsDefineCapabilities", links);
    HypervManagementService service;
    auto found = service.getDefaultResourceSettings("Microsoft:Hyper-V:Synthetic SCSI Controller");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getStringProperty("InstanceID"), "scsi\\default");
    EXPECT_FALSE(service.getDefaultResourceSettings(""));
}

// A drive made from the default template, filled and added: it is in the machine's file and comes back.
TEST_P(ResourceSettingsTest, AnAddedResourceIsTheMachinesAndComesBack)
{
    host.addMachine("uuid-1", kMachineWithResources);
    host.addMachine("uuid-2", "name=vm2\n");
    HypervManagementService service;
    auto system = service.findComputerSystem("vm1", "");
    ASSERT_TRUE(system);
    const std::string drive = sub("Microsoft:Hyper-V:Synthetic Disk Drive", "Microsoft Synthetic Disk Drive");
    auto defaults = v2() ? service.getDefaultSettingsFromPool(drive) : service.getDefaultResourceSettings(drive);
    ASSERT_TRUE(defaults);
    auto settings = defaults->clone();
    ASSERT_TRUE(settings);
    const std::string slot = v2() ? "AddressOnParent" : "Address";
    // Parent is an object path to the machine's Resource0, its SCSI controller. Places 0 and 1 on
    // it are taken by the machine's two drives, so the new drive gets 2.
    ASSERT_EQ(settings->putString("Parent", "Msvm_ResourceAllocationSettingData.InstanceID=\"Microsoft:uuid-1:Resource0\""), 0);
    ASSERT_EQ(settings->putString(slot, "2"), 0);
    platform::Variant files;
    makeStringArrayVariant("C:\\VMs\\Ünïcødé.vhdx", files);
    ASSERT_EQ(settings->put("HostResource", files), 0);

    core_testing::LogCapture log;
    auto added = service.addSystemResource(service.getManagementService(), system, settings);
    ASSERT_TRUE(added) << log.text();
    // The machine had Resource0 to Resource2, so the next number is 3.
    EXPECT_EQ(added->getStringProperty("InstanceID"), "Microsoft:uuid-1:Resource3");
    EXPECT_EQ(added->getStringProperty("ResourceSubType"), drive);
    EXPECT_EQ(added->getStringProperty(slot), "2");
    EXPECT_EQ(added->getStringArrayProperty("HostResource"), std::vector<std::string>{"C:\\VMs\\Ünïcødé.vhdx"});
    EXPECT_NE(host.machineFile("uuid-1").find("resource=Msvm_ResourceAllocationSettingData\n"
                                              "resourceproperty=InstanceID string Microsoft:uuid-1:Resource3\n"),
              std::string::npos)
        << host.machineFile("uuid-1");
    EXPECT_NE(host.machineFile("uuid-1").find("resourceproperty=HostResource string[] C:\\VMs\\Ünïcødé.vhdx\n"),
              std::string::npos);
    EXPECT_EQ(host.machineFile("uuid-2"), "name=vm2\n");
    // A multiset also shows repeats: one adding job ran, and looking up the template started none.
    EXPECT_EQ(host.jobs(), (std::multiset<std::string>{v2() ? "AddResourceSettings" : "AddVirtualSystemResources"}));

    std::vector<std::shared_ptr<WmiInstance>> drives;
    service.getResourceSettings(system, nullptr, kResourceClass, drive, drives);
    EXPECT_EQ(instanceIds(drives).count("Microsoft:uuid-1:Resource3"), v2() ? 1u : 1u);
}

TEST_P(ResourceSettingsTest, AJobThatNamesNoResourceOrFailsGivesNothingAndTheThreadsError)
{
    const std::string method = v2() ? "AddResourceSettings" : "AddVirtualSystemResources";
    // The fail text follows the method's name in the machine's fail line, as in
    // fail=AddResourceSettings job 32768. The word empty lets the job complete without naming a
    // resource; the other text makes the job itself fail.
    struct Case {
        std::string fail;
        std::string message;
    } cases[] = {
        {"empty", "New resource not found even when job completed successfully"},
        {"job 32768", "The operation failed."},
    };
    for (const Case& c : cases) {
        // The second case adds uuid-1 again, which replaces the first case's lines, as the file
        // comparison at the end of the loop shows.
        host.addMachine("uuid-1", "name=vm1\nfail=" + method + " " + c.fail + "\n");
        HypervManagementService service;
        auto system = service.findComputerSystem("vm1", "");
        auto settings = service.getDefaultResourceSettings(
            sub("Microsoft:Hyper-V:Synthetic SCSI Controller", "Microsoft Synthetic SCSI Controller"));
        ASSERT_TRUE(system && settings);
        // The record lasts for the thread, so it is reset here; otherwise the code -1 left by the
        // first case could pass for the second's.
        ErrorRecord::storeForThread(ErrorRecord{});
        core_testing::LogCapture log;
        EXPECT_FALSE(service.addSystemResource(service.getManagementService(), system, settings->clone())) << c.fail;
        EXPECT_EQ(threadErrorRecord().code, -1) << c.fail;
        EXPECT_EQ(threadErrorRecord().message, c.message) << c.fail;
        EXPECT_EQ(host.machineFile("uuid-1"), "name=vm1\nfail=" + method + " " + c.fail + "\n");
    }
}

// Lines the host cannot place make the machines unreadable rather than part of another object.
TEST(ResourceSettingsMachineFiles, LinesOutOfPlaceOrOfAnotherTypeAreRefused)
{
    // The order of lines matters: a checkpointid needs a checkpoint before it, and a
    // checkpointtype must follow its checkpoint directly. Values must fit their type, so 256 is
    // refused for uint8, whose largest value is 255. The last case spreads over two resources:
    // Size is uint16 in one and uint32 in the other, but a property has one type for the whole
    // class.
    const char* const cases[] = {
        "checkpointid=Microsoft:x\n",                                       // no checkpoint before it
        "checkpoint=a\nstate=2\ncheckpointtype=recovery\n",                 // not right after its checkpoint
        "checkpoint=a\ncheckpointtype=production\n",
        "referencepoint=p\nreferencepointdisk=no bar\n",
        "resource=Msvm_ComputerSystem\n",                                   // not a settings class
        "resource=Msvm_MemorySettingData\n",                                // one with lines of its own
        "resource=Msvm_ResourceAllocationSettingData\nresourceproperty=Address uint16 5\n", // a string everywhere
        "resource=Msvm_ResourceAllocationSettingData\nresourceproperty=Size uint16 x\n",
        "resource=Msvm_ResourceAllocationSettingData\nresourceproperty=Size uint8 256\n",
        "resource=Msvm_ResourceAllocationSettingData\nresourceproperty=Tags string[][] a\n",
        "resource=Msvm_ResourceAllocationSettingData\nresourceproperty=Name string a\nresourceproperty=Name string b\n",
        "resource=Msvm_ResourceAllocationSettingData\nresourceproperty=Size uint16 1\n"
        "resource=Msvm_ResourceAllocationSettingData\nresourceproperty=Size uint32 1\n",
    };
    for (const char* lines : cases) {
        hyperv_testing::HypervWmiHost host(true);
        host.addMachine("uuid-1", std::string("name=vm1\n") + lines);
        HypervManagementService service;
        EXPECT_FALSE(service.findComputerSystem("vm1", "")) << lines;
    }
    hyperv_testing::HypervWmiHost host(true);
    // The accepted counterpart: a string[] line without a value leaves the array empty, and
    // further lines of the same name append to it, giving a and b. A repeated plain string is
    // refused in the cases above.
    host.addMachine("uuid-1", "name=vm1\nresource=Msvm_ResourceAllocationSettingData\n"
                              "resourceproperty=Size uint16 1\nresourceproperty=Tags string[]\n"
                              "resourceproperty=Tags string[] a\nresourceproperty=Tags string[] b\n");
    HypervManagementService service;
    auto system = service.findComputerSystem("vm1", "");
    ASSERT_TRUE(system);
    std::vector<std::shared_ptr<WmiInstance>> found;
    service.getResourceSettings(system, nullptr, kResourceClass, "All", found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getIntProperty("Size"), 1);
    EXPECT_EQ(found[0]->getStringArrayProperty("Tags"), (std::vector<std::string>{"a", "b"}));
}

TEST(MakeStringArrayVariant, HoldsOneWideElement)
{
    platform::Variant value;
    // The variant starts out as the integer 5, to show that the call replaces type and value
    // instead of relying on an empty variant.
    value.vt = platform::VT_I4;
    value.lVal = 5;
    makeStringArrayVariant("Ünïcødé", value);
    // 8200 is 8192 for an array plus 8 for BSTR elements.
    ASSERT_EQ(value.vt, 8200);
    ASSERT_TRUE(value.parray);
    EXPECT_EQ(value.parray->count, 1u);
    platform::BSTR element = static_cast<platform::BSTR*>(value.parray->data)[0];
    EXPECT_EQ(std::wstring(element, platform::sysStringLen(element)), L"Ünïcødé");
}

} // namespace
