// The host's iSCSI initiators and Fibre Channel ports, as the SAN-ports reply lists them: first through the
// libraries that Windows offers (iscsidsc.dll, HbaApi.dll), then through VDS when the agent uses it.
#include "hostagents/platform/hba_library.h"
#include "hostagents/platform/iscsi_initiator.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/vds_san.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr int kSanAdaptersHostPlatformNotSupported = 697;
constexpr int kSanAdaptersIscsiInitiatorNotInstalled = 728;

// The library's port state as the reply keeps it: 2 online, 0 for state 1, 1 for every other state.
int32_t mappedPortState(uint32_t state)
{
    if (state == platform::HBA_PORTSTATE_ONLINE)
        return 2;
    return state == platform::HBA_PORTSTATE_UNKNOWN ? 0 : 1;
}

} // namespace

// The array reference makes the compiler refuse any length other than eight bytes. Each byte gives
// two digits with zeros kept: 10 00 00 00 C9 12 34 56 becomes "10000000C9123456", 16 characters
// plus the terminator.
std::string OsdepVdsManager::formatWwn(const uint8_t (&wwn)[8])
{
    char text[17];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X%02X%02X", wwn[0], wwn[1], wwn[2], wwn[3], wwn[4],
                  wwn[5], wwn[6], wwn[7]);
    return text;
}

// Asks the library first and takes any non-zero code as a reason to try VDS. Without VDS the
// library's own code gives way to kSanAdaptersHostPlatformNotSupported, unlike in queryFcHbaPorts,
// which passes its code on.
int OsdepVdsManager::queryIscsiAdapters(std::vector<IscsiAdapterInfo>& adapters)
{
    adapters.clear();
    int result = queryIscsiAdaptersLIB(adapters);
    if (result == 0)
        return 0;
    if (!isVdsInUse())
        return kSanAdaptersHostPlatformNotSupported;
    LOG_INFO("queryIscsiAdapters - queryIscsiAdaptersLIB failed. Trying VDS way\n");
    adapters.clear();
    return queryIscsiAdaptersVDS(adapters);
}

int OsdepVdsManager::queryIscsiAdaptersLIB(std::vector<IscsiAdapterInfo>& adapters)
{
    // The library is loaded on the first call and kept in the member for later ones. A failed load
    // leaves the member null, so the next call tries again.
    if (!iscsiLibrary_) {
        iscsiLibrary_ = platform::loadLibraryA("iscsidsc.dll");
        if (!iscsiLibrary_)
            return kSanAdaptersIscsiInitiatorNotInstalled;
    }
    auto getNodeName = reinterpret_cast<platform::GetIScsiInitiatorNodeNameAFn>(
        platform::getProcAddress(iscsiLibrary_, "GetIScsiInitiatorNodeNameA"));
    if (!getNodeName) {
        SystemError error;
        LOG_WARN("queryIscsiAdaptersLIB - failed to locate GetIscsiInitiatorNodeNameA in Iscsidsc.dll: %s\n", error);
        return -1;
    }
    char name[platform::ISCSI_NAME_BUFFER] = {};
    uint32_t status = getNodeName(name);
    // This status means that nothing answers at the initiator's RPC interface, so it is told apart
    // from other failures and reported as not installed.
    if (status == platform::ISCSI_RPC_S_UNKNOWN_IF) {
        LOG_WARN("queryIscsiAdaptersLIB - MS Initiator not running. May have 3rd Party iSCSI initiator\n");
        return kSanAdaptersIscsiInitiatorNotInstalled;
    }
    if (status != 0) {
        LOG_WARN("queryIscsiAdaptersLIB - GetIscsiInitiatorNodeNameA failed: %s\n",
                 iscsiErrorName(static_cast<int32_t>(status)));
        return -1;
    }
    // Ensures a terminator whatever the call wrote, before the name is read as a C string.
    name[sizeof(name) - 1] = '\0';
    LOG_INFO("queryIscsiAdaptersLIB - GetIscsiInitiatorNodeNameA returned %s\n", name);
    IscsiAdapterInfo adapter;
    adapter.initiatorName = name;
    adapters.push_back(adapter);
    return 0;
}

// The counterpart of the library query, with the same kind of outcome: one adapter holding just
// the initiator's name, or no adapter and a non-zero code.
int OsdepVdsManager::queryIscsiAdaptersVDS(std::vector<IscsiAdapterInfo>& adapters)
{
    std::shared_ptr<platform::VdsServiceIscsi> iscsi;
    platform::HRESULT hr = platform::E_FAIL;
    hr = callVdsService("queryIscsiAdaptersVDS", [&] { return platform::vdsQueryServiceIscsi(iscsi); });
    // A zero code without an object counts as a failure too and gives -1, so iscsi is not null
    // below.
    if (hr != 0 || !iscsi) {
        LOG_WARN("queryIscsiAdaptersVDS - QueryInterface VdsServiceIscsi failed: %s\n", vdsErrorName(hr));
        return hr == platform::E_NOINTERFACE ? kSanAdaptersHostPlatformNotSupported : -1;
    }
    std::wstring name;
    hr = iscsi->getInitiatorName(name);
    // An empty name with a zero code also goes on to the warning and ends as -1.
    if (hr == 0 && !name.empty()) {
        IscsiAdapterInfo adapter;
        adapter.initiatorName = platform::toUtf8(name);
        LOG_INFO("queryIscsiAdaptersVDS - Found the iscsi initator name %s\n", adapter.initiatorName);
        adapters.push_back(adapter);
        return 0;
    }
    LOG_WARN("queryIscsiAdaptersVDS - GetInitiatorName failed with error 0x%x. May have 3rd Party iSCSI Initiator\n",
             static_cast<uint32_t>(hr));
    return hr == platform::VDS_E_NOT_SUPPORTED ? kSanAdaptersIscsiInitiatorNotInstalled : -1;
}

// An empty list counts as a failure here, since the library can succeed and still report no ports.
// With VDS in use it is asked next; otherwise a failure keeps its code and an empty success
// becomes kSanAdaptersHostPlatformNotSupported.
int OsdepVdsManager::queryFcHbaPorts(std::vector<HbaPortInfo>& ports)
{
    ports.clear();
    int result = queryFcHbaPortsLIB(ports);
    if (result == 0 && !ports.empty())
        return 0;
    if (!isVdsInUse())
        return result != 0 ? result : kSanAdaptersHostPlatformNotSupported;
    LOG_INFO("queryFcHbaPorts - queryFcHbaPortsLIB failed. Trying VDS way\n");
    // Needed because the library query may stop midway: the ports of a first adapter are already
    // listed when a second one fails, and VDS could list them again.
    ports.clear();
    return queryFcHbaPortsVDS(ports);
}

int OsdepVdsManager::queryFcHbaPortsLIB(std::vector<HbaPortInfo>& ports)
{
    // The library is expected in the member already; unlike the iSCSI query, this one does not
    // load it.
    if (!hbaLibrary_) {
        LOG_WARN("queryFcHbaPortsLIB - HbaApi.dll not available\n");
        return -1;
    }
    // The order matters: entries[i] belongs to names[i], and the casts below pick entries by fixed
    // index.
    const char* const names[] = {"HBA_GetNumberOfAdapters", "HBA_GetAdapterName",       "HBA_OpenAdapter",
                                 "HBA_CloseAdapter",        "HBA_GetAdapterAttributes", "HBA_GetAdapterPortAttributes"};
    void* entries[6] = {};
    // All six are looked up before the first is used, so a library that lacks one fails before any
    // adapter is opened.
    for (size_t i = 0; i < 6; ++i) {
        entries[i] = platform::getProcAddress(hbaLibrary_, names[i]);
        if (!entries[i]) {
            SystemError error;
            LOG_WARN("queryFcHbaPortsLIB - failed to locate %s in HbaApi.dll: %s\n", names[i], error);
            return -1;
        }
    }
    auto numberOfAdapters = reinterpret_cast<platform::HbaGetNumberOfAdaptersFn>(entries[0]);
    auto adapterName = reinterpret_cast<platform::HbaGetAdapterNameFn>(entries[1]);
    auto openAdapter = reinterpret_cast<platform::HbaOpenAdapterFn>(entries[2]);
    auto closeAdapter = reinterpret_cast<platform::HbaCloseAdapterFn>(entries[3]);
    auto adapterAttributes = reinterpret_cast<platform::HbaGetAdapterAttributesFn>(entries[4]);
    auto portAttributes = reinterpret_cast<platform::HbaGetAdapterPortAttributesFn>(entries[5]);

    uint32_t adapters = numberOfAdapters();
    // A failure ends the whole query with -1 and leaves the ports found so far in the list, which
    // queryFcHbaPorts clears before it turns to VDS. Once openAdapter has succeeded, each way out
    // of the loop body must close the handle.
    for (uint32_t index = 0; index < adapters; ++index) {
        char name[256] = {};
        platform::HBA_STATUS status = adapterName(index, name);
        if (status != platform::HBA_STATUS_OK) {
            LOG_WARN("queryFcHbaPortsLIB - HBA_GetAdapterName failed %d\n", static_cast<int>(status));
            return -1;
        }
        name[sizeof(name) - 1] = '\0';
        platform::HBA_HANDLE handle = openAdapter(name);
        if (!handle) {
            LOG_WARN("queryFcHbaPortsLIB - HBA_OpenAdapter %s failed\n", name);
            return -1;
        }
        platform::HbaAdapterAttributes attributes{};
        status = adapterAttributes(handle, &attributes);
        // An adapter that does not support the attribute call is passed over without failing the
        // query; any other error ends it.
        if (status == platform::HBA_STATUS_ERROR_NOT_SUPPORTED) {
            closeAdapter(handle);
            continue;
        }
        if (status != platform::HBA_STATUS_OK) {
            closeAdapter(handle);
            LOG_WARN("queryFcHbaPortsLIB - HBA_GetAdapterAttributes %s failed %d\n", name, static_cast<int>(status));
            return -1;
        }
        std::string nodeName = formatWwn(attributes.nodeWwn.wwn);
        for (uint32_t portIndex = 0; portIndex < attributes.numberOfPorts; ++portIndex) {
            platform::HbaPortAttributes port{};
            status = portAttributes(handle, portIndex, &port);
            if (status != platform::HBA_STATUS_OK) {
                LOG_WARN("queryFcHbaPortsLIB - HBA_GetAdapterPortAttributes %s failed %d\n", name,
                         static_cast<int>(status));
                closeAdapter(handle);
                return -1;
            }
            HbaPortInfo info;
            info.nodeName = nodeName;
            info.portName = formatWwn(port.portWwn.wwn);
            info.portState = mappedPortState(port.portState);
            LOG_INFO("queryFcHbaPortsLIB - Found Hba Port with Node=%s and Port=%s status=%d\n", info.nodeName,
                     info.portName, info.portState);
            ports.push_back(info);
        }
        closeAdapter(handle);
    }
    return 0;
}

// A port that fails is skipped and the rest are still collected, whereas the library query stops
// at its first failure. One failed port is enough for -1, so a non-zero result can come with a
// partly filled list.
int OsdepVdsManager::queryFcHbaPortsVDS(std::vector<HbaPortInfo>& ports)
{
    std::shared_ptr<platform::VdsServiceHba> hba;
    platform::HRESULT hr = platform::E_FAIL;
    hr = callVdsService("queryFcHbaPortsVDS", [&] { return platform::vdsQueryServiceHba(hba); });
    if (hr != 0 || !hba) {
        LOG_WARN("queryFcHbaPortsVDS - QueryInterface VdsServiceHba failed with error 0x%x\n",
                 static_cast<uint32_t>(hr));
        return hr == platform::E_NOINTERFACE ? kSanAdaptersHostPlatformNotSupported : -1;
    }
    std::vector<std::shared_ptr<platform::VdsHbaPortObject>> objects;
    hr = hba->queryHbaPorts(objects);
    if (hr != 0) {
        LOG_WARN("queryFcHbaPortsVDS - QueryHbaPorts failed with error 0x%x\n", static_cast<uint32_t>(hr));
        return -1;
    }
    bool failed = false;
    for (const auto& object : objects) {
        std::shared_ptr<platform::VdsHbaPort> port;
        hr = object->queryHbaPort(port);
        if (hr != 0 || !port) {
            LOG_WARN("queryFcHbaPortsVDS - QueryInterface VdsHbaPort failed with error 0x%x\n",
                     static_cast<uint32_t>(hr));
            failed = true;
            continue;
        }
        platform::VdsHbaPortProp prop;
        hr = port->getProperties(prop);
        if (hr != 0) {
            LOG_WARN("queryFcHbaPortsVDS - GetProperties of HbaPort failed with error 0x%x\n",
                     static_cast<uint32_t>(hr));
            failed = true;
            continue;
        }
        HbaPortInfo info;
        info.nodeName = formatWwn(prop.nodeWwn);
        info.portName = formatWwn(prop.portWwn);
        // The VDS status goes through the library's mapping, which fits because both number
        // unknown as 1 and online as 2. The log line below shows the raw status: a status of 3 is
        // logged as 3 but stored as 1.
        info.portState = mappedPortState(prop.status);
        LOG_INFO("queryFcHbaPortsVDS - Found the Hba Port with Node=%s and Port=%s status=%d\n", info.nodeName,
                 info.portName, static_cast<int>(prop.status));
        ports.push_back(info);
    }
    return failed ? -1 : 0;
}

int OsdepVdsManager::buildIscsiAdapterXml(const IscsiAdapterInfo& adapter, std::string& text)
{
    XmlCommand element("IscsiAdapter");
    if (!adapter.initiatorName.empty())
        element.setAttribute("initiatorname", adapter.initiatorName);
    if (!adapter.portalAddress.empty())
        element.setAttribute("portalip", adapter.portalAddress);
    // Written even when no portal address is known, while the empty texts above leave out their
    // attributes.
    element.setUIntAttribute("portalport", adapter.portalPort);
    text = element.toDocument();
    return 0;
}

int OsdepVdsManager::buildHbaPortXml(const HbaPortInfo& port, std::string& text)
{
    XmlCommand element("HBAPort");
    // Pairs an attribute name with a pointer into port, so no string is copied and one loop can
    // leave out the empty texts. Of these five, the queries above fill just the node and port
    // names.
    const std::pair<const char*, const std::string*> texts[] = {
        {"nodename", &port.nodeName}, {"portname", &port.portName}, {"vendor", &port.vendor},
        {"model", &port.model},       {"firmware", &port.firmware},
    };
    for (const auto& [name, value] : texts)
        if (!value->empty())
            element.setAttribute(name, *value);
    // States 0 and 1 both become "offline": the reply does not tell an unknown port from one that
    // is down.
    element.setAttribute("status", port.portState == 2 ? "online" : "offline");
    text = element.toDocument();
    return 0;
}
