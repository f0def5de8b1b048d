/*
 * Builds the XML text that describes a virtual machine's hardware and writes it to an open stream.
 * The helpers make one element per disk or network adapter, build links them into a tree and
 * renders it, and write calls build, pushes the text out and rewinds the stream. Because addChild
 * puts a new element in front of its siblings, the order of the calls decides the order in the
 * document. No state is kept between calls.
 */
#include "hostagents/zurozira/model/vm_device_blob.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_join.h"

#include <cerrno>

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Both namespaces' names of the emulated IDE controller, letter case included; every other controller is SCSI.
const char* controllerKind(const std::string& controllerType)
{
    return controllerType == HyperVWmiNames::kV2EmulatedIdeController ||
                   controllerType == HyperVWmiNames::kV1EmulatedIdeController
               ? "ide"
               : "scsi";
}

// Returns a new element that is not yet part of a tree; build links it at once. The disk must not
// be null, which build checks before the call.
XmlCommand* volumeElement(const VirtualDisk& disk)
{
    auto* volume = new XmlCommand("vmvolume");
    volume->setAttribute("filename", disk.fileName);
    volume->setAttribute("isbootvmdk", boolText(disk.boot));
    volume->setAttribute("controllertype", controllerKind(disk.controllerType));
    volume->setAttribute("controllerid", disk.controllerId);
    volume->setAttribute("controlleridentifier", disk.controllerIdentifier);
    volume->setAttribute("diskid", disk.diskId);
    // All parent files share one attribute, so parents a.vhdx and b.vhdx read "a.vhdx|b.vhdx".
    volume->setAttribute("snapdisks", joinStrings(disk.parentFiles, "|"));
    return volume;
}

XmlCommand* interfaceElement(const VmNetworkInterface& port)
{
    auto* element = new XmlCommand("netInterface");
    element->setAttribute("name", port.name);
    element->setAttribute("instance", port.instance);
    element->setAttribute("friendlyname", port.friendlyName);
    element->setAttribute("macaddress", port.macAddress);
    element->setAttribute("portname", port.portName);
    element->setAttribute("switchname", port.switchName);
    element->setAttribute("altswitchname", port.altSwitchName);
    return element;
}

} // namespace

bool VmDeviceBlob::appliesTo(const std::string& entityType) { return entityType == VssWriterNames::kHyperVWriter; }

std::string VmDeviceBlob::build(const VirtualMachine& machine, const VirtualDiskList& disks)
{
    auto* vm = new XmlCommand("virtualMachine");
    vm->setAttribute("uniqueid", machine.uuid);
    vm->setAttribute("dnsname", machine.dnsName);
    vm->setAttribute("os", machine.osName);
    vm->setAttribute("generation", std::to_string(machine.generation));
    vm->setAttribute("secure_boot_enabled", boolText(machine.secureBootEnabled));

    // Volumes keep the disks' order: each new one goes first, so they are added from the last.
    auto* volumes = new XmlCommand("vmvolumes");
    // With the list A, null, B the loop adds B and then puts A in front of it, so the document
    // reads A, B. A null entry leaves no element behind.
    for (auto disk = disks.rbegin(); disk != disks.rend(); ++disk)
        if (*disk)
            volumes->addChild(volumeElement(**disk));

    // Interfaces and addresses are added in list order and so come out reversed, as readers of the blob expect.
    auto* interfaces = new XmlCommand("netInterfaces");
    // Adapters 1 and 2 of the list end up in the document as 2, 1.
    for (const VmNetworkInterface& port : machine.netInterfaces)
        interfaces->addChild(interfaceElement(port));
    auto* addresses = new XmlCommand("ipaddresses");
    for (const std::string& address : machine.ipAddresses) {
        auto* element = new XmlCommand("ipaddress");
        element->setAttribute("address", address);
        addresses->addChild(element);
    }

    auto* processor = new XmlCommand("processor");
    processor->setAttribute("quantity", std::to_string(machine.processorCount));
    processor->setAttribute("limit_processor_features", boolText(machine.limitProcessorFeatures));
    auto* memory = new XmlCommand("memory");
    memory->setAttribute("quantity", std::to_string(machine.memorySize));
    memory->setAttribute("dynamic_memory_enabled", boolText(machine.dynamicMemoryEnabled));
    memory->setAttribute("limit", std::to_string(machine.memoryLimit));
    memory->setAttribute("reservation", std::to_string(machine.memoryReservation));
    memory->setAttribute("target_memory_buffer", std::to_string(machine.targetMemoryBuffer));

    // Added last to first, so the document reads volumes, interfaces, addresses, processor, memory.
    vm->addChild(memory);
    vm->addChild(processor);
    vm->addChild(addresses);
    vm->addChild(interfaces);
    vm->addChild(volumes);
    XmlCommand root("vm_device_blob");
    root.addChild(vm);
    return root.toDocument();
}

int VmDeviceBlob::write(const VirtualMachine* machine, const VirtualDiskList& disks, std::FILE* file)
{
    if (!machine) {
        // The log lines of this method carry this name, not that of the class, so search the logs
        // for it.
        LOG_WARN("%s: getVMDetails returned nullptr", "Application::generateDeviceBlob");
        return -1;
    }
    // The text is built before the file is looked at, and a missing machine has already returned
    // -1, even when there is no file either.
    std::string text = build(*machine, disks);
    if (text.empty() || !file)
        return 0;
    // A buffered stream takes the bytes and fails only when it passes them on, so the flush counts as the write.
    size_t written = std::fwrite(text.data(), 1, text.size(), file);
    // A short count skips the flush, so errno still belongs to the call that failed. If 300 of 500
    // bytes are taken, the result is -1 and the log line names 500, the size of the whole
    // document.
    if (written < text.size() || std::fflush(file) != 0) {
        // Copied first, because the calls made for the log line may change errno.
        int error = errno;
        LOG_WARN("%s: Failed writing file contents of %u bytes: %s", "Application::generateDeviceBlob",
                 static_cast<uint32_t>(text.size()),
                 SystemError(static_cast<int32_t>(platform::win32FromErrno(error))));
        return -1;
    }
    // A failure here also returns -1, although the whole document has been written by then; the
    // caller could not read it from the start.
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        int error = errno;
        LOG_WARN("%s: Failed to rewind the file: %s", "Application::generateDeviceBlob",
                 SystemError(static_cast<int32_t>(platform::win32FromErrno(error))));
        return -1;
    }
    return 0;
}
