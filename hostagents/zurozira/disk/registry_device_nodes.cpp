// The PCI bridges and SCSI adapters of the registry's device tree (HKLM System\CurrentControlSet\Enum\PCI), read so
// that a PCI path can be followed hop by hop down to the SCSI adapter Windows knows.
#include "hostagents/platform/com.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPciEnumKey = "System\\CurrentControlSet\\Enum\\PCI";
constexpr const char* kScsiAdapterClass = "{4d36e97b-e325-11ce-bfc1-08002be10318}";
constexpr const char* kSystemDeviceClass = "{4d36e97d-e325-11ce-bfc1-08002be10318}";
// A limit in bytes, so 130 UTF-16 units. A longer value makes the query fail, and a device whose
// location, class or service is that long is left out.
constexpr uint32_t kMaxValueBytes = 260;
constexpr uint32_t kMaxKeyName = 260;
constexpr int kBadFormat = 11; // ERROR_BAD_FORMAT

// An open key that is closed when it goes.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey()
    {
        if (key_)
            platform::regCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    // Returns the registry's own code, 0 on success. Meant for one call per object, since the
    // destructor closes just the handle stored last.
    uint32_t open(const std::string& path)
    {
        return platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, platform::fromUtf8(path), 0,
                                       platform::KEY_READ, &key_);
    }
    platform::HKEY get() const { return key_; }

private:
    platform::HKEY key_ = nullptr;
};

int32_t hresultOf(uint32_t code) { return platform::hresultFromWin32(code); }

// The value's bytes when it fits in maxBytes; the registry call's code otherwise.
uint32_t readValue(platform::HKEY key, const char* name, uint32_t maxBytes, std::vector<uint8_t>& data)
{
    // The buffer has its full size for the query and is then cut to the size the registry reports,
    // so data.size() is the value's true length, and 0 after a failure. Callers rely on this, as
    // in the check for exactly four bytes of UINumber.
    data.assign(maxBytes, 0);
    uint32_t size = maxBytes;
    uint32_t code = platform::regQueryValueExW(key, platform::fromUtf8(name), nullptr, data.data(), &size);
    data.resize(code == 0 ? size : 0);
    return code;
}

// On failure the text is emptied, so a caller that ignores the code, as for ParentIdPrefix, sees a
// missing value as an empty one.
uint32_t readText(platform::HKEY key, const char* name, std::wstring& text)
{
    std::vector<uint8_t> data;
    uint32_t code = readValue(key, name, kMaxValueBytes, data);
    text = code == 0 ? platform::registryStringValue(data) : std::wstring();
    return code;
}

uint32_t readNarrowText(platform::HKEY key, const char* name, std::string& text)
{
    std::wstring wide;
    uint32_t code = readText(key, name, wide);
    text = platform::toUtf8(wide);
    return code;
}

uint32_t subKeyCount(platform::HKEY key, uint32_t& count)
{
    count = 0;
    return platform::regQueryInfoKeyW(key, &count, nullptr);
}

uint32_t subKeyName(platform::HKEY key, uint32_t index, std::string& name)
{
    wchar_t buffer[kMaxKeyName + 1];
    // RegEnumKeyExW takes the buffer size with room for the terminator and hands back the length
    // without it, so the name is built from exactly that many characters.
    uint32_t length = kMaxKeyName + 1;
    uint32_t code = platform::regEnumKeyExW(key, index, buffer, &length);
    name = code == 0 ? platform::toUtf8(std::wstring(buffer, length)) : std::string();
    return code;
}

bool keyExists(const std::string& path)
{
    OpenKey key;
    return key.open(path) == 0;
}

// A decimal number with an optional sign at the start of the text; false when there is none or it does not fit.
bool leadingInt(const std::string& text, int32_t& value)
{
    int parsed = 0;
    if (std::sscanf(text.c_str(), "%d", &parsed) != 1)
        return false;
    value = parsed;
    return true;
}

// An empty prefix fits every text, so callers must deal with that case themselves. A text shorter
// than the prefix does not match, and letter case counts.
bool beginsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Reads bus, device and function from either form of LocationInformation. All three start at -1,
// and one that stays so makes the result kBadFormat: "PCI bus 2, device 0" sets two numbers and
// still fails.
int OsdepVdsManager::parseRegDevNodeLocInfo(const std::wstring& wideText, int32_t& bus, int32_t& device,
                                            int32_t& function)
{
    bus = device = function = -1;
    const std::string text = platform::toUtf8(wideText);
    // The form with a resource reference ends in its arguments, as in "...;PCI bus %1, device %2,
    // function %3;(2,0,0)". The last ";(" is taken and the + 1 below steps over the semicolon,
    // which gives 2, 0 and 0.
    size_t indirect = text.rfind(";(");
    if (indirect != std::string::npos) {
        // The numbers go to locals first, so a match of just one or two leaves the outputs at -1.
        int b = -1, d = -1, f = -1;
        if (std::sscanf(text.c_str() + indirect + 1, "(%d,%d,%d)", &b, &d, &f) == 3) {
            bus = b;
            device = d;
            function = f;
        }
    } else {
        // "PCI bus 2, device 0, function 0": the number after the last space of each of the first three pieces.
        int32_t* numbers[3] = {&bus, &device, &function};
        size_t start = 0;
        for (int piece = 0; piece < 3 && start <= text.size(); ++piece) {
            size_t comma = text.find(',', start);
            std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            size_t space = part.rfind(' ');
            if (space != std::string::npos)
                leadingInt(part.substr(space + 1), *numbers[piece]);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return bus == -1 || device == -1 || function == -1 ? kBadFormat : 0;
}

// Rebuilds the node map from the two levels below Enum\PCI, device and then instance. A key that
// cannot be opened or listed is logged and passed over, and its code becomes the result, so a
// non-zero result names the last such failure and can still come with a usable map. Missing or
// unusable values drop the instance without changing the result.
int OsdepVdsManager::enumRegDevNodes()
{
    std::map<std::string, std::shared_ptr<RegDevNode>> nodes;
    int result = 0;
    // Swapping under the lock keeps the registry reads outside it and lets the finders see the old
    // map or the new one, not a mix. The early returns publish as well, so a run that fails there
    // leaves an empty map instead of outdated nodes.
    auto publish = [&] {
        std::lock_guard<std::mutex> held(regDevNodesLock_);
        regDevNodes_.swap(nodes);
    };

    OpenKey pci;
    if (uint32_t code = pci.open(kPciEnumKey)) {
        result = hresultOf(code);
        LOG_INFO("enumRegDevNodes - RegOpenKeyEx failed for HKLM\\%s, error %s\n", kPciEnumKey,
                 SystemError(static_cast<int32_t>(code)));
        publish();
        return result;
    }
    uint32_t devices = 0;
    uint32_t code = subKeyCount(pci.get(), devices);
    if (code != 0 || devices == 0) {
        result = hresultOf(code);
        LOG_INFO("enumRegDevNodes - RegQueryInfoKey failed for HKLM\\%s, error %s\n", kPciEnumKey,
                 SystemError(static_cast<int32_t>(code)));
        publish();
        return result;
    }

    for (uint32_t d = 0; d < devices; ++d) {
        std::string deviceName;
        if ((code = subKeyName(pci.get(), d, deviceName)) != 0) {
            result = hresultOf(code);
            LOG_INFO("enumRegDevNodes - RegEnumKeyEx failed for HKLM\\%s at %d, error %s\n", kPciEnumKey,
                     static_cast<int>(d), SystemError(static_cast<int32_t>(code)));
            continue;
        }
        const std::string devicePath = std::string(kPciEnumKey) + "\\" + deviceName;
        OpenKey deviceKey;
        if ((code = deviceKey.open(devicePath)) != 0) {
            result = hresultOf(code);
            LOG_INFO("enumRegDevNodes - RegOpenKeyEx failed for HKLM\\%s, error %s\n", devicePath,
                     SystemError(static_cast<int32_t>(code)));
            continue;
        }
        uint32_t instances = 0;
        code = subKeyCount(deviceKey.get(), instances);
        if (code != 0 || instances == 0) {
            // A device key without instances is passed over and leaves the result alone; a failed
            // query sets it.
            if (code != 0)
                result = hresultOf(code);
            LOG_INFO("enumRegDevNodes - RegQueryInfoKey failed for HKLM\\%s, error %s\n", devicePath,
                     SystemError(static_cast<int32_t>(code)));
            continue;
        }
        for (uint32_t i = 0; i < instances; ++i) {
            std::string instanceName;
            if ((code = subKeyName(deviceKey.get(), i, instanceName)) != 0) {
                result = hresultOf(code);
                LOG_INFO("enumRegDevNodes - RegEnumKeyEx failed to open HKLM\\%s at %d, error %s\n", devicePath,
                         static_cast<int>(i), SystemError(static_cast<int32_t>(code)));
                continue;
            }
            const std::string regPath = devicePath + "\\" + instanceName;
            OpenKey instance;
            if ((code = instance.open(regPath)) != 0) {
                result = hresultOf(code);
                LOG_INFO("enumRegDevNodes - RegOpenKeyEx failed for HKLM\\%s, error %s\n", regPath,
                         SystemError(static_cast<int32_t>(code)));
                continue;
            }
            auto node = std::make_shared<RegDevNode>();
            node->instanceName = instanceName;
            node->regPath = regPath;

            std::wstring location;
            if ((code = readText(instance.get(), "LocationInformation", location)) != 0) {
                LOG_INFO("enumRegDevNodes - RegQueryValueEx key HKLM\\%s valueName=%s failed error 0x%x\n", regPath,
                         "LocationInformation", code);
                continue;
            }
            if (parseRegDevNodeLocInfo(location, node->bus, node->device, node->function) != 0) {
                LOG_INFO("enumRegDevNodes - key=%s parseRegDevNodeLocInfo(%W) failed\n", regPath, location);
                continue;
            }
            std::string classGuid, service;
            if ((code = readNarrowText(instance.get(), "ClassGUID", classGuid)) != 0) {
                LOG_INFO("enumRegDevNodes - RegQueryValueEx key HKLM\\%s valueName=%s failed error 0x%x\n", regPath,
                         "ClassGUID", code);
                continue;
            }
            if ((code = readNarrowText(instance.get(), "Service", service)) != 0) {
                LOG_INFO("enumRegDevNodes - RegQueryValueEx key HKLM\\%s valueName=%s failed error 0x%x\n", regPath,
                         "Service", code);
                continue;
            }
            if (equalsNoCase(classGuid, kScsiAdapterClass)) {
                node->type = RegDevNode::kScsiAdapter;
                std::vector<uint8_t> number;
                // The query accepts at most four bytes and the size check turns away a shorter
                // value, so the memcpy below fills the whole UINumber.
                if ((code = readValue(instance.get(), "UINumber", 4, number)) != 0 || number.size() != 4) {
                    LOG_INFO("enumRegDevNodes - RegQueryValueEx key HKLM\\%s valueName=%s failed error 0x%x\n", regPath,
                             "UINumber", code);
                    continue;
                }
                std::memcpy(&node->UINumber, number.data(), 4);
                // Windows keeps the Control subkey just while the device is present. A stale
                // adapter stays in the map, because a finder may still arrive at it and
                // findLiveRegDevNode can then look for its present counterpart.
                if (!keyExists(regPath + "\\Control")) {
                    node->stale = true;
                    LOG_INFO("enumRegDevNodes - RegOpenKeyEx failed for HKLM\\%s,  stale SCSI controller\n", regPath);
                }
            } else if (equalsNoCase(classGuid, kSystemDeviceClass) && equalsNoCase(service, "pci")) {
                node->type = RegDevNode::kPciBridge;
            } else {
                continue;
            }
            // The code is ignored because the prefix is optional: an adapter may have none, and
            // for a bridge the slot information can take its place.
            readNarrowText(instance.get(), "ParentIdPrefix", node->parentIdPrefix);
            // A bridge hands its children either its ParentIdPrefix or a prefix from its slot information; one
            // with neither leads nowhere.
            if (node->type == RegDevNode::kPciBridge && node->parentIdPrefix.empty() &&
                !keyExists(regPath + "\\Device Parameters\\SlotPersistentInfo"))
                continue;
            LOG_INFO("enumRegDevNodes - Adding type=%d regPath=%s parentIdPrefix=%s bus=%d device=%d function=%d "
                     "UINumber=%d Stale=%s\n",
                     node->type, regPath, node->parentIdPrefix, node->bus, node->device, node->function,
                     static_cast<int>(node->UINumber), node->stale ? "True" : "False");
            // Keyed by the full path, which is unique. The finders therefore walk the nodes in
            // path order, and the first match wins.
            nodes[regPath] = node;
        }
    }
    publish();
    return result;
}

// Finds the first node of the type at this device and function whose instance name begins with the
// prefix. A stale adapter can come back too. The shared pointer keeps the node alive when a later
// enumRegDevNodes swaps the map.
std::shared_ptr<RegDevNode> OsdepVdsManager::findRegDevNodeByLocation(int32_t type, const std::string& prefix,
                                                                      uint32_t device, uint32_t function)
{
    const bool emptyPrefixFindsNoAdapter = isWindowsVersionAtLeast(0);
    std::lock_guard<std::mutex> held(regDevNodesLock_);
    for (const auto& [path, node] : regDevNodes_) {
        if (!prefix.empty() && !beginsWith(node->instanceName, prefix))
            continue;
        if (type == RegDevNode::kScsiAdapter && prefix.empty()) {
            // From Windows Vista on every adapter's instance name carries its parent's prefix: without one there
            // is nothing to tell adapters of different buses apart.
            if (emptyPrefixFindsNoAdapter)
                return nullptr;
            LOG_INFO("findRegDevNodeByLocation - ignoring empty prefix for SCSI Controller on Windows 2003\n");
        }
        // Both sides are widened to 64 bits so that no unsigned wrap can make a match: 4294967295
        // stays different from a stored -1.
        if (node->type == type && node->device == static_cast<int64_t>(device) &&
            node->function == static_cast<int64_t>(function))
            return node;
    }
    return nullptr;
}

// Follows a bridge that names its children through slot information: the value for the device and
// function gives a prefix, and the adapter's instance name must begin with it. The result is null
// when the key or value is missing, the value has fewer than eight bytes, or no adapter fits.
std::shared_ptr<RegDevNode> OsdepVdsManager::findRegDevNodeBySlotInfo(const std::string& bridgePath, uint32_t device,
                                                                      uint32_t function)
{
    std::string prefix;
    {
        // The inner block closes the key before the lock is taken, so no registry call runs under
        // the lock.
        OpenKey slots;
        if (slots.open(bridgePath + "\\Device Parameters\\SlotPersistentInfo") == 0) {
            char name[40];
            // Device 3, function 0 gives "DEV_03&FUN_00". Two ten-digit numbers make 29
            // characters, so 40 bytes are enough.
            std::snprintf(name, sizeof name, "DEV_%02u&FUN_%02u", device, function);
            std::vector<uint8_t> data;
            if (readValue(slots.get(), name, kMaxValueBytes, data) == 0 && data.size() >= 8) {
                static const char kHex[] = "0123456789ABCDEF";
                // The last eight bytes as a little-endian number, most significant digit first.
                for (size_t i = data.size(); i > data.size() - 8; --i) {
                    // High half first, then the low one: final bytes 08 07 06 05 04 03 02 01 give
                    // "0102030405060708".
                    prefix += kHex[data[i - 1] >> 4];
                    prefix += kHex[data[i - 1] & 0xF];
                }
            }
        }
    }
    // An empty prefix would fit every adapter in beginsWith, so the search ends here.
    if (prefix.empty())
        return nullptr;
    std::lock_guard<std::mutex> held(regDevNodesLock_);
    for (const auto& [path, node] : regDevNodes_)
        if (node->type == RegDevNode::kScsiAdapter && beginsWith(node->instanceName, prefix) &&
            node->device == static_cast<int64_t>(device) && node->function == static_cast<int64_t>(function))
            return node;
    return nullptr;
}

// Exchanges a stale adapter for a present one with the same UINumber, or gives null when there is
// none. A null or present node comes back as it is, without taking the lock.
std::shared_ptr<RegDevNode> OsdepVdsManager::findLiveRegDevNode(const std::shared_ptr<RegDevNode>& node)
{
    if (!node || !node->stale)
        return node;
    std::lock_guard<std::mutex> held(regDevNodesLock_);
    // Only an adapter can stand in for an adapter: bridges all carry UINumber 0.
    for (const auto& [path, candidate] : regDevNodes_)
        if (candidate->type == RegDevNode::kScsiAdapter && !candidate->stale && candidate->UINumber == node->UINumber)
            return candidate;
    return nullptr;
}
