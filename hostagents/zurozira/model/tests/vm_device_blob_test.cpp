/*
 * Follows the XML description of a Hyper-V machine and its disks from building it, through writing
 * it to a C stream, to reading it back through the Hyper-V service. The helpers disk(), port() and
 * machine() supply fixed sample data, and the expected values repeat or are derived from what they
 * set. One test goes through Application, which decides by its writer type whether a description
 * is written at all. The fixture supplies a temporary root, captures the log and owns the streams
 * that the tests open in that root.
 */
#include "hostagents/zurozira/model/vm_device_blob.h"

#include "hostagents/zurozira/model/application.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/platform/path_mapping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Controller id, identifier and disk id are the same for each disk made here. A test that needs
// them to differ changes the returned object, which it shares with the list it passes on.
std::shared_ptr<VirtualDisk> disk(const std::string& file, const std::string& controllerType,
                                  std::vector<std::string> parents = {})
{
    auto made = std::make_shared<VirtualDisk>();
    made->fileName = file;
    made->controllerType = controllerType;
    made->controllerId = "0";
    made->controllerIdentifier = "83F8638B-8DCA-4152-9EDA-2CA8B33039B4";
    made->diskId = "1";
    made->parentFiles = std::move(parents);
    return made;
}

VmNetworkInterface port(const std::string& name)
{
    VmNetworkInterface made;
    made.name = name;
    made.friendlyName = "Network Adapter " + name;
    // The name completes the address: port("A") gives 00155D01020A. It has to be a single hex
    // digit for the result to keep the twelve digits of a MAC address.
    made.macAddress = "00155D01020" + name;
    made.switchName = "External";
    return made;
}

// Returns a new, equal machine on each call, so a test can call it again for the expected values.
// The processor feature limit and the adapters' alternative switch name are not set here and keep
// their defaults.
VirtualMachine machine()
{
    VirtualMachine vm;
    vm.uuid = "5C2E7F0A-93D1-4F57-9C59-1A6E4B3D2F10";
    vm.dnsName = "guest.example.com";
    vm.osName = "Windows Server 2019 Datacenter";
    vm.generation = 2;
    vm.secureBootEnabled = true;
    vm.netInterfaces = {port("A"), port("B")};
    vm.ipAddresses = {"10.4.0.1", "10.4.0.2"};
    vm.processorCount = 4;
    vm.memorySize = 8192;
    vm.dynamicMemoryEnabled = true;
    vm.memoryLimit = 16384;
    vm.memoryReservation = 2048;
    vm.targetMemoryBuffer = 20;
    return vm;
}

// The children of the element, in document order.
std::vector<XmlCommand*> children(XmlCommand* element)
{
    std::vector<XmlCommand*> list;
    // A null element gives an empty list. The entries point into the parsed tree and are not
    // copies, so the tree has to stay alive while they are used.
    for (XmlCommand* child = element ? element->firstChild : nullptr; child; child = child->nextSibling)
        list.push_back(child);
    return list;
}

class VmDeviceBlobTest : public ::testing::Test {
protected:
    // A file of the name in the test's root, open for reading and writing.
    std::FILE* openFile(const std::string& name)
    {
        // "w+" creates the file or empties an existing one. The stream is owned by files_, so a
        // caller must not close it, and a failed open comes back as null, which callers check
        // before going on.
        files_.emplace_back(std::fopen((root_.path() / name).c_str(), "w+"), &std::fclose);
        return files_.back().get();
    }

    core_testing::TempPlatformRoot root_{"blob"};
    core_testing::LogCapture log_;
    // Declared last and so destroyed first: the streams are closed before the temporary root goes
    // away.
    std::vector<std::unique_ptr<std::FILE, int (*)(std::FILE*)>> files_;
};

TEST_F(VmDeviceBlobTest, DocumentOrderAndValues)
{
    // The four controller types try the matching: C and D carry the two exact IDE names, E is C's
    // name in lower case and has to fall through to "scsi", and F is a real SCSI name. C has two
    // parent files, D one, and the others none.
    const VmDeviceBlob::VirtualDiskList disks = {
        disk("C.vhdx", "Microsoft Emulated IDE Controller", {"P1.avhdx", "P2.avhdx"}),
        disk("D.vhdx", "Microsoft:Hyper-V:Emulated IDE Controller", {"P3.avhdx"}),
        disk("E.vhdx", "microsoft emulated ide controller"),
        disk("F.vhdx", "Microsoft:Hyper-V:Synthetic SCSI Controller"),
    };
    // Only C is marked as the boot disk. The other three have to write "false" rather than leave
    // the attribute out.
    disks[0]->boot = true;
    XmlCommand root;
    root.parse(VmDeviceBlob::build(machine(), disks));
    ASSERT_EQ(root.name, "vm_device_blob");
    std::vector<XmlCommand*> top = children(&root);
    ASSERT_EQ(top.size(), 1u);
    XmlCommand* vm = top[0];
    EXPECT_EQ(vm->name, "virtualMachine");
    // Comparing the whole attribute map also fails on an attribute that should not be there, which
    // single lookups would miss.
    EXPECT_EQ(vm->attributes, (std::map<std::string, std::string>{{"uniqueid", "5C2E7F0A-93D1-4F57-9C59-1A6E4B3D2F10"},
                                                                  {"dnsname", "guest.example.com"},
                                                                  {"os", "Windows Server 2019 Datacenter"},
                                                                  {"generation", "2"},
                                                                  {"secure_boot_enabled", "true"}}));

    std::vector<XmlCommand*> parts = children(vm);
    std::vector<std::string> names;
    for (XmlCommand* part : parts)
        names.push_back(part->name);
    // An assertion that ends the test, because the children are picked by position from here on: 0
    // for the disks, up to 4 for the memory.
    ASSERT_EQ(names, (std::vector<std::string>{"vmvolumes", "netInterfaces", "ipaddresses", "processor", "memory"}));

    // Disks keep their order; "ide" only for the two exact names; parent paths joined.
    struct Volume {
        const char* file;
        const char* kind;
        const char* snapdisks; // null: no attribute
        const char* boot;
    } expected[] = {{"C.vhdx", "ide", "P1.avhdx|P2.avhdx", "true"},
                    {"D.vhdx", "ide", "P3.avhdx", "false"},
                    {"E.vhdx", "scsi", nullptr, "false"},
                    {"F.vhdx", "scsi", nullptr, "false"}};
    std::vector<XmlCommand*> volumes = children(parts[0]);
    ASSERT_EQ(volumes.size(), 4u);
    for (size_t i = 0; i < volumes.size(); ++i) {
        SCOPED_TRACE(expected[i].file);
        EXPECT_EQ(volumes[i]->getAttribute("filename"), expected[i].file);
        EXPECT_EQ(volumes[i]->getAttribute("controllertype"), expected[i].kind);
        EXPECT_EQ(volumes[i]->getAttribute("isbootvmdk"), expected[i].boot);
        EXPECT_EQ(volumes[i]->getAttribute("controllerid"), "0");
        EXPECT_EQ(volumes[i]->getAttribute("controlleridentifier"), "83F8638B-8DCA-4152-9EDA-2CA8B33039B4");
        EXPECT_EQ(volumes[i]->getAttribute("diskid"), "1");
        std::string snapdisks;
        // The lookup reports whether the attribute exists, so E and F, which have no parent files,
        // must lack snapdisks altogether and not carry an empty one.
        EXPECT_EQ(volumes[i]->lookupAttribute("snapdisks", snapdisks), expected[i].snapdisks != nullptr);
        if (expected[i].snapdisks) {
            EXPECT_EQ(snapdisks, expected[i].snapdisks);
        }
    }

    // Interfaces and addresses come out last first.
    std::vector<XmlCommand*> interfaces = children(parts[1]);
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0]->attributes, (std::map<std::string, std::string>{{"name", "B"},
                                                                             {"friendlyname", "Network Adapter B"},
                                                                             {"macaddress", "00155D01020B"},
                                                                             {"switchname", "External"}}));
    EXPECT_EQ(interfaces[1]->getAttribute("name"), "A");
    std::vector<XmlCommand*> addresses = children(parts[2]);
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0]->getAttribute("address"), "10.4.0.2");
    EXPECT_EQ(addresses[1]->getAttribute("address"), "10.4.0.1");

    // The feature limit appears as "false" although machine() never sets it, so the default is
    // written out and not omitted.
    EXPECT_EQ(parts[3]->attributes,
              (std::map<std::string, std::string>{{"quantity", "4"}, {"limit_processor_features", "false"}}));
    EXPECT_EQ(parts[4]->attributes, (std::map<std::string, std::string>{{"quantity", "8192"},
                                                                        {"dynamic_memory_enabled", "true"},
                                                                        {"limit", "16384"},
                                                                        {"reservation", "2048"},
                                                                        {"target_memory_buffer", "20"}}));
}

TEST_F(VmDeviceBlobTest, OnlyTheHyperVWriterHasABlob)
{
    // The writer name is compared with its case. VssApplication::isHypervWriter() accepts the
    // lower-case spelling too, so the two checks do not give the same answer for every name.
    EXPECT_TRUE(VmDeviceBlob::appliesTo("Microsoft Hyper-V VSS Writer"));
    EXPECT_FALSE(VmDeviceBlob::appliesTo("microsoft hyper-v vss writer"));
    EXPECT_FALSE(VmDeviceBlob::appliesTo("SqlServerWriter"));
}

TEST_F(VmDeviceBlobTest, WrittenFileIsReadFromItsStart)
{
    const VmDeviceBlob::VirtualDiskList disks = {disk("C.vhdx", "Microsoft Emulated IDE Controller")};
    VirtualMachine vm = machine();
    std::FILE* file = openFile("blob.xml");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(VmDeviceBlob::write(&vm, disks, file), 0);
    // The write leaves the stream at its start, so whoever receives it can read the document
    // without seeking first. The loop below depends on this.
    EXPECT_EQ(std::ftell(file), 0);
    std::string text;
    char buffer[512];
    size_t n;
    // fread() returns 0 at the end of the file or on an error. Either way the comparison after the
    // loop shows whether the whole document was read.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    EXPECT_EQ(text, VmDeviceBlob::build(vm, disks));
    // Runs xmllint through the shell, so the tool has to be installed or the check fails. It opens
    // the file by name while this stream is still open, which works only if the bytes have left
    // the stream's buffer.
    EXPECT_EQ(std::system(("xmllint --noout '" + (root_.path() / "blob.xml").string() + "'").c_str()), 0);

    // Without a file the document is built and nothing is written.
    EXPECT_EQ(VmDeviceBlob::write(&vm, disks, nullptr), 0);
}

TEST_F(VmDeviceBlobTest, FailuresAreReported)
{
    VirtualMachine vm = machine();
    std::FILE* file = openFile("untouched.xml");
    ASSERT_NE(file, nullptr);
    // Without a machine the call fails before it touches the stream: the position stays at 0 and
    // the log gives the reason.
    EXPECT_EQ(VmDeviceBlob::write(nullptr, {}, file), -1);
    EXPECT_EQ(std::ftell(file), 0);
    EXPECT_NE(log_.text().find("Application::generateDeviceBlob: getVMDetails returned nullptr"), std::string::npos);

    // The device takes the bytes into the stream's buffer and fails them on the flush.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> full(std::fopen("/dev/full", "w"), &std::fclose);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(VmDeviceBlob::write(&vm, {}, full.get()), -1);
    // The message names the size of the whole document, so the expected number is taken from
    // building the same document again. The text after the last colon is left out of the
    // comparison.
    std::string bytes = std::to_string(VmDeviceBlob::build(vm, {}).size());
    EXPECT_NE(
        log_.text().find("Application::generateDeviceBlob: Failed writing file contents of " + bytes + " bytes: "),
        std::string::npos);

    // A stream opened for reading takes no bytes at all.
    std::FILE* readOnly = std::fopen((root_.path() / "untouched.xml").c_str(), "r");
    ASSERT_NE(readOnly, nullptr);
    files_.emplace_back(readOnly, &std::fclose);
    EXPECT_EQ(VmDeviceBlob::write(&vm, {}, readOnly), -1);
}

TEST_F(VmDeviceBlobTest, AnApplicationWritesItsBlobOnlyForTheHyperVWriter)
{
    Application application;
    application.setVMDetails(std::make_shared<VirtualMachine>(machine()));
    application.setVirtualDisks({disk("C:\\vm\\a.vhdx", "SCSI")});
    std::FILE* file = openFile("app.xml");
    ASSERT_NE(file, nullptr);

    application.setType("SqlServerWriter");
    // Another writer type is a success with nothing to do, not an error.
    EXPECT_EQ(application.generateDeviceBlob(file), 0);
    EXPECT_EQ(std::ftell(file), 0);
    // A position of 0 proves nothing by itself, since a successful write also returns to the
    // start. Only the distance to the end shows that the file is empty.
    std::fseek(file, 0, SEEK_END);
    EXPECT_EQ(std::ftell(file), 0); // nothing written

    application.setType("Microsoft Hyper-V VSS Writer");
    EXPECT_EQ(application.generateDeviceBlob(file), 0);
    std::string expected = VmDeviceBlob::build(machine(), {disk("C:\\vm\\a.vhdx", "SCSI")});
    // One byte more than expected is offered, so that a file that is too long is noticed: it would
    // fill the extra byte and make the strings differ.
    std::string written(expected.size() + 1, '\0');
    // Cuts the buffer down to the number of bytes read, so a file that is too short fails the
    // comparison as well.
    written.resize(std::fread(written.data(), 1, written.size(), file));
    EXPECT_EQ(written, expected);

    application.setVMDetails(nullptr);
    // The missing machine is what fails here. A null stream alone is accepted, as the direct call
    // to write() shows.
    EXPECT_EQ(application.generateDeviceBlob(nullptr), -1);
}

} // namespace

namespace {

// What a backup wrote is what a mount reads back: the description of a machine and two disks, read by the Hyper-V
// service, gives the machine's settings and adapters and each disk's placement, the disks moved onto their mount.
TEST_F(VmDeviceBlobTest, DescriptionReadsBackThroughTheHypervService)
{
    auto ideDisk = disk("C:\\VMs\\boot.vhdx", "Microsoft:Hyper-V:Emulated IDE Controller");
    auto scsiDisk = disk("C:\\VMs\\data.vhdx", "Microsoft:Hyper-V:Synthetic SCSI Controller");
    // An empty identifier has to come back empty, while the second disk keeps its own. This shows
    // that the value is not filled in from elsewhere.
    ideDisk->controllerIdentifier.clear();
    scsiDisk->controllerId = "Microsoft:SCSI-1";
    scsiDisk->diskId = "5";
    const std::string path = "C:\\Backups\\vm_device_blob";
    const std::filesystem::path file = platform::hostPath(path);
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the document is on disk
    // before the service opens it.
    std::ofstream(file) << VmDeviceBlob::build(machine(), {ideDisk, scsiDisk});

    HypervManagementService service;
    auto readBack = std::make_shared<VirtualMachine>();
    // Only the file name is set on the disks handed in. It is what ties them to an entry in the
    // document, and the controller and disk ids have to come from there.
    auto boot = std::make_shared<VirtualDisk>();
    boot->fileName = "C:\\VMs\\boot.vhdx";
    auto data = std::make_shared<VirtualDisk>();
    data->fileName = "C:\\VMs\\data.vhdx";
    // A path prefix and its replacement: C:\\VMs\\boot.vhdx becomes C:\\Restore\\VMs\\boot.vhdx.
    const PathMap map = {{"C:\\VMs\\", "C:\\Restore\\VMs\\"}};
    // The mounted copy's disks: a disk is taken only when it is there.
    std::filesystem::create_directories(platform::hostPath("C:\\Restore\\VMs"));
    for (const char* mounted : {"C:\\Restore\\VMs\\boot.vhdx", "C:\\Restore\\VMs\\data.vhdx"})
        std::ofstream(platform::hostPath(mounted)) << "disk";
    // The disks go in as data and then boot, while the document lists boot first. Matching them by
    // position would swap their placements.
    ASSERT_EQ(service.populateVmConfigurationFromBlob(path, {data, boot}, readBack, &map), 0) << log_.text();

    const VirtualMachine written = machine();
    EXPECT_EQ(readBack->generation, written.generation);
    EXPECT_EQ(readBack->secureBootEnabled, written.secureBootEnabled);
    EXPECT_EQ(readBack->processorCount, written.processorCount);
    EXPECT_EQ(readBack->limitProcessorFeatures, written.limitProcessorFeatures);
    EXPECT_EQ(readBack->memorySize, written.memorySize);
    EXPECT_EQ(readBack->dynamicMemoryEnabled, written.dynamicMemoryEnabled);
    EXPECT_EQ(readBack->memoryLimit, written.memoryLimit);
    EXPECT_EQ(readBack->memoryReservation, written.memoryReservation);
    EXPECT_EQ(readBack->targetMemoryBuffer, written.targetMemoryBuffer);
    // The document lists the adapters last first.
    ASSERT_EQ(readBack->netInterfaces.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const VmNetworkInterface& got = readBack->netInterfaces[i];
        // The order is reversed once by the document and not restored on reading: index 0 read
        // back is B, which is index 1 in the machine.
        const VmNetworkInterface& sent = written.netInterfaces[1 - i];
        EXPECT_EQ(got.name, sent.name);
        EXPECT_EQ(got.friendlyName, sent.friendlyName);
        EXPECT_EQ(got.macAddress, sent.macAddress);
        EXPECT_EQ(got.switchName, sent.switchName);
        EXPECT_EQ(got.altSwitchName, sent.altSwitchName);
    }

    // The document keeps only "ide" or "scsi", so the full controller name is chosen again on
    // reading, by the namespace the service uses. It may therefore differ from the name the disk
    // had when it was written.
    const bool v2 = service.usesV2Namespace();
    EXPECT_EQ(boot->fileName, "C:\\Restore\\VMs\\boot.vhdx");
    EXPECT_EQ(boot->controllerType,
              v2 ? "Microsoft:Hyper-V:Emulated IDE Controller" : "Microsoft Emulated IDE Controller");
    EXPECT_EQ(boot->controllerId, ideDisk->controllerId);
    EXPECT_EQ(boot->controllerIdentifier, "");
    EXPECT_EQ(boot->diskId, ideDisk->diskId);
    EXPECT_EQ(data->fileName, "C:\\Restore\\VMs\\data.vhdx");
    EXPECT_EQ(data->controllerType,
              v2 ? "Microsoft:Hyper-V:Synthetic SCSI Controller" : "Microsoft Synthetic SCSI Controller");
    EXPECT_EQ(data->controllerId, "Microsoft:SCSI-1");
    EXPECT_EQ(data->controllerIdentifier, scsiDisk->controllerIdentifier);
    EXPECT_EQ(data->diskId, "5");
}

} // namespace
