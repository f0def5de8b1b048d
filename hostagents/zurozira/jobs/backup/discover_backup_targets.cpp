/*
 * Finds out what the job will back up and agrees with the appliance where the copies go. The
 * services identify their volumes, the volume sets are gathered in the controller, and the
 * "backup-start" reply describes them by uuid. The appliance's "backup-prepare" request then names
 * staging disks for those uuids, which are written back into the same volume sets together with
 * the SAN ports and the data movement mode. The controller holds all that later phases need; this
 * state keeps none of it. The session callbacks end the phase through processStateResult, after
 * the session is no longer watched.
 */
#include "hostagents/zurozira/jobs/backup/discover_backup_targets.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace {

// Calls the visit for every child of the element with the name, in document order.
template <typename Visit>
void forEachChild(XmlCommand& element, const char* name, Visit visit)
{
    // Looks at direct children only. The next sibling is read after the visit, so a visit must not
    // remove or delete the child it is given.
    for (XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling)
        if (child->name == name)
            visit(*child);
}

} // namespace

DiscoverBackupTargets::DiscoverBackupTargets(BackupController& controller)
    : EngineDialogueState(controller, {"DiscoverBackupTargets", "Discovering the backup targets", "backup-start",
                                       "backup-prepare", kErrorWrongRequest})
{}

// The config file table is handed to the services by reference, so it must not change while their
// calls run. That is why released files are closed only after the common wait, and why volume sets
// are collected after that.
int DiscoverBackupTargets::identifyBackupTargets()
{
    LOG_INFO("DiscoverBackupTargets: Sending identifyBackupTargets() async message to service providers ");
    BackupController& controller = backupController();
    const int code = runOnEveryService(
        [&](BackupService& service, const BackupService::Started& started) {
            return service.identifyBackupTargets(started, controller.getConfigFiles());
        },
        OnRefusal::kStop, "BackupService::identifyBackupTargets() returned %d",
        "DiscoverBackupTargets: Failed to discover backup targets, err %d");
    // On a refusal, calls queued for earlier services may still be running and using the config
    // files, so this path leaves the table and its streams alone.
    if (code != 0)
        return code;
    // Every service has ended its step: the files a service replaced are closed here, and only here, so that the
    // job's list never names a closed stream.
    ConfigFileTable& files = controller.getConfigFiles();
    for (const std::unique_ptr<BackupService>& service : controller.getServices())
        for (const std::string& name : service->takeReleasedConfigFiles()) {
            auto released = files.find(name);
            // Passes over a name that has no entry. Two services may release the same file: the
            // first pass closes and erases it, and the second finds nothing, so the stream is not
            // closed twice.
            if (released == files.end())
                continue;
            if (released->second)
                std::fclose(released->second);
            files.erase(released);
        }
    LOG_INFO("DiscoverBackupTargets: Successfully discovered backup targets ");
    for (const std::unique_ptr<BackupService>& service : controller.getServices())
        for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets())
            controller.addVolumeSet(volumeSet);
    // Has to follow the loop above: the catalog's entries are matched by uuid against the
    // controller's volume sets, and before that loop this step's sets are not among them.
    reloadFromCatalog();
    return 0;
}

// Gives volume sets found in this run the state that the previous catalog recorded under the same
// uuid. A missing or empty catalog is no error: the sets simply stay as the services described
// them. Catalog entries whose uuid matches no current set are ignored, so a volume set that has
// gone since the last backup is not brought back.
void DiscoverBackupTargets::reloadFromCatalog()
{
    BackupController& controller = backupController();
    // Copying the table does not duplicate the streams. The catalog's stream still belongs to the
    // job's table, so it is read here but not closed.
    const ConfigFileTable files = controller.getConfigFiles();
    auto found = files.find(kCatalogFile);
    if (found == files.end() || found->second == nullptr)
        return;
    std::string text;
    readFile(found->second, text);
    if (text.empty())
        return;
    XmlCommand catalog;
    catalog.parse(text);
    forEachChild(catalog, "hostObjectMetadata", [&](XmlCommand& metadata) {
        forEachChild(metadata, "backupHost", [&](XmlCommand& host) {
            forEachChild(host, "applicationsAndVolumesets", [&](XmlCommand& applications) {
                // Only an out-of-band backup left staging volumes to take up again.
                std::string mode;
                if (!applications.lookupAttribute("datamovementmode", mode) || mode != "outofband")
                    return;
                forEachChild(applications, "volumeSets", [&](XmlCommand& volumeSets) {
                    forEachChild(volumeSets, "volumeSet", [&](XmlCommand& volumeSet) {
                        std::string uuid;
                        if (!volumeSet.lookupAttribute("uuid", uuid))
                            return;
                        // The search does not stop at the first match, so if several sets share
                        // the uuid, each of them is initialised from this element.
                        for (const std::shared_ptr<BackupVolumeSet>& set : controller.getVolumeSets())
                            if (set->getUuid() == uuid)
                                set->initialize(volumeSet.toXml(false));
                    });
                });
            });
        });
    });
}

// Warnings and events go out with both outcomes; the error fields belong to a failure, the host
// objects and components to a success. The result tells whether the reply was sent and not whether
// discovery worked: a failure reply that goes out well still gives the send's own code.
int DiscoverBackupTargets::sendXmlResponse(int code)
{
    BackupController& controller = backupController();
    XmlCommand reply("backup-start");
    reply.setAttribute("value", code == 0 ? "OK" : "failed");
    reply.setAttribute("warningmessage", controller.getJobWarningMessage());
    addEventElements(&reply, "events", controller.getJobEvents());
    if (code != 0) {
        reply.setAttribute("errormessage", controller.getJobErrorMessage());
        reply.setAttribute("message", getErrorMessage(code));
        // The code is written as unsigned, so -1 would appear as 4294967295.
        reply.setAttribute("errorcode", uintToString(static_cast<uint32_t>(code)));
    } else {
        // One host object per LUN that the live volumes lie on.
        std::set<std::string> emitted;
        for (const std::shared_ptr<BackupVolumeSet>& volumeSet : controller.getVolumeSets())
            for (const LunExtent& extent : volumeSet->getLunExtents()) {
                const std::string& lunId = extent.getLunDescriptor().lunId;
                // insert() gives false for an id that was already sent, and extents without an id
                // are left out. Extents on LUNs 7, 7 and 9 give two host objects.
                if (lunId.empty() || !emitted.insert(lunId).second)
                    continue;
                auto hostObject = std::make_unique<XmlCommand>("hostObject");
                hostObject->setAttribute("name", lunId);
                reply.addChild(hostObject.release());
            }
        auto components = std::make_unique<XmlCommand>("appcomponents");
        for (const std::shared_ptr<BackupVolumeSet>& volumeSet : controller.getVolumeSets()) {
            std::vector<StagingVolumeDetails> details;
            volumeSet->getStagingVolumeDetails(details);
            for (const StagingVolumeDetails& d : details) {
                auto component = std::make_unique<XmlCommand>("appcomponent");
                // This uuid is the key of the whole exchange: readStagingComponent looks for the
                // same value to decide which volume a staging disk belongs to.
                component->setAttribute("compuuid", d.getUuid());
                if (!d.getDeviceName().empty())
                    component->setAttribute("compdevname", d.getDeviceName());
                component->setAttribute("compalternateuuid", d.getOtherNames());
                component->setAttribute("compsize", uint64ToString(d.getDataSize()));
                component->setAttribute("compdesiredsize", uint64ToString(d.getStagingSize()));
                // This flag and the ones below are written only when set; a missing attribute
                // stands for no.
                if (d.getEnforceDiskSize())
                    component->setAttribute("enforcedisksize", "yes");
                if (d.getMultipleDisks())
                    component->setAttribute("supportsMultipleDisks", "yes");
                if (d.getOracleStaging())
                    component->setAttribute("supportsAsm", "yes");
                if (d.getGpfs())
                    component->setAttribute("supportsGPFS", "yes");
                if (!d.getNasFileChangeLog().empty())
                    component->setAttribute("nasfilechangelog", d.getNasFileChangeLog());
                if (!d.getIndexFileList().empty())
                    component->setAttribute("indexfilelist", d.getIndexFileList());
                components->addChild(component.release());
            }
        }
        // Added even when no volume set has staging details, so a successful reply has this
        // element in each case.
        reply.addChild(components.release());
    }
    const std::string text = reply.toXml(false);
    // Only the logged copy is masked; the text sent is the original.
    LOG_INFO("DiscoverBackupTargets: Sending XML response to MEV engine: %s ", maskRequestForLog(text));
    return sendOnce(text);
}

// Makes a single attempt and leaves a failure to the caller. Without a messenger it gives -1, so a
// lost connection looks like a failed send.
int DiscoverBackupTargets::sendOnce(const std::string& text)
{
    MevEngineMessenger* engine = backupController().getSession().getMessenger();
    if (engine == nullptr) {
        LOG_WARN("DiscoverBackupTargets: No connection to the MEV engine, reply not sent");
        return -1;
    }
    return engine->send(text, nullptr, nullptr, true);
}

// The first message that arrives settles the phase, for there is no second try after a wrong one.
// Parsing also fills the text used in the log lines, on the failing path too.
void DiscoverBackupTargets::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    // The dispatcher stays (detached) until the state goes, since this call runs inside it.
    stopWatchingSession();
    std::string logged;
    std::unique_ptr<XmlCommand> request = parseRequest(text, logged);
    // Only the request's name decides: its "value" and error attributes are not looked at.
    if (!request || request->name != "backup-prepare") {
        LOG_WARN("DiscoverBackupTargets: Received invalid MEVEngine response : %s ", logged);
        BackupController& controller = backupController();
        XmlCommand reply("backup-prepare");
        reply.setAttribute("value", "failed");
        reply.setAttribute("message", getErrorMessage(kErrorWrongRequest));
        reply.setAttribute("warningmessage", controller.getJobWarningMessage());
        reply.setAttribute("errormessage", controller.getJobErrorMessage());
        addEventElements(&reply, "events", controller.getJobEvents());
        reply.setAttribute("errorcode", intToString(kErrorWrongRequest));
        const std::string xml = reply.toXml(false);
        LOG_INFO("DiscoverBackupTargets:onInput(): Sending XML response to MEV engine: %s ", maskRequestForLog(xml));
        // The result is not looked at, because the job fails with kErrorWrongRequest whether or
        // not the appliance gets this reply.
        sendOnce(xml);
        controller.processStateResult(failed(kErrorWrongRequest));
        return;
    }
    LOG_INFO("DiscoverBackupTargets: Received MEV engine request: %s", logged);
    readPrepareRequest(*request);
    // Comes last because it lets the controller move on, and the following phases rely on the
    // mode, ports and staging disks stored by the line above.
    backupController().processStateResult(phaseDone());
}

// Goes through the request twice, first for ports and then for components, so the order of the two
// in the document does not matter. Mode and ports are handed out only after both passes, when the
// mode is final and the port list complete.
void DiscoverBackupTargets::readPrepareRequest(XmlCommand& request)
{
    BackupController& controller = backupController();
    // Stays in force when the request has no "appcomponents" element.
    int32_t mode = BackupController::kDataMovementInBand;
    forEachChild(request, "mevSanPorts", [&](XmlCommand& ports) {
        for (XmlCommand* element = ports.firstChild; element != nullptr; element = element->nextSibling) {
            SanPortDetails port;
            // The element is tried as an HBA port first and as an iSCSI adapter only if that
            // fails. One that is neither is logged and skipped, and the job goes on with the other
            // ports.
            if (port.readHbaPort(element) != 0 && port.readIscsiAdapter(element) != 0) {
                LOG_INFO("DiscoverBackupTargets: Failed to parse mev sanport");
                continue;
            }
            LOG_INFO("DiscoverBackupTargets: san mev port wwnn %s wwpn %s", port.getNodeName(), port.getPortName());
            controller.getMevSanPorts().push_back(port);
        }
    });
    // Even an empty "appcomponents" element makes the job out-of-band.
    forEachChild(request, "appcomponents", [&](XmlCommand& components) {
        mode = BackupController::kDataMovementOutOfBand;
        for (XmlCommand* component = components.firstChild; component != nullptr; component = component->nextSibling)
            readStagingComponent(*component);
    });
    LOG_INFO("Using %s datamovement during backup",
             mode == BackupController::kDataMovementInBand ? "inband" : "outofband");
    controller.setDataMovementMode(mode);
    for (const std::unique_ptr<BackupService>& service : controller.getServices())
        service->setMode(mode);
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : controller.getVolumeSets()) {
        volumeSet->setMevSanPorts(controller.getMevSanPorts());
        volumeSet->setHostSanPorts(controller.getHostSanPorts());
    }
}

// Turns one component into a staging disk and adds it to the volumes with its uuid. Several
// components may name one uuid: two of them with LUNs 5 and 6 add a disk each to the same volume.
// A uuid that no volume has changes nothing.
void DiscoverBackupTargets::readStagingComponent(XmlCommand& component)
{
    BackupController& controller = backupController();
    const std::string compUuid = component.getAttribute("compuuid");
    const std::string stagingLun = component.getAttribute("staginglun");
    const std::string preformattedText = component.getAttribute("preformatted");
    const std::string usezpool = component.getAttribute("usezpool");
    const std::string zfsCompression = component.getAttribute("zfscompression");
    const std::string zfsDedup = component.getAttribute("zfsdedup");
    const std::string changeId = component.getAttribute("changeid");
    // Only the exact text "true" counts; "yes" or "TRUE" makes the disk unformatted.
    const bool preformatted = preformattedText == "true";

    std::unique_ptr<NasMountReq> nas;
    if (XmlCommand* share = component.findChild("nas-share")) {
        nas = std::make_unique<NasMountReq>();
        nas->readXml(share);
    }
    // A NAS share needs just the uuid, while a LUN needs its id and an explicit "preformatted"
    // value. A component with uuid and LUN but no "preformatted" is therefore dropped without a
    // log line, though the job is already out-of-band by then.
    if (compUuid.empty() || (!nas && (stagingLun.empty() || preformattedText.empty())))
        return;

    StagingDiskDetails disk;
    disk.setCompUuid(compUuid);
    disk.setStagingLun(stagingLun);
    disk.setLunIdType(StagingDiskDetails::lunIdTypeFromText(component.getAttribute("lunidtype")));
    disk.setObjectScsiId(component.getAttribute("objectScsiId"));
    disk.setLocalId(component.getAttribute("localId"));
    disk.setPciSlotNumber(static_cast<int32_t>(component.getUIntAttribute("pciSlotNumber", 0)));
    disk.setPreformatted(preformatted ? 1 : 0);
    std::string value;
    if (component.lookupAttribute("index", value))
        disk.setIndex(value);
    // An empty size is treated like a missing one and leaves the disk's size unset, whereas an
    // empty index is passed on as it is.
    if (component.lookupAttribute("size", value) && !value.empty())
        disk.setSize(component.getUInt64Attribute("size"));
    std::string consistencyPoint;
    const bool hasConsistencyPoint = component.lookupAttribute("consistencyPoint", consistencyPoint);
    // The path is read back from the mount request that the disk now holds, through the pointer
    // the setter returns.
    if (nas)
        disk.setNasSharePath(disk.setNasMountReq(*nas)->getSharePath());

    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : controller.getVolumeSets()) {
        // These details are a working list: changes to them reach the volume set only through
        // setStagingVolumeDetails at the end of the loop.
        std::vector<StagingVolumeDetails> details;
        volumeSet->getStagingVolumeDetails(details);
        for (StagingVolumeDetails& d : details) {
            if (d.getUuid() != compUuid)
                continue;
            LOG_INFO("StagingVolume uuid %s LunId %s LunState %s useBlockDevice %s", compUuid, stagingLun,
                     preformatted ? "PreFormatted" : "Unformatted", "false");
            // Presence decides here, not content: an empty consistency point in the request is
            // stored, a missing one leaves the present value.
            if (hasConsistencyPoint)
                d.setConsistencyPoint(consistencyPoint);
            if (nas) {
                d.setNfsStaging(true);
                volumeSet->setNasStaging(true);
                LOG_INFO("StagingVolume uuid %s, Enable NFS", compUuid);
            }
            d.addStagingDisk(disk);
            // Takes both the job's setting and the volume's own support; either one alone leaves
            // GPFS as it was.
            if (controller.useGpfs() && d.getGpfs()) {
                d.setGpfsEnabled(true);
                LOG_INFO("StagingVolume uuid %s, Enable GPFS", compUuid);
            }
            // Reset for each component, so the last one of a uuid decides. If the first says
            // "true" and the second has no "usezpool", the pool ends up off, yet still counts as
            // chosen from the first answer.
            d.setZpoolEnabled(false);
            if (usezpool == "true") {
                d.setZpoolEnabled(true);
                LOG_INFO("StagingVolume uuid %s, Enable zpool", compUuid);
            }
            // Any answer about the zpool, "false" included, is a choice the appliance made.
            if (!usezpool.empty())
                d.setZpoolChosen(true);
            // Unlike the zpool switch, an empty value leaves what an earlier component of this
            // uuid set.
            if (!zfsCompression.empty())
                d.setZfsCompression(zfsCompression);
            if (!zfsDedup.empty())
                d.setZfsDedup(zfsDedup);
            d.setRawBlockDevice(false);
            if (controller.hasScriptedDatabaseApp()) {
                LOG_INFO("DiscoverBackupTargets::onInput() - Forcing use of LVM for customapp-based application");
                d.setForcedLvm(true);
            }
            // Set without a test for empty, so a component without a change id clears the one
            // before it.
            d.setChangeId(changeId);
        }
        // Runs for sets without a matching uuid too, which then get their details back unchanged.
        volumeSet->setStagingVolumeDetails(details);
    }
}

// A silent appliance is probed with one heartbeat of our own. If it can be sent, the timer starts
// over and the phase goes on waiting; if it cannot, or there is no messenger, the job fails.
void DiscoverBackupTargets::onHeartbeatTimeout(Messenger&)
{
    LOG_WARN("Timedout receiving heartbeat from rovuzadir");
    MevEngineMessenger* engine = backupController().getSession().getMessenger();
    // No reconnect wait here: the appliance is still setting the job up, and a link that is down ends it.
    if (engine != nullptr && engine->sendHeartBeat(std::string(), nullptr, true) == 0) {
        if (TimeMessenger* timer = heartbeatTimer())
            timer->restartTimer();
        return;
    }
    // Comes before the report, so that no further session callback reaches a state the controller
    // is leaving.
    stopWatchingSession();
    backupController().processStateResult(failed(kErrorHeartbeatTimeout));
}

// Sends no reply, since the connection it would travel on has just closed; the code alone tells
// the controller why the phase ended.
void DiscoverBackupTargets::onSessionClosed(Messenger&)
{
    LOG_WARN("DiscoverBackupTargets: MEVEngine session got terminated");
    stopWatchingSession();
    backupController().processStateResult(failed(kErrorConnectionLost));
}
