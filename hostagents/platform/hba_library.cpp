/*
 * Answers the HBA calls from the adapters that fibreChannelAdapters() lists. An open handle stands
 * for an adapter's name, not for its data: openAdapters maps one to the other under handlesMutex,
 * and both attribute calls look the adapter up again by that name, so a handle can outlive its
 * adapter and then yields HBA_STATUS_ERROR. Values are text under string keys, which the helpers
 * turn into fixed-size fields, numbers and world wide names.
 */
#include "hostagents/platform/hba_library.h"

#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/fibre_channel.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

namespace {

std::mutex handlesMutex;
std::map<HBA_HANDLE, std::string> openAdapters;
// Starts at 1 because hbaOpenAdapter returns 0 for "not opened".
HBA_HANDLE nextHandle = 1;

// Copies the name out under the lock and lists the adapters after releasing it, so a concurrent
// close cannot pull the string away and a slow listing does not hold up other handles.
std::optional<FibreChannelAdapter> adapterOfHandle(HBA_HANDLE handle)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(handlesMutex);
        auto found = openAdapters.find(handle);
        if (found == openAdapters.end())
            return std::nullopt;
        name = found->second;
    }
    for (FibreChannelAdapter& adapter : fibreChannelAdapters())
        if (adapter.name == name)
            return adapter;
    return std::nullopt; // the adapter went away while open
}

// Zeroes the whole field, so size must be the target's true size and at least 1. Longer text is
// cut to leave a terminating zero: 70 characters into a 64-byte serialNumber keep the first 63.
void copyText(char* target, size_t size, const std::string& text)
{
    std::memset(target, 0, size);
    std::memcpy(target, text.data(), std::min(text.size(), size - 1));
}

// A missing or empty key succeeds with eight zero bytes; only text that does not parse fails, and
// wwn is then left as it was.
bool readWwn(const FibreChannelAdapter& adapter, const std::string& key, HbaWwn& wwn)
{
    std::array<uint8_t, 8> bytes{};
    std::string text = adapter.value(key);
    if (!text.empty() && !parseWorldWideName(text, bytes))
        return false;
    std::memcpy(wwn.wwn, bytes.data(), 8);
    return true;
}

bool readHbaNumber(const FibreChannelAdapter& adapter, const std::string& key, uint32_t& value)
{
    std::string text = adapter.value(key);
    uint64_t number = 0;
    // An absent key leaves the caller's value standing, so each caller sets its default before the
    // call.
    if (text.empty())
        return true;
    if (!readDecimal(text, UINT32_MAX, number))
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

// The number of ports: NumberOfPorts, else the PortiWWN keys from 0 on.
bool portCount(const FibreChannelAdapter& adapter, uint32_t& count)
{
    count = 0;
    // A NumberOfPorts that is present but unreadable fails here rather than falling back to
    // counting keys.
    if (!adapter.value("NumberOfPorts").empty())
        return readHbaNumber(adapter, "NumberOfPorts", count);
    // The first gap ends the count: Port0WWN, Port1WWN and Port3WWN give 2. The bound of 256 ends
    // the loop in any case.
    while (count < 256 && !adapter.value("Port" + std::to_string(count) + "WWN").empty())
        ++count;
    return true;
}

} // namespace

uint32_t hbaGetNumberOfAdapters() { return static_cast<uint32_t>(fibreChannelAdapters().size()); }

HBA_STATUS hbaGetAdapterName(uint32_t index, char* name)
{
    std::vector<FibreChannelAdapter> adapters = fibreChannelAdapters();
    if (!name)
        return HBA_STATUS_ERROR;
    if (index >= adapters.size())
        return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    // The caller's buffer must hold 256 bytes, since copyText writes them all however short the
    // name is.
    copyText(name, 256, adapters[index].name);
    return HBA_STATUS_OK;
}

HBA_HANDLE hbaOpenAdapter(const char* name)
{
    if (!name)
        return 0;
    for (const FibreChannelAdapter& adapter : fibreChannelAdapters()) {
        if (adapter.name != name)
            continue;
        std::lock_guard<std::mutex> lock(handlesMutex);
        // Opening one adapter twice gives two handles, each closed on its own.
        HBA_HANDLE handle = nextHandle++;
        openAdapters[handle] = adapter.name;
        return handle;
    }
    return 0;
}

void hbaCloseAdapter(HBA_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(handlesMutex);
    // An unknown or already closed handle erases nothing.
    openAdapters.erase(handle);
}

HBA_STATUS hbaGetAdapterAttributes(HBA_HANDLE handle, HbaAdapterAttributes* attributes)
{
    std::optional<FibreChannelAdapter> adapter = adapterOfHandle(handle);
    if (!adapter || !attributes)
        return HBA_STATUS_ERROR;
    uint32_t status = HBA_STATUS_OK;
    if (!readHbaNumber(*adapter, "AttributesStatus", status))
        return HBA_STATUS_ERROR;
    // The adapter's data can dictate the answer: an AttributesStatus of 2 returns
    // HBA_STATUS_ERROR_NOT_SUPPORTED with the caller's record untouched.
    if (status != HBA_STATUS_OK)
        return status;
    std::memset(attributes, 0, sizeof(*attributes));
    copyText(attributes->manufacturer, sizeof(attributes->manufacturer), adapter->value("Manufacturer"));
    copyText(attributes->serialNumber, sizeof(attributes->serialNumber), adapter->value("SerialNumber"));
    copyText(attributes->model, sizeof(attributes->model), adapter->value("Model"));
    copyText(attributes->modelDescription, sizeof(attributes->modelDescription), adapter->value("ModelDescription"));
    copyText(attributes->driverVersion, sizeof(attributes->driverVersion), adapter->value("DriverVersion"));
    copyText(attributes->firmwareVersion, sizeof(attributes->firmwareVersion), adapter->value("FirmwareVersion"));
    copyText(attributes->driverName, sizeof(attributes->driverName), adapter->value("DriverName"));
    // A file that does not say what the adapter is answers as a broken adapter would, never with made-up values.
    if (!readWwn(*adapter, "NodeWWN", attributes->nodeWwn) || !portCount(*adapter, attributes->numberOfPorts))
        return HBA_STATUS_ERROR;
    return HBA_STATUS_OK;
}

HBA_STATUS hbaGetAdapterPortAttributes(HBA_HANDLE handle, uint32_t portIndex, HbaPortAttributes* attributes)
{
    std::optional<FibreChannelAdapter> adapter = adapterOfHandle(handle);
    if (!adapter || !attributes)
        return HBA_STATUS_ERROR;
    uint32_t ports = 0;
    if (!portCount(*adapter, ports))
        return HBA_STATUS_ERROR;
    if (portIndex >= ports)
        return HBA_STATUS_ERROR_ILLEGAL_INDEX;
    std::memset(attributes, 0, sizeof(*attributes));
    std::string port = "Port" + std::to_string(portIndex);
    // Set after the memset and before the read, because a port without a State key keeps this
    // value; it would otherwise report 0, which is none of the port states.
    attributes->portState = HBA_PORTSTATE_UNKNOWN;
    if (!readWwn(*adapter, "NodeWWN", attributes->nodeWwn) || !readWwn(*adapter, port + "WWN", attributes->portWwn) ||
        !readHbaNumber(*adapter, port + "State", attributes->portState))
        return HBA_STATUS_ERROR;
    return HBA_STATUS_OK;
}

} // namespace platform
