/*
 * Writes device-instance keys and their values through registry(), so they land in whichever
 * registry is installed at the time. The three device writers share writeNode and differ in class
 * GUID and service; the SCSI adapter adds its own values on top. Any failing registry call throws,
 * which stops the test at the first bad write.
 */
#include "hostagents/platform/testing/pci_device_tree.h"

#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"

#include <cstdio>
#include <stdexcept>

namespace platform::testing {

namespace {

constexpr const char* kSystemClass = "{4d36e97d-e325-11ce-bfc1-08002be10318}";
constexpr const char* kScsiAdapterClass = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kNetworkClass = "{4d36e972-e325-11ce-bfc1-08002be10318}";

std::wstring keyOf(const PciDeviceNode& node)
{
    return fromUtf8(std::string(kPciEnumKey) + "\\" + node.deviceKey + "\\" + node.instance);
}

// The label goes into the exception text: for a value write it is the value's name, for a key an
// operation such as "createKey".
void check(uint32_t code, const char* what)
{
    if (code != 0)
        throw std::runtime_error(std::string("pci device tree: ") + what + " failed with " + std::to_string(code));
}

void setText(const std::wstring& key, const char* name, const std::string& text)
{
    check(registry().setValue(RegistryRoot::LocalMachine, key, fromUtf8(name), REG_SZ, registryString(fromUtf8(text))),
          name);
}

void writeNode(const PciDeviceNode& node, const char* classGuid, const char* service)
{
    const std::wstring key = keyOf(node);
    // The key comes before its values, because setValue may refuse a missing key, as
    // MemoryRegistry does.
    check(registry().createKey(RegistryRoot::LocalMachine, key), "createKey");
    // With no location given, bus 0, device 7, function 1 becomes "PCI bus 0, device 7, function
    // 1".
    std::string location = node.location;
    if (location.empty())
        location = "PCI bus " + std::to_string(node.bus) + ", device " + std::to_string(node.device) + ", function " +
                   std::to_string(node.function);
    setText(key, "LocationInformation", location);
    setText(key, "ClassGUID", classGuid);
    setText(key, "Service", service);
    if (!node.parentIdPrefix.empty())
        setText(key, "ParentIdPrefix", node.parentIdPrefix);
}

} // namespace

// The %1 to %3 markers stay in the text as they are; the numbers follow in the tail, so bus 0,
// device 7, function 1 ends in ";(0,7,1)".
std::string indirectPciLocation(uint32_t bus, uint32_t device, uint32_t function)
{
    return "@System32\\drivers\\pci.sys,#65536;PCI bus %1, device %2, function %3;(" + std::to_string(bus) + "," +
           std::to_string(device) + "," + std::to_string(function) + ")";
}

void writePciBridge(const PciDeviceNode& node) { writeNode(node, kSystemClass, "pci"); }

void writeScsiAdapter(const PciDeviceNode& node, uint32_t uiNumber, bool present)
{
    writeNode(node, kScsiAdapterClass, "vioscsi");
    const std::wstring key = keyOf(node);
    check(registry().setValue(RegistryRoot::LocalMachine, key, L"UINumber", REG_DWORD, registryDword(uiNumber)),
          "UINumber");
    // With present false nothing is removed: a "Control" key from an earlier call for the same
    // node stays.
    if (present)
        check(registry().createKey(RegistryRoot::LocalMachine, key + L"\\Control"), "createKey Control");
}

void writeOtherPciDevice(const PciDeviceNode& node) { writeNode(node, kNetworkClass, "netkvm"); }

void writeSlotPersistentInfo(const PciDeviceNode& bridge, uint32_t device, uint32_t function,
                             const std::vector<uint8_t>& bytes)
{
    const std::wstring key = keyOf(bridge) + L"\\Device Parameters\\SlotPersistentInfo";
    check(registry().createKey(RegistryRoot::LocalMachine, key), "createKey SlotPersistentInfo");
    // Large enough for two ten-digit numbers: 29 characters and the terminator. Device 3, function
    // 0 gives "DEV_03&FUN_00".
    char name[32];
    std::snprintf(name, sizeof name, "DEV_%02u&FUN_%02u", device, function);
    check(registry().setValue(RegistryRoot::LocalMachine, key, fromUtf8(name), REG_BINARY, bytes), name);
}

} // namespace platform::testing
