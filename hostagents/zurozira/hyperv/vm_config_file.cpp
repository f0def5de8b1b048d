// Reading a machine's configuration file into its record.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/config_number.h"
#include "hostagents/zurozira/hyperv/file_text.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <utility>
#include <vector>

namespace {

// The comparison is exact, case included; a manifest device under any other name is not taken for
// a network adapter.
bool isAdapterName(const std::string& name)
{
    return name == "Synthetic Ethernet Port" || name == "Emulated Ethernet Port" ||
           name == "Microsoft Synthetic Ethernet Port" || name == "Microsoft Emulated Ethernet Port";
}

void readProperties(const XmlCommand& properties, VirtualMachine& machine)
{
    for (const XmlCommand* item = properties.firstChild; item; item = item->nextSibling) {
        // A name already in the record wins over the one in the file. The subtype only ever raises
        // the generation to 2; the value 1 must have been set before, as getVMObjectFromVMConfig
        // does.
        if (item->name == "name" && machine.name.empty())
            machine.name = item->text;
        else if (item->name == "subtype" && configNumber(item->text) == 1)
            machine.generation = 2;
    }
}

void readSettings(const XmlCommand& settings, VirtualMachine& machine)
{
    for (const XmlCommand* group = settings.firstChild; group; group = group->nextSibling) {
        if (group->name == "memory") {
            for (const XmlCommand* bank = group->firstChild; bank; bank = bank->nextSibling) {
                // Other children of the memory group are skipped. If there are several banks, each
                // overwrites the values of the one before, so the last one counts.
                if (bank->name != "bank")
                    continue;
                for (const XmlCommand* item = bank->firstChild; item; item = item->nextSibling) {
                    // An element that is absent leaves its field untouched. The buffer is held in
                    // 32 bits, which is why its number is read with UINT32_MAX and then cast.
                    if (item->name == "size")
                        machine.memorySize = configNumber(item->text);
                    else if (item->name == "limit")
                        machine.memoryLimit = configNumber(item->text);
                    else if (item->name == "reservation")
                        machine.memoryReservation = configNumber(item->text);
                    else if (item->name == "target_memory_buffer")
                        machine.targetMemoryBuffer = static_cast<uint32_t>(configNumber(item->text, UINT32_MAX));
                    else if (item->name == "dynamic_memory_enabled")
                        machine.dynamicMemoryEnabled = boost::iequals(item->text, "True");
                }
            }
        } else if (group->name == "processors") {
            for (const XmlCommand* item = group->firstChild; item; item = item->nextSibling)
                if (item->name == "count")
                    machine.processorCount = configNumber(item->text);
        }
    }
}

// The manifest's network adapters as (name, instance). A device's instance counts only when it comes before its
// name; each device starts with nothing kept, so no device lends its instance to the next one.
void readManifest(const XmlCommand& manifest, std::vector<std::pair<std::string, std::string>>& adapters)
{
    // Only elements whose name starts with "vdev" are devices; the manifest's other children are
    // passed over.
    for (const XmlCommand* device = manifest.firstChild; device; device = device->nextSibling) {
        if (!boost::starts_with(device->name, "vdev"))
            continue;
        std::string name, instance;
        for (const XmlCommand* item = device->firstChild; item; item = item->nextSibling) {
            if (item->name == "name")
                name = item->text;
            else if (item->name == "instance")
                instance = item->text;
            // Tested after each child, so the pair is stored as soon as the name is known, with
            // whatever instance has been read by then.
            if (isAdapterName(name)) {
                adapters.emplace_back(name, instance);
                // Without the clearing, the name would still match at the device's next child and
                // the same adapter would be added again.
                name.clear();
                instance.clear();
            }
        }
    }
}

// The adapter's details from its element; an element that is missing leaves its field as it was.
void readAdapter(const XmlCommand& element, VmNetworkInterface& adapter)
{
    for (const XmlCommand* item = element.firstChild; item; item = item->nextSibling) {
        if (item->name == "FriendlyName")
            adapter.friendlyName = item->text;
        else if (item->name == "MacAddress")
            adapter.macAddress = item->text;
        else if (item->name == "PortName")
            adapter.portName = item->text;
        else if (item->name == "SwitchName")
            adapter.switchName = item->text;
        else if (item->name == "Connection")
            for (const XmlCommand* link = item->firstChild; link; link = link->nextSibling) {
                // The alternative names sit one level deeper, inside the connection, and go to
                // fields of their own, so they never replace SwitchName or PortName.
                if (link->name == "AltSwitchName")
                    adapter.altSwitchName = link->text;
                else if (link->name == "AltPortName")
                    adapter.altPortName = link->text;
            }
    }
}

} // namespace

// Works in two passes over the root's children: the first reads the settings and collects the
// adapters from the manifest, the second finds each adapter's own element by its instance.
// Properties and settings go straight into the record; a null record is answered with 1, like a
// file that cannot be opened.
int HypervManagementService::getVMObjectFromVMConfig(const std::string& configPath,
                                                     const std::shared_ptr<VirtualMachine>& machine)
{
    std::string text;
    if (!machine || !readWholeFile(configPath, text)) {
        LOG_INFO("HypervManagementService::getVMObjectFromVMConfig: Couldn't open VM config file: %s\n", configPath);
        return 1;
    }
    if (text.empty()) {
        LOG_INFO("Invalid  xml string: %s\n", text);
        return 1;
    }
    XmlCommand root;
    root.parse(text);
    // Text that is no XML describes no machine: reading it as an empty one would define a machine of nothing.
    if (root.name.empty()) {
        LOG_INFO("HypervManagementService::getVMObjectFromVMConfig: %s is not an XML document\n", configPath);
        return 1;
    }
    // Set before the properties are read, because those only change it to 2; a record that is used
    // again would otherwise keep its earlier generation.
    machine->generation = 1;
    // The manifest may stand after the adapters' own elements, so the adapters are gathered here
    // and looked up only when the whole root has been read.
    std::vector<std::pair<std::string, std::string>> adapters;
    for (const XmlCommand* child = root.firstChild; child; child = child->nextSibling) {
        if (child->name == "properties")
            readProperties(*child, *machine);
        else if (child->name == "settings")
            readSettings(*child, *machine);
        else if (child->name == "manifest")
            readManifest(*child, adapters);
    }
    // Taken before the loop, as the list grows inside it. Adapters are matched to the record by
    // position: with one in the record and three in the file, the first is updated and the other
    // two are appended.
    const size_t existing = machine->netInterfaces.size();
    for (size_t i = 0; i < adapters.size(); ++i) {
        // Element names are compared exactly, so the instance is put into the form they have: an
        // instance AB-12 is looked up as _ab-12_.
        const std::string key = boost::to_lower_copy("_" + adapters[i].second + "_");
        for (const XmlCommand* child = root.firstChild; child; child = child->nextSibling) {
            // An adapter without an element of its own adds nothing to the record, and this is not
            // an error.
            if (child->name != key)
                continue;
            if (i < existing) {
                // A reference, so the record's entry is updated in place and keeps the values for
                // which the file has no element.
                VmNetworkInterface& adapter = machine->netInterfaces[i];
                adapter.name = adapters[i].first;
                adapter.instance = adapters[i].second;
                readAdapter(*child, adapter);
            } else {
                VmNetworkInterface adapter;
                adapter.name = adapters[i].first;
                adapter.instance = adapters[i].second;
                readAdapter(*child, adapter);
                // Appended only once filled, as the entry is moved from here.
                machine->netInterfaces.push_back(std::move(adapter));
            }
        }
    }
    return 0;
}
