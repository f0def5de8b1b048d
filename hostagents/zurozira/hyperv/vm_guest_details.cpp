// Looking a machine up and reading its details: settings, what the guest reports through key-value exchange, and
// its network adapters with the guest's addresses on them.
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <map>

namespace names = HyperVWmiNames;

namespace {

// Null stands for a failed query and for an empty result alike. The object must not be null, since
// its path is read without a check.
std::shared_ptr<WmiInstance> firstAssociator(WmiRequestor& wmi, const std::shared_ptr<WmiInstance>& object,
                                             const std::string& resultClass)
{
    auto found = wmi.associatorsOf(object->getRelPath(), resultClass);
    return found ? found->next(-1) : nullptr;
}

// A decimal number at the start of the text; false without one.
bool leadingNumber(const std::string& text, int64_t& value)
{
    // Stopping at 18 digits keeps the number within int64_t, so std::stoll cannot overflow; a
    // longer number is cut, not refused. "10.0.19045" gives 10, while "v10" gives false and leaves
    // value untouched.
    size_t digits = 0;
    while (digits < text.size() && digits < 18 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0)
        return false;
    value = std::stoll(text.substr(0, digits));
    return true;
}

// Overwrites what the active settings can answer and leaves the rest alone, so the defaults set by
// getVirtualMachine survive when the settings, the processor entry or the memory entry cannot be
// read.
void readSettings(HypervManagementService& service, const std::shared_ptr<WmiInstance>& computerSystem,
                  VirtualMachine& machine)
{
    auto settings = service.getActiveSettingData(computerSystem);
    if (!settings)
        return;
    const std::string subType = settings->getStringProperty(names::kVirtualSystemSubType);
    int64_t generation = 0;
    // No subtype at all is taken as generation 1. Otherwise the number after the last colon
    // counts: "Microsoft:Hyper-V:SubType:2" gives 2. A subtype without such a number leaves the
    // generation as it was.
    if (subType.empty())
        machine.generation = 1;
    else if (subType.find(':') != std::string::npos &&
             leadingNumber(subType.substr(subType.rfind(':') + 1), generation))
        machine.generation = generation;
    machine.secureBootEnabled = settings->getBoolProperty(names::kSecureBootEnabled);

    std::vector<std::shared_ptr<WmiInstance>> processors;
    service.getResourceSettings(computerSystem, settings, names::kProcessorSettingData, "All", processors);
    // The first entry speaks for the machine, here and for the memory below. Both lists may come
    // back empty, and indexing an empty vector would be undefined.
    if (!processors.empty()) {
        machine.processorCount = processors[0]->getUInt64Property(names::kVirtualQuantity);
        machine.limitProcessorFeatures = processors[0]->getBoolProperty(names::kLimitProcessorFeatures);
    }
    std::vector<std::shared_ptr<WmiInstance>> memory;
    service.getResourceSettings(computerSystem, settings, names::kMemorySettingData, "All", memory);
    if (!memory.empty()) {
        machine.memorySize = memory[0]->getUInt64Property(names::kVirtualQuantity);
        machine.dynamicMemoryEnabled = memory[0]->getBoolProperty(names::kDynamicMemoryEnabled);
        machine.targetMemoryBuffer = memory[0]->getUInt32Property(names::kTargetMemoryBuffer);
        machine.memoryReservation = memory[0]->getUInt64Property(names::kReservation);
        machine.memoryLimit = memory[0]->getUInt64Property(names::kLimit);
    }
}

// The text of the element's first child element, or nothing.
bool valueOf(const XmlCommand& property, std::string& value)
{
    // On false the value stays as it was, so in readGuestItems a property without content leaves
    // its name or data empty and the item is dropped.
    if (!property.firstChild)
        return false;
    value = property.firstChild->text;
    return true;
}

// The guest's key-value items: name to data, the first item of a name kept.
std::map<std::string, std::string> readGuestItems(WmiRequestor& wmi, const std::shared_ptr<WmiInstance>& computerSystem)
{
    std::map<std::string, std::string> items;
    auto components = wmi.associatorsOf(computerSystem->getRelPath(), names::kSystemDevice, "", "",
                                        names::kKvpExchangeComponent, "", "");
    if (!components)
        return items;
    auto component = components->next(-1);
    if (!component) {
        LOG_TRACE("There is no Msvm_KvpExchangeComponent found\n");
        return items;
    }
    std::vector<std::string> texts = component->getStringArrayProperty(names::kGuestIntrinsicExchangeItems);
    if (texts.empty()) {
        LOG_TRACE("There is no GuestIntrinsicExchangeItems found\n");
        return items;
    }
    for (const std::string& text : texts) {
        XmlCommand item("");
        item.parse(text);
        std::string name, data;
        // An item's key and its data sit in two sibling properties, told apart by their NAME
        // attribute. They may come in either order, so the pair is judged only after all children
        // have been read.
        for (XmlCommand* child = item.firstChild; child; child = child->nextSibling) {
            const std::string which = child->getAttribute("NAME");
            if (boost::iequals(which, "Name"))
                valueOf(*child, name);
            else if (boost::iequals(which, "Data"))
                valueOf(*child, data);
        }
        // Items without a name or without data are skipped, so a key found in the map always has
        // text. emplace does not replace an existing key, which is what keeps the first of two
        // equal names.
        if (!name.empty() && !data.empty())
            items.emplace(name, data);
    }
    return items;
}

// Fills the DNS name, the system name and, for older guests, the addresses. Fields the guest does
// not report keep their value. Addresses are appended here without a check for duplicates.
void readGuestItems(WmiRequestor& wmi, const std::shared_ptr<WmiInstance>& computerSystem, VirtualMachine& machine)
{
    std::map<std::string, std::string> items = readGuestItems(wmi, computerSystem);
    if (auto it = items.find(names::kFullyQualifiedDomainName); it != items.end())
        machine.dnsName = it->second;
    if (auto it = items.find(names::kOsName); it != items.end())
        machine.osName = it->second;
    // Newer guests report their addresses on the adapters, where they come from below.
    int64_t major = 0;
    // A version of "10.0" ends the method here, while "6.3" gives 6 and goes on to the address
    // list. A missing or unreadable version goes on as well.
    if (auto it = items.find(names::kOsMajorVersion);
        it != items.end() && leadingNumber(it->second, major) && major >= 10)
        return;
    auto addresses = items.find(names::kNetworkAddressIpv4);
    if (addresses == items.end())
        return;
    size_t start = 0;
    for (;;) {
        const size_t end = addresses->second.find(';', start);
        std::string address = addresses->second.substr(start, end == std::string::npos ? end : end - start);
        if (!address.empty())
            machine.ipAddresses.push_back(address);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

// The error code overload reports bad text instead of throwing. IPv6 addresses and empty text give
// false.
bool isIpv4Address(const std::string& text)
{
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(text, error);
    return !error;
}

// Reads the adapters of one port class for one settings object. An adapter is added before its
// guest configuration is looked up, so one the guest says nothing about is still listed. The
// addresses found go to the machine, not to the adapter.
void readAdapters(WmiRequestor& wmi, const std::shared_ptr<WmiInstance>& settings, const std::string& portClass,
                  bool synthetic, VirtualMachine& machine)
{
    auto ports = wmi.associatorsOf(settings->getRelPath(), portClass);
    if (!ports)
        return;
    while (auto port = ports->next(-1)) {
        VmNetworkInterface adapter;
        adapter.name = port->getStringProperty(names::kElementName);
        adapter.friendlyName = port->getStringProperty(names::kCaption);
        adapter.macAddress = port->getStringProperty(names::kAddress);
        // The switch name is looked up for synthetic adapters alone; altSwitchName of a legacy
        // adapter is not set here.
        if (synthetic)
            if (auto allocation = firstAssociator(wmi, port, names::kEthernetPortAllocationSettingData))
                adapter.altSwitchName = allocation->getStringProperty(names::kLastKnownSwitchName);
        // The list takes a copy, so the adapter has to be complete by now; later changes to it
        // would be lost.
        machine.netInterfaces.push_back(adapter);
        auto guest = firstAssociator(wmi, port, names::kGuestNetworkAdapterConfiguration);
        if (!guest)
            continue;
        for (const std::string& address : guest->getStringArrayProperty(names::kIpAddresses)) {
            if (synthetic)
                LOG_TRACE("Found IP Address %s", address);
            else
                LOG_TRACE("Found Legacy IP Address %s", address);
            // IPv6 addresses are logged above but not kept. The search covers the addresses from
            // readGuestItems and from the adapters before this one, so an address reported twice
            // is stored once.
            if (isIpv4Address(address) &&
                std::find(machine.ipAddresses.begin(), machine.ipAddresses.end(), address) == machine.ipAddresses.end())
                machine.ipAddresses.push_back(address);
        }
    }
}

// Walks the machine's settings objects and reads the adapters of the active ones. It relies on
// machine.generation, so readSettings must have run before.
void readAdapters(WmiRequestor& wmi, const std::shared_ptr<WmiInstance>& computerSystem, VirtualMachine& machine)
{
    auto allSettings = wmi.associatorsOf(computerSystem->getRelPath(), names::kVirtualSystemSettingData);
    if (!allSettings)
        return;
    while (auto settings = allSettings->next(-1)) {
        // The machine's current settings, not those of its checkpoints.
        if (!boost::istarts_with(settings->getStringProperty(names::kDescription), "Active "))
            continue;
        readAdapters(wmi, settings, names::kSyntheticEthernetPortSettingData, true, machine);
        // Generation 2 machines have no legacy adapters.
        if (machine.generation == 1)
            readAdapters(wmi, settings, names::kEmulatedEthernetPortSettingData, false, machine);
    }
}

} // namespace

// Returns null when the machine does not exist and also when it could not be looked up. The name
// and the uuid are taken from the system that was found, not from the arguments.
std::shared_ptr<VirtualMachine> HypervManagementService::getVirtualMachine(const std::string& name,
                                                                           const std::string& uuid)
{
    auto computerSystem = findComputerSystem(name, uuid);
    if (!computerSystem) {
        LOG_INFO("VM: %s not found\n", name);
        return nullptr;
    }
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = computerSystem->getStringProperty(names::kElementName);
    machine->uuid = computerSystem->getStringProperty(names::kName);
    // These defaults, and the generation below, must be in place before the details are read; set
    // afterwards, they would overwrite the real values.
    machine->processorCount = 1;
    machine->memorySize = 1024;
    machine->enabledState = computerSystem->getUInt16Property(names::kEnabledState);
    machine->generation = 1;
    getGuestIpAddresses(*this, computerSystem, machine);
    return machine;
}

// Loads all details of a machine once, not just its addresses. The order counts: the settings give
// the generation that readAdapters needs, and the guest's items come before the adapters, whose
// addresses are checked against those already stored.
void getGuestIpAddresses(HypervManagementService& service, const std::shared_ptr<WmiInstance>& computerSystem,
                         const std::shared_ptr<VirtualMachine>& machine)
{
    if (!computerSystem || !machine || machine->detailsLoaded)
        return;
    readSettings(service, computerSystem, *machine);
    // Adapters and addresses are appended, so a second run on the same object would double them;
    // the flag prevents that. It is set even if the settings could not be read, so fresh details
    // need a new VirtualMachine object.
    machine->detailsLoaded = true;
    readGuestItems(service.wmi(), computerSystem, *machine);
    readAdapters(service.wmi(), computerSystem, *machine);
}
