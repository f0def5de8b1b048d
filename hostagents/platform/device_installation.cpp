/*
 * Answers the device calls from a text file of nodes, merged with the disks and volumes that
 * simstore has at the moment. A listing brings the file up to date and hands out a number for each
 * node it returns; removal, status and id calls turn that number back into an instance id, so they
 * know just the numbers that a listing in this process gave out. One mutex guards the file's
 * read-change-write and both handle maps within the process.
 */
#include "hostagents/platform/device_installation.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <vector>

namespace platform {

// A snapshot made by one listing: later removals do not change it, so indexes stay valid while a
// caller walks it. The caller owns it and frees it with setupDiDestroyDeviceInfoList.
struct DeviceInfoSet {
    std::wstring classGuid;
    std::vector<DEVINST> nodes;
};

namespace {

constexpr uint32_t ERROR_NO_MORE_ITEMS_CODE = 259;

// classGuid is kept in upper case, which sameNode relies on; instanceId keeps the spelling it came
// with.
struct Node {
    std::wstring classGuid;
    std::wstring instanceId;
    bool markedPresent = false;
};

// Held by the public functions around their use of the maps and the nodes file; the helpers below
// expect it held and do not lock.
std::mutex nodesMutex;
// Device instance handles are numbers handed out once per instance id for the life of the process.
std::map<std::wstring, DEVINST> handleOfId;
// Keeps the id as first spelled, for cmGetDeviceIdW, while handleOfId is keyed by its upper-case
// form.
std::map<DEVINST, std::wstring> idOfHandle;

std::wstring upper(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

std::string nodesFile() { return platformPath("devnodes/nodes.conf"); }

// A file that cannot be read counts as an empty list. Lines starting with "#" and lines with fewer
// than two words are skipped, so they are gone after the next writeNodes.
std::vector<Node> readNodes()
{
    std::vector<Node> nodes;
    std::string content;
    if (!readWholeFile(nodesFile(), content))
        return nodes;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string guid, id, mark;
        if (line.empty() || line[0] == '#' || !(words >> guid >> id))
            continue;
        words >> mark;
        nodes.push_back(Node{upper(fromUtf8(guid)), fromUtf8(id), mark == "present"});
    }
    return nodes;
}

// Rewrites the whole list, carrying the "present" mark along so that nodes marked by hand stay
// present.
bool writeNodes(const std::vector<Node>& nodes)
{
    std::string text;
    for (const Node& node : nodes)
        text += toUtf8(node.classGuid) + " " + toUtf8(node.instanceId) + (node.markedPresent ? " present" : "") + "\n";
    return writeFileAtomically(nodesFile(), text) == 0;
}

// The nodes simstore has now, each with its class.
std::vector<Node> liveNodes()
{
    std::vector<Node> live;
    for (const SimDisk& disk : listSimDisks())
        if (disk.record.present)
            live.push_back(Node{kDiskDriveClass, simDiskInstanceId(disk.number, disk.record), false});
    for (const SimVolume& volume : listSimVolumes()) {
        size_t open = volume.guidPath.find(L'{');
        size_t close = volume.guidPath.find(L'}');
        // Takes the braces along: "\\?\Volume{1a2b}\" has them at 10 and 15, and the 6 characters
        // between and including them give "STORAGE\VOLUME\{1A2B}". A path without braces yields no
        // node.
        if (open != std::wstring::npos && close != std::wstring::npos)
            live.push_back(Node{kVolumeClass,
                                L"STORAGE\\VOLUME\\" + upper(volume.guidPath.substr(open, close - open + 1)), false});
    }
    return live;
}

bool sameNode(const Node& a, const Node& b)
{
    return a.classGuid == b.classGuid && upper(a.instanceId) == upper(b.instanceId);
}

// The list with simstore's nodes added; whether a node is present is told by `live`.
bool syncedNodes(std::vector<Node>& nodes, std::vector<Node>& live)
{
    nodes = readNodes();
    live = liveNodes();
    bool added = false;
    for (const Node& node : live)
        if (std::none_of(nodes.begin(), nodes.end(), [&](const Node& known) { return sameNode(known, node); })) {
            // Added without the mark: its presence depends on simstore, so it turns into a phantom
            // when the disk goes.
            nodes.push_back(node);
            added = true;
        }
    // A listing that finds nothing new does not write; false means that the write failed.
    return !added || writeNodes(nodes);
}

bool isPresent(const Node& node, const std::vector<Node>& live)
{
    return node.markedPresent ||
           std::any_of(live.begin(), live.end(), [&](const Node& other) { return sameNode(node, other); });
}

DEVINST handleFor(const std::wstring& instanceId)
{
    std::wstring key = upper(instanceId);
    auto found = handleOfId.find(key);
    if (found != handleOfId.end())
        return found->second;
    // Numbers start at 1, so the default devInst of 0 names no device. Entries are never erased,
    // so the size grows with each new id and no number is given twice: after two ids the next gets
    // 3.
    DEVINST handle = static_cast<DEVINST>(handleOfId.size() + 1);
    handleOfId[key] = handle;
    idOfHandle[handle] = instanceId;
    return handle;
}

// Leaves it to the caller how to report the code: the SetupDi calls set it as last error, the CM
// calls return it.
bool faulted(const char* call, uint32_t& code)
{
    if (auto fault = injectedFault(call)) {
        code = *fault;
        return true;
    }
    return false;
}

} // namespace

// The enumerator and window arguments have no effect here; the class and DIGCF_PRESENT alone
// choose the nodes.
HDEVINFO setupDiGetClassDevsW(const std::wstring& classGuid, const wchar_t*, void*, uint32_t flags)
{
    uint32_t code = 0;
    if (faulted("SetupDiGetClassDevsW", code)) {
        setLastError(code);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(nodesMutex);
    std::vector<Node> nodes, live;
    if (!syncedNodes(nodes, live)) {
        setLastError(ERROR_WRITE_FAULT);
        return nullptr;
    }
    auto* set = new DeviceInfoSet{upper(classGuid), {}};
    // Without DIGCF_PRESENT phantoms are listed too, which is how a caller finds nodes to remove.
    for (const Node& node : nodes)
        if (node.classGuid == set->classGuid && (!(flags & DIGCF_PRESENT) || isPresent(node, live)))
            set->nodes.push_back(handleFor(node.instanceId));
    return set;
}

bool setupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SpDevInfoData& data)
{
    if (!set) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Callers count up from 0 until this error, which tells the end of the set from a real
    // failure.
    if (index >= set->nodes.size()) {
        setLastError(ERROR_NO_MORE_ITEMS_CODE);
        return false;
    }
    data.classGuid = set->classGuid;
    data.devInst = set->nodes[index];
    return true;
}

// Drops the node's line but keeps its number in the maps, so a second removal through the same
// data ends in ERROR_FILE_NOT_FOUND. A node that simstore still has comes back with the next
// listing.
bool setupDiCallClassInstaller(uint32_t function, HDEVINFO set, const SpDevInfoData* data)
{
    if (!set || !data || function != DIF_REMOVE) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    uint32_t code = 0;
    if (faulted("SetupDiCallClassInstaller", code)) {
        setLastError(code);
        return false;
    }
    std::lock_guard<std::mutex> lock(nodesMutex);
    auto id = idOfHandle.find(data->devInst);
    if (id == idOfHandle.end()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<Node> nodes = readNodes();
    Node wanted{data->classGuid, id->second, false};
    auto kept = std::remove_if(nodes.begin(), nodes.end(), [&](const Node& node) { return sameNode(node, wanted); });
    // remove_if moves the nodes to keep to the front; an unchanged end means that none matched,
    // and the file is not rewritten.
    if (kept == nodes.end()) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    nodes.erase(kept, nodes.end());
    if (!writeNodes(nodes)) {
        setLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

bool setupDiDestroyDeviceInfoList(HDEVINFO set)
{
    if (!set) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete set;
    return true;
}

// The node must still have its line in the file and be present as well, so a removed node is
// unknown even while its disk exists, until a listing adds it again. The match is by id alone, as
// a handle carries no class. Either output pointer may be null.
uint32_t cmGetDevNodeStatus(uint32_t* status, uint32_t* problem, DEVINST devInst, uint32_t)
{
    uint32_t code = 0;
    if (faulted("CM_Get_DevNode_Status", code))
        return code;
    std::lock_guard<std::mutex> lock(nodesMutex);
    auto id = idOfHandle.find(devInst);
    if (id == idOfHandle.end())
        return CR_NO_SUCH_DEVINST;
    std::vector<Node> live = liveNodes();
    for (const Node& node : readNodes())
        if (upper(node.instanceId) == upper(id->second) && isPresent(node, live)) {
            if (status)
                *status = DN_STARTED;
            if (problem)
                *problem = 0;
            return CR_SUCCESS;
        }
    return CR_NO_SUCH_DEVINST;
}

// Answers from the handle map without reading the file, so the id of a phantom or of a node
// already removed can still be asked for.
uint32_t cmGetDeviceIdW(DEVINST devInst, wchar_t* buffer, uint32_t length, uint32_t)
{
    uint32_t code = 0;
    if (faulted("CM_Get_Device_IDW", code))
        return code;
    std::lock_guard<std::mutex> lock(nodesMutex);
    auto id = idOfHandle.find(devInst);
    if (id == idOfHandle.end())
        return CR_NO_SUCH_DEVINST;
    // The length counts characters with the terminator: an id of 20 characters needs 21. Nothing
    // is written when it does not fit.
    if (!buffer || id->second.size() + 1 > length)
        return CR_BUFFER_SMALL;
    std::wmemcpy(buffer, id->second.c_str(), id->second.size() + 1);
    return CR_SUCCESS;
}

} // namespace platform
