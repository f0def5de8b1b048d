/*
 * Answers three kinds of request about the host's storage paths: which SAN ports it has, logging
 * on to or off an iSCSI target, and cleaning up stale devices. Each step does the work and returns
 * a code, and the reply is built afterwards from that code and from what the step left behind. The
 * port report keeps its results in two member lists and builds its own reply, so that ports found
 * by one query are still sent when the other fails. The clean-up instead reads its results back
 * from the services.
 */
#include "hostagents/zurozira/storage/san_port_states.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

namespace {

// Means that a side has nothing to offer, which the merging of the two query codes treats
// differently from a real failure.
constexpr int kNoSanPortsAvailable = 697;
// A disk manager that could not be made answers every query with this.
constexpr int kNoDiskManager = -1;

// One list element of the SAN-ports reply, each entry parsed from the disk manager's text of its record.
template <typename Record>
XmlCommand* sanPortListElement(const char* name, const std::vector<Record>& records,
                               int (*build)(const Record&, std::string&))
{
    // Nothing here deletes the element: the caller has to add it to a tree that takes it over.
    auto* list = new XmlCommand(name);
    for (const Record& record : records) {
        std::string text;
        build(record, text);
        list->addChild(XmlCommand::create(text));
    }
    return list;
}

} // namespace

GetSanPorts::GetSanPorts(StorageMgmtController& controller)
    : StorageMgmtState(controller, 5, "GetIscsiAdapters: Sending XML response to the client: %s ")
{}

int GetSanPorts::step()
{
    // getVdsManager re-creates a lost VDS service object before each call.
    OsdepVdsManager* manager = getVdsManager();
    // A missing manager gives -1, which is not 697, so it counts as a real failure and is never
    // forgiven. The iSCSI query below is still tried.
    const int fcCode = manager != nullptr ? manager->queryFcHbaPorts(hbaPorts_) : kNoDiskManager;
    if (fcCode != 0)
        LOG_INFO("GetSanPorts::getSanPorts queryFcHbaPorts failed %d", fcCode);
    else
        LOG_INFO("Found %d hba ports ", static_cast<int>(hbaPorts_.size()));

    // Stays 0 when the request does not ask for iSCSI. A host without Fibre Channel ports (697)
    // then reports success with no ports at all.
    int iscsiCode = 0;
    // Emptied even when no iSCSI query follows, so the reply cannot carry adapters from an earlier
    // run.
    iscsiAdapters_.clear();
    if (storageController().isFetchIscsi()) {
        manager = getVdsManager();
        iscsiCode = manager != nullptr ? manager->queryIscsiAdapters(iscsiAdapters_) : kNoDiskManager;
        if (iscsiCode != 0)
            LOG_INFO("GetSanPorts::getSanPorts queryIscsiAdapters failed %d", iscsiCode);
        else
            LOG_INFO("Found %d iscsi adapters ", static_cast<int>(iscsiAdapters_.size()));
    }

    // With Fibre Channel at 0, an iSCSI 697 becomes 0, while any other iSCSI code, say 12, is
    // returned as it is.
    if (fcCode == 0)
        return iscsiCode == kNoSanPortsAvailable ? 0 : iscsiCode;
    // The iSCSI side decides alone: 0 gives 0, but 697 on both sides gives 697, so a host with
    // neither kind of port is a failure.
    if (fcCode == kNoSanPortsAvailable)
        return iscsiCode;
    // A real Fibre Channel failure hides the iSCSI code: -1 and 12 give -1, and so do -1 and 0.
    return fcCode;
}

int GetSanPorts::sendResponse(int code)
{
    XmlCommand reply(StorageMgmtNames::kStorageMgmt);
    fillStorageMgmtReply(reply, StorageMgmtNames::kOpGetSanPorts, code, true);
    // Has to follow the fill above, which sets the outcome from the code alone. If two Fibre
    // Channel ports were found and iSCSI failed with 12, the reply says "partial" and still
    // carries both ports.
    if (code != 0 && (!iscsiAdapters_.empty() || !hbaPorts_.empty()))
        reply.setAttribute("value", "partial");
    // An empty list leaves its element out of the reply altogether instead of sending an empty
    // one.
    if (!iscsiAdapters_.empty())
        reply.addChild(sanPortListElement(StorageMgmtNames::kIscsiAdapters, iscsiAdapters_,
                                          &OsdepVdsManager::buildIscsiAdapterXml));
    if (!hbaPorts_.empty())
        reply.addChild(sanPortListElement(StorageMgmtNames::kHbaPorts, hbaPorts_, &OsdepVdsManager::buildHbaPortXml));
    const int sent =
        sendStorageMgmtReply(storageController(), reply, "GetIscsiAdapters: Sending XML response to the client: %s ");
    // Folds a failed query and a failed send into 1; the query's own code reaches the appliance
    // only inside the reply.
    return code != 0 || sent != 0 ? 1 : 0;
}

LogonIscsiTarget::LogonIscsiTarget(StorageMgmtController& controller)
    : StorageMgmtState(controller, 6, "LogonIscsiTarget: Sending XML response to the client: %s ")
{}

int LogonIscsiTarget::step()
{
    const StorageMgmtController& job = storageController();
    // Both names are required for a log-off as well, and are checked before the disk manager is
    // touched.
    if (job.getIscsiTarget().empty() || job.getIscsiPortal().empty()) {
        LOG_WARN("LogonIscsiTarget::logonIscsiTarget: the request names no iSCSI target or no portal, err %d",
                 kErrorUnparsable);
        return kErrorUnparsable;
    }
    OsdepVdsManager* manager = getVdsManager();
    // One call serves both directions; the last argument selects the log-off.
    const int code = manager != nullptr
                         ? manager->LogonIscsiTarget(job.getIscsiTarget(), job.getIscsiPortal(), job.isIscsiLogoff())
                         : kNoDiskManager;
    if (code != 0)
        LOG_INFO("LogonIscsiTarget::logonIscsiTarget LogonIscsiTarget failed %d", code);
    return code;
}

void LogonIscsiTarget::addReplyContent(XmlCommand& reply, int code)
{
    fillStorageMgmtReply(reply, StorageMgmtNames::kOpLogonIscsiTarget, code, true);
}

CleanupStaleDevices::CleanupStaleDevices(StorageMgmtController& controller)
    : StorageMgmtState(controller, 4, "CleanupStaleDevices: Sending XML response to the client: %s ")
{}

int CleanupStaleDevices::step()
{
    LOG_INFO("CleanupStaleDevices: cleaning up stale devices");
    StorageMgmtController& job = storageController();
    StorageMgmtService::LunList validLuns;
    // These are the LUNs the host should keep, not the ones to remove. Only the id and its type
    // are filled in, so the services have nothing else to match on.
    for (const std::string& id : job.getVscsiLunIds()) {
        LOG_INFO("Valid vscsi lun %s ", id);
        LunDescriptor lun;
        lun.lunLocalId = id;
        lun.lunIdType = kVscsiLunIdType;
        validLuns.push_back(lun);
    }
    heartbeatAtOnce();
    return runOnEveryService(
        [&](StorageMgmtService& service, const Started& started) {
            return service.cleanupStaleDevices(started, validLuns, job.getApplianceSanPorts());
        },
        "CleanupStaleDevices: Failed to cleanup stale devices, err %d", false, !job.isSendHeartBeat());
}

void CleanupStaleDevices::addReplyContent(XmlCommand& reply, int code)
{
    if (code != 0)
        return;
    // The state keeps no copy of the stale LUNs, so the services must still hold their lists when
    // the reply is built. If none found any, a good reply simply has no such element.
    for (const std::unique_ptr<StorageMgmtService>& service : storageController().getServices())
        for (const LunDescriptor& lun : service->getStaleLuns()) {
            auto* stale = new XmlCommand(StorageMgmtNames::kStaleLun);
            stale->setAttribute(StorageMgmtNames::kLocalId, lun.lunLocalId);
            reply.addChild(stale);
        }
}
