// A machine's network adapters: a synthetic adapter per interface of a machine's record, connected to a virtual
// switch of the host by the switch's name.
#include "hostagents/platform/com.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/resource_settings.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/case_conv.hpp>

namespace names = HyperVWmiNames;

namespace {

// Adapters and their connections are made in the newer namespace whatever the service's own.
constexpr const char* kAdapterNamespace = "root\\virtualization\\v2";

// A requestor of the adapter code's own on the newer namespace; empty (with the warning) when it cannot connect.
std::unique_ptr<WmiRequestor> adapterRequestor(const char* operation, int64_t waitLimitMs)
{
    auto own = std::make_unique<WmiRequestor>(kAdapterNamespace, "", "");
    own->setJobWaitLimitMs(waitLimitMs);
    if (own->connect())
        return own;
    LOG_WARN("%s: Failed to connect wmiRequestor\n", operation);
    return nullptr;
}

// A new identifier in the registry form: 38 characters, upper-case digits in braces.
std::string newAdapterIdentifier()
{
    GUID guid{};
    if (platform::coCreateGuid(guid) != 0)
        return {};
    return boost::to_upper_copy(platform::guidText(guid));
}

} // namespace

std::shared_ptr<WmiInstance> findVirtualSwitch(WmiRequestor& requestor, const std::string& name)
{
    std::string query = std::string("SELECT * FROM ") + names::kVirtualEthernetSwitch;
    if (!name.empty())
        query += " WHERE ElementName = '" + wqlLiteral(name) + "'";
    return requestor.queryFirstInstance(query);
}

std::shared_ptr<WmiInstance>
HypervManagementService::addNetworkAdapter(const std::shared_ptr<WmiInstance>& managementService,
                                           const std::shared_ptr<WmiInstance>& computerSystem,
                                           VmNetworkInterface networkInterface)
{
    LOG_INFO("addNetworkAdapter: Adding Network Adapter to VM\n");
    auto own = adapterRequestor("addNetworkAdapter", jobWaitLimitMs_);
    if (!own)
        return nullptr;
    auto defaults = getDefaultSyntheticPortSettings(useV2Namespace ? names::kV2SyntheticEthernetPort
                                                                   : names::kV1SyntheticEthernetPort);
    if (!defaults) {
        LOG_WARN("Couldn't find SESD for Microsoft Synthetic Ethernet Port\n");
        return nullptr;
    }
    auto port = own->getInstance(defaults->getRelPath(), 0);
    const std::string identifier = newAdapterIdentifier();
    if (!port || identifier.empty())
        return nullptr;
    platform::Variant identifiers;
    makeStringArrayVariant(identifier, identifiers);
    // No static address: Hyper-V gives the adapter one of its own, so a restored machine never shares the
    // original's address.
    if (port->putString(names::kElementName, networkInterface.friendlyName) != 0 ||
        port->put(names::kVirtualSystemIdentifiers, identifiers) != 0 ||
        port->putBool(names::kStaticMacAddress, false) != 0)
        return nullptr;
    return addSystemResource(managementService, computerSystem, port);
}

std::shared_ptr<WmiInstance>
HypervManagementService::addVirtualSwitch(const std::shared_ptr<WmiInstance>& managementService,
                                          const std::shared_ptr<WmiInstance>& computerSystem,
                                          const std::string& adapterPath, const std::string& switchName)
{
    LOG_INFO("addVirtualSwitch: Adding virtual switch '%s' to Network Adapter\n", switchName);
    auto own = adapterRequestor("addVirtualSwitch", jobWaitLimitMs_);
    if (!own)
        return nullptr;
    auto virtualSwitch = findVirtualSwitch(*own, switchName);
    auto defaults = virtualSwitch ? getDefaultPortAllocationSettings(*own, names::kV2EthernetConnection) : nullptr;
    auto connection = defaults ? own->getInstance(defaults->getRelPath(), 0) : nullptr;
    if (!connection) {
        LOG_INFO("addVirtualSwitch: Failed to virtual switch to Network Adapter\n");
        return nullptr;
    }
    platform::Variant host;
    makeStringArrayVariant(virtualSwitch->getStringProperty(names::kPath), host);
    if (connection->putString(names::kParent, adapterPath) != 0 || connection->put(names::kHostResource, host) != 0)
        return nullptr;
    return addSystemResource(managementService, computerSystem, connection);
}
