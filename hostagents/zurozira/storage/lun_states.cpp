/*
 * Turns a storage-management request into LUN work on every service and returns the resulting code
 * from step(). Each step takes its input from the controller, sends a heartbeat and hands
 * runOnEveryService a callback that makes the actual service call. The scan parses its LUNs from
 * the request text, while the other states use the list the controller already holds. Cleaning up
 * unmapped LUNs also needs a disk manager session open around the service calls.
 */
#include "hostagents/zurozira/storage/lun_states.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

#include <strings.h>

namespace {

// Whether the text begins with the prefix of four characters, letter case aside.
bool beginsWithPrefix(const std::string& text, const char* prefix)
{
    // The length test rejects shorter text, so "pci" does not match "pci ". Only the first four
    // characters are compared: "PCI 0:3:0" matches.
    return text.size() >= 4 && ::strncasecmp(text.c_str(), prefix, 4) == 0;
}

} // namespace

// Looks at direct children only and keeps repeated uuids as separate entries. Without a usable
// "lun" child the list is empty, which is not reported as an error.
std::vector<LunDescriptor> readRequestLuns(const std::string& requestText)
{
    std::vector<LunDescriptor> luns;
    XmlCommand request;
    request.parse(requestText);
    for (XmlCommand* child = request.firstChild; child != nullptr; child = child->nextSibling) {
        if (child->name != StorageMgmtNames::kLun)
            continue;
        LunDescriptor lun;
        lun.lunId = child->getAttribute(StorageMgmtNames::kUuid);
        if (lun.lunId.empty())
            continue;
        lun.pciSlotNumber = static_cast<int32_t>(child->getUIntAttribute(StorageMgmtNames::kPciSlotNumber, 0));
        // "pci 0:3:0" gives the address "0:3:0" with type 3, and "hctl:2:0:1:5" gives "2:0:1:5"
        // with type 1.
        const std::string localId = child->getAttribute(StorageMgmtNames::kLocalId);
        if (beginsWithPrefix(localId, "pci ")) {
            lun.lunLocalId = localId.substr(4);
            lun.lunIdType = 3;
        } else if (beginsWithPrefix(localId, "hctl")) {
            // The prefix and the one separator after it.
            lun.lunLocalId = localId.size() > 5 ? localId.substr(5) : std::string();
            // The type is 1 even when no address follows: "hctl" and "hctl:" both give an empty
            // one. The length test also keeps substr(5) from throwing on the bare four-character
            // prefix.
            lun.lunIdType = 1;
        }
        LOG_INFO("Removing lun %s ", lun.lunId);
        luns.push_back(lun);
    }
    return luns;
}

ScanMappedLuns::ScanMappedLuns(StorageMgmtController& controller)
    : StorageMgmtState(controller, 1, "ScanMappedLuns: Sending XML response to the client: %s")
{}

// Unlike the preparation and the clean-up, an empty LUN list is not refused here; the services are
// called with it.
int ScanMappedLuns::step()
{
    LOG_INFO("ScanMappedLuns: scanning luns ");
    const std::vector<LunDescriptor> luns = readRequestLuns(storageController().getRequestText());
    heartbeatAtOnce();
    // The callback holds the ports and the LUN list by reference, so both must stay alive until
    // runOnEveryService has returned.
    const StorageMgmtController::SanPortList& ports = storageController().getApplianceSanPorts();
    return runOnEveryService([&](StorageMgmtService& service,
                                 const Started& started) { return service.scanLuns(started, luns, ports); },
                             "ScanLuns: Failed to scan luns, err %d", false, !storageController().isSendHeartBeat());
}

PrepareVolumes::PrepareVolumes(StorageMgmtController& controller)
    : StorageMgmtState(controller, 12, "PrepareVolumes: Sending XML response to the client: %s ")
{}

int PrepareVolumes::step()
{
    LOG_INFO("PrepareVolumes: Preparing volumes");
    StorageMgmtController& job = storageController();
    // Refused before the heartbeat and before a service is involved.
    if (job.getLuns().empty())
        return kErrorNoLuns;
    const bool mount = job.isMountVolumes();
    const bool rename = job.isRenameDiskGroup();
    // A group name sent without the rename flag is dropped here, so the services receive an empty
    // name unless a rename is wanted.
    const std::string diskGroup = rename ? job.getDiskGroupName() : std::string();
    heartbeatAtOnce();
    return runOnEveryService(
        [&](StorageMgmtService& service, const Started& started) {
            return service.prepareVolumes(started, job.getLuns(), mount, rename, diskGroup);
        },
        "ScanLuns: Failed to prepare volumes, err %d", false, !job.isSendHeartBeat());
}

RemoveUnmappedLuns::RemoveUnmappedLuns(StorageMgmtController& controller)
    : StorageMgmtState(controller, 3, "RemoveUnmappedLuns: Sending XML response to the client: %s ")
{}

ExecutionResult RemoveUnmappedLuns::execute()
{
    // The result is taken before the session is closed, so closing cannot change it. This close
    // covers the early returns in step(); after a full run the session has already been closed
    // there, so closing must tolerate being called twice.
    const ExecutionResult result = StorageMgmtState::execute();
    storageController().closeDiskManagerSession();
    return result;
}

int RemoveUnmappedLuns::step()
{
    LOG_INFO("RemoveUnmappedLuns: removing unmapped luns ");
    StorageMgmtController& job = storageController();
    if (job.getLuns().empty())
        return kErrorNoLuns;
    for (const LunDescriptor& lun : job.getLuns())
        LOG_INFO("Removing unmapped lun %s ", lun.lunId);
    const bool ignoreDependencies = job.isIgnoreDependencies();
    // The session's own error code is replaced by 5060. It is opened only after the LUN check, so
    // a request without LUNs never opens one.
    if (job.openDiskManagerSession() != 0)
        return kErrorDiskManagerSession;
    heartbeatAtOnce();
    const int code = runOnEveryService(
        [&](StorageMgmtService& service, const Started& started) {
            return service.removeUnmappedLuns(started, job.getLuns(), job.getApplianceSanPorts(), ignoreDependencies);
        },
        "RemoveUnmappedLuns: Failed to remove unmapped luns, err %d", true, !job.isSendHeartBeat());
    // Closed as soon as the services are done, whether they succeeded or not, and so before the
    // reply goes out.
    job.closeDiskManagerSession();
    return code;
}

ReplaceLun::ReplaceLun(StorageMgmtController& controller)
    : StorageMgmtState(controller, 13, "ReplaceLun: Sending XML response to the client: %s ")
{}

int ReplaceLun::step()
{
    LOG_INFO("ReplaceLun: replacing luns ");
    heartbeatAtOnce();
    StorageMgmtController& job = storageController();
    // One source is moved to one target, so none or two LUNs are refused with 5001, as is an empty
    // target id. The heartbeat has already been sent by then, unlike in the states that check
    // first.
    if (job.getLuns().size() != 1 || job.getTargetLunId().empty())
        return kErrorUnparsable;
    const std::string source = job.getLuns().front().lunId;
    const std::string target = job.getTargetLunId();
    return runOnEveryService([&](StorageMgmtService& service,
                                 const Started& started) { return service.replaceLun(started, source, target); },
                             "ReplaceLun: Failed to replace lun, err %d", false, !job.isSendHeartBeat());
}
