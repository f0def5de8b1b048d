// LUN descriptors as the appliance writes them: PCI paths and Hyper-V addresses turned into the local SCSI address
// form ("<adapter>:<bus>:<target>:<lun>"), and the cached disk at such an address.
#include "hostagents/platform/com_values.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cstdio>
#include <shared_mutex>

namespace {

// Bounds the passes convertLunDesc makes over a PCI path. The loop has no pause of its own: every
// pass after the first asks for a rescan instead.
constexpr int kConversionAttempts = 50;

// Kept per thread, so a run of conversions on one thread asks for the first-pass rescan once,
// while another thread still does its own.
thread_local bool tRescanDone = false;

// Texts between single spaces, empty ones included (two spaces in a row give an empty text between them).
std::vector<std::string> splitAtSpaces(const std::string& text)
{
    // Text without a space, even empty text, gives one part, so the result is never an empty
    // vector.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        parts.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            return parts;
        start = space + 1;
    }
}

// Unlike splitAtSpaces, a run of white space of any kind counts as one separator and no token is
// empty; blank text gives no tokens.
std::vector<std::string> whiteSpaceTokens(const std::string& text)
{
    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
        size_t start = at;
        while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
        if (at > start)
            tokens.push_back(text.substr(start, at - start));
    }
    return tokens;
}

// Refuses signs, blanks and hex digits as well as empty text. The length is not limited, because
// the digits are copied on as text and not turned into a number.
bool isDecimal(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "%x.%x" (or "%x:%x:%x.%x" for the first element): the element's device and function, false when either is
// missing.
bool readHop(const std::string& element, bool first, std::pair<uint32_t, uint32_t>& hop)
{
    unsigned segment = 0, bus = 0, device = 0, function = 0;
    // The fields are hexadecimal: "0:0:1f.2" gives device 31, function 2. Segment and bus must be
    // present but are not kept.
    int read = first ? std::sscanf(element.c_str(), "%x:%x:%x.%x", &segment, &bus, &device, &function)
                     : std::sscanf(element.c_str(), "%x.%x", &device, &function);
    if (read != (first ? 4 : 2))
        return false;
    hop = {device, function};
    return true;
}

// A Hyper-V address names controller, bus, target and LUN with single spaces between them; the controller must
// not hold the separator of the local form.
bool isHyperVAddress(const std::string& text)
{
    std::vector<std::string> parts = splitAtSpaces(text);
    // Two spaces in a row make a fifth, empty part, so such an address is refused here.
    if (parts.size() != 4 || parts[0].empty() || parts[0].find(':') != std::string::npos)
        return false;
    return isDecimal(parts[1]) && isDecimal(parts[2]) && isDecimal(parts[3]);
}

} // namespace

bool OsdepVdsManager::rescanDoneOnThread() { return tRescanDone; }

void OsdepVdsManager::setRescanDoneOnThread() { tRescanDone = true; }

// Rewrites a descriptor of type 3 (PCI path) or 5 (Hyper-V address) in place to type 1, the local
// form. Other types return 0 unchanged, and on failure the descriptor keeps its old type and text.
int OsdepVdsManager::convertLunDesc(LunDescriptor& lun, bool skipRescan)
{
    if (lun.lunIdType != 3 && lun.lunIdType != 5)
        return 0;
    // The mark is set before the outcome of the rescan is known. That costs nothing within this
    // call, since later passes rescan whatever the mark says.
    if (!skipRescan) {
        if (rescanDoneOnThread())
            skipRescan = true;
        else
            setRescanDoneOnThread();
    }
    int result = -1;
    for (int attempt = 0; attempt < kConversionAttempts; ++attempt) {
        // Asked before each pass, because a pass may rescan the devices: a job told to quit waits
        // for one pass at most, not for all of them.
        if (job_hooks::currentJobQuit()) {
            LOG_WARN("convertLunDesc - Detected quit event, aborting convertLunDesc\n");
            return -1;
        }
        LOG_INFO("convertLunDesc - Searching scsi device with lunid %s, retries %d\n", lun.lunLocalId, attempt);
        // Overrides even a caller that asked to skip: the known devices did not lead to the
        // adapter, so only a new scan can change the answer.
        if (attempt > 0)
            skipRescan = false;
        if (lun.lunIdType == 3) {
            std::string localForm;
            result = convertPciToHCTL(lun.lunLocalId, skipRescan, localForm);
            if (result == 0) {
                lun.lunLocalId = localForm;
                lun.lunIdType = 1;
                return 0;
            }
            continue;
        }
        // A request's malformed address would otherwise become a local form that names no disk, or another's.
        if (!isHyperVAddress(lun.lunLocalId)) {
            LOG_WARN("convertLunDesc - invalid Hyper-V address %s\n", lun.lunLocalId);
            return -1;
        }
        // The check above leaves exactly three spaces, so "A 0 1 2" becomes "A:0:1:2".
        for (char& c : lun.lunLocalId)
            if (c == ' ')
                c = ':';
        lun.lunIdType = 1;
        return 0;
    }
    LOG_WARN("convertLunDesc - for lunid %s failed even after retries: %d\n", lun.lunLocalId, result);
    return result;
}

// "0:0:1.0|3.0 0 2 5" gives the hops (1,0) and (3,0), bus "0", target "2" and LUN "5". The output
// is assigned only at the end, so a failure leaves it untouched.
int OsdepVdsManager::parsePciLunDesc(const std::string& text, PciLunDesc& parsed)
{
    std::vector<std::string> tokens = whiteSpaceTokens(text);
    // The bus, target and LUN become parts of the local form: only decimal numbers can name a disk there.
    if (tokens.size() < 4 || !isDecimal(tokens[1]) || !isDecimal(tokens[2]) || !isDecimal(tokens[3])) {
        LOG_WARN("Invalid PCI format %s\n", text);
        return -1;
    }
    PciLunDesc result;
    const std::string& path = tokens[0];
    size_t bar = path.find('|');
    std::string rest = bar == std::string::npos ? std::string() : path.substr(bar + 1);
    std::pair<uint32_t, uint32_t> hop;
    if (!readHop(path.substr(0, bar), true, hop)) {
        LOG_WARN("parsePciLunDesc - invalid PCI lun desc %s\n", text);
        return -1;
    }
    result.hops.push_back(hop);
    // A bar at the very end leaves nothing to read and ends the loop, while two bars in a row give
    // an empty element, which readHop refuses.
    while (!rest.empty()) {
        bar = rest.find('|');
        std::string element = rest.substr(0, bar);
        rest = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
        if (!readHop(element, false, hop)) {
            LOG_WARN("parsePciLunDesc - invalid PCI lun desc %s\n", text);
            return -1;
        }
        result.hops.push_back(hop);
    }
    result.bus = tokens[1];
    result.target = tokens[2];
    result.lun = tokens[3];
    parsed = std::move(result);
    return 0;
}

// Follows the hops from the root down to the adapter, each bridge supplying the prefix under which
// the next hop is looked up. The local form is written only on success.
int OsdepVdsManager::convertPciToHCTL(const std::string& pciPath, bool skipRescan, std::string& localForm)
{
    PciLunDesc parsed;
    int result = parsePciLunDesc(pciPath, parsed);
    if (result != 0) {
        LOG_WARN("convertPciToHCTL - pciBustoScsiHost for %s failed %d\n", pciPath, result);
        return result;
    }
    // The rescan has to come before the nodes are read below, or an adapter it brings up could not
    // be among them.
    if (!skipRescan) {
        result = reenumerate(true, false, true, true);
        if (result != 0) {
            LOG_WARN("convertPciToHCTL - reenumerate Disk failed: %s\n", vdsErrorName(result));
            return -1;
        }
    }
    result = enumRegDevNodes();
    if (result < 0) {
        LOG_WARN("convertPciToHCTL - enumRegDevNodes failed: 0x%x\n", static_cast<uint32_t>(result));
        return -1;
    }

    std::string prefix;
    std::string bridgePath;
    std::shared_ptr<RegDevNode> controller;
    const size_t hops = parsed.hops.size();
    for (size_t i = 0; i < hops; ++i) {
        const auto [device, function] = parsed.hops[i];
        // Only the last hop is the adapter: of three hops the first two are bridges, and a path
        // with a single hop has no bridge at all.
        const int32_t type = i + 1 < hops ? RegDevNode::kPciBridge : RegDevNode::kScsiAdapter;
        std::shared_ptr<RegDevNode> node = findRegDevNodeByLocation(type, prefix, device, function);
        if (type == RegDevNode::kPciBridge) {
            if (node) {
                prefix = node->parentIdPrefix;
                bridgePath = node->regPath;
            }
        } else {
            // A bridge without ParentIdPrefix hands its slot's prefix down instead.
            std::shared_ptr<RegDevNode> bySlot = findRegDevNodeBySlotInfo(bridgePath, device, function);
            if (!node)
                node = bySlot;
            controller = node;
        }
        // A missing bridge ends the walk too, since the next hop would otherwise be searched under
        // the prefix of the wrong parent.
        if (!node) {
            LOG_WARN("convertPciToHCTL - findRegDevNodeByLocation failed for prefix %s, type %d, device %u, "
                     "function %u\n",
                     prefix, type, device, function);
            return -1;
        }
    }
    controller = findLiveRegDevNode(controller);
    if (!controller || controller->instanceName.empty()) {
        LOG_WARN("convertPciToHCTL - failed to find the SCSI adpater\n");
        return -1;
    }
    localForm = controller->instanceName + ":" + parsed.bus + ":" + parsed.target + ":" + parsed.lun;
    return 0;
}

// The text may hold several local-form addresses separated by spaces. The first one that a cached
// disk has wins, and localId is narrowed to it; without a match both parameters stay as they were.
// A Hyper-V address must go through convertLunDesc first, or its four parts would be tried as four
// addresses.
int OsdepVdsManager::findDiskFromLunDesc(std::string& localId, std::string& diskName)
{
    // Held for the whole search, which walks the disk map. findLunExtents takes the same lock
    // exclusively and keeps it through its retry pauses, so this can wait for seconds.
    std::shared_lock<ReadersWriterLock> held(cacheLock_);
    for (const std::string& candidate : splitAtSpaces(localId)) {
        // An empty address is that of every disk whose adapter is unknown (the boot disk among them): it names no
        // LUN.
        if (candidate.empty())
            continue;
        for (const auto& [name, disk] : diskMap_) {
            if (equalsNoCase(candidate, disk->getScsiAddress())) {
                diskName = name;
                localId = candidate;
                return 0;
            }
        }
    }
    return platform::E_FAIL;
}
