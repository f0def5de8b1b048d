/*
 * Builds the job's list of volume sets in two rounds with the appliance. execute reads them from
 * the stored request, prepares applications for a mount, answers restore-init and then waits.
 * onInput takes the restore-prepare that follows, with LUN mappings, SAN ports and NAS shares, and
 * if there are still no sets it has the services read them from the mapped LUNs. Everything
 * learned is kept in the RestoreController, so the mappings must be read before the LUNs are
 * looked at. The result of the second round goes out through report.
 */
#include "hostagents/zurozira/jobs/restore/init_volume_sets.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/jobs/restore/restore_config_files.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"
#include "hostagents/zurozira/model/restore_volume_set_impl.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <ace/Future.h>

#include <functional>
#include <memory>

namespace {

// Also the root elements of the replies: the first for the outcome of execute, the second for a
// failed prepare.
constexpr const char* kRestoreInit = "restore-init";
constexpr const char* kRestorePrepare = "restore-prepare";

// Calls `visit` for each element reached from `root` through children of the names in turn, in document order.
void forEachAlong(const XmlCommand* root, const std::vector<const char*>& names, size_t depth,
                  const std::function<void(const XmlCommand&)>& visit)
{
    // `depth` counts the names already matched. The name of the starting element is not checked,
    // since the list begins with its children. Where several siblings carry the wanted name, each
    // is followed, so `visit` may run many times or not at all.
    if (depth == names.size()) {
        visit(*root);
        return;
    }
    for (const XmlCommand* child = root->firstChild; child != nullptr; child = child->nextSibling)
        if (child->name == names[depth])
            forEachAlong(child, names, depth + 1, visit);
}

// A set initialised from the text, or null when the text does not make one.
std::shared_ptr<RestoreVolumeSet> volumeSetFrom(const std::string& text)
{
    auto set = std::make_shared<RestoreVolumeSetImpl>();
    // A null result makes the callers skip that one set and go on with the rest.
    if (set->initialize(text) != 0)
        return nullptr;
    return set;
}

} // namespace

InitVolumeSets::InitVolumeSets(RestoreController& controller) : RestoreState(controller, "InitVolumeSets") {}

ExecutionResult InitVolumeSets::execute()
{
    LOG_INFO("InitVolumeSets: Initializing the restore targets");
    // An image another job mounts is refused before anything of it is looked at.
    int code = restoreController().getImageRefusal();
    if (code == 0)
        code = initVolSets();
    if (code == 0)
        code = initApplicationsForMount();
    // The appliance has the real code in the reply.
    if (const int answered = sendRestoreInitResponse(code, kRestoreInit))
        return failed(answered);
    // Reached only after a success was answered; from here the phase is finished by onInput.
    startWatchingSession();
    return waiting();
}

// Reads the sets from whichever of two shapes the request has: groups that hold ready volume sets,
// or a plain list of applications that are converted to sets. Finding none is not an error,
// because restore-prepare can still supply them from the mapped LUNs.
int InitVolumeSets::initVolSets()
{
    RestoreController& job = restoreController();
    XmlCommand request;
    request.parse(job.getRequestText());
    // In band unless a group says otherwise. The mode and the snapshot id live outside the walk
    // because the services are told only after all groups were read.
    int32_t mode = RestoreController::InBand;
    std::string snapshotSetId;

    forEachAlong(&request, {"hostObjectMetadata", "backupHost", "applicationsAndVolumesets"}, 0,
                 [&](const XmlCommand& group) {
                     // Once out of band, the job stays out of band.
                     if (group.getAttribute("datamovementmode") == "outofband")
                         mode = RestoreController::OutOfBand;
                     if (group.lookupAttribute("persistentsnapshotsetid", snapshotSetId))
                         LOG_INFO("initVolSets - persistentSnapshotSetId %s", snapshotSetId);
                     for (const XmlCommand* child = group.firstChild; child != nullptr; child = child->nextSibling) {
                         if (child->name == "applications") {
                             job.setApplicationsMetadata(child->toXml(true));
                             continue;
                         }
                         if (child->name != "volumeSets")
                             continue;
                         // A set whose text does not initialise is left out without failing the
                         // request.
                         for (const XmlCommand* set = child->firstChild; set != nullptr; set = set->nextSibling)
                             if (set->name == "volumeSet")
                                 if (auto made = volumeSetFrom(set->toXml(true)))
                                     job.getVolumeSets().push_back(made);
                     }
                 });

    // Looks at the list, not at the request: groups whose sets all failed to initialise lead here
    // too.
    if (job.getVolumeSets().empty()) {
        forEachAlong(&request, {"hostObjectMetadata", "backupHost", "applications"}, 0,
                     [&](const XmlCommand& applications) {
                         job.setApplicationsMetadata(applications.toXml(true));
                         // Sets converted from applications are moved in band, even if a group
                         // above asked for out of band.
                         mode = RestoreController::InBand;
                         for (const XmlCommand* app = applications.firstChild; app != nullptr; app = app->nextSibling) {
                             if (app->name != "application")
                                 continue;
                             std::string text;
                             // An application that cannot be converted is skipped, and the others
                             // still get their sets.
                             if (convertApplicationToVolumeSet(app, text) == 0)
                                 if (auto made = volumeSetFrom(text))
                                     job.getVolumeSets().push_back(made);
                         }
                     });
    }

    // Both walks can change the mode, so the job and its services receive it only now. The
    // services need it before execute goes on to call them for a mount.
    job.setDataMovementMode(mode);
    for (const std::unique_ptr<RestoreService>& service : job.getProviderServices()) {
        service->setDataMovementMode(mode);
        service->setRequestText(job.getRequestText());
        // Without an id in the request, the service keeps the value it has.
        if (!snapshotSetId.empty())
            service->setPersistentSnapshotSetId(snapshotSetId);
    }

    MevEngineMessenger* messenger = job.getSession().getMessenger();
    // The outcome of loading the configuration files is the result of the whole method. The files
    // go into the job's open files, which later calls hand to the services.
    return loadRestoreConfigFiles(request, messenger, job.getJobName(), job.getRebootRemount(), job.getOpenFiles(),
                                  job.getJobFolder());
}

int InitVolumeSets::initApplicationsForMount()
{
    RestoreController& job = restoreController();
    // Only a mount with provisioning options has applications to prepare; any other job succeeds
    // here with nothing done.
    if (job.getOperationType() != RestoreController::Mount || job.getProvisioningOptions().getCount() == 0)
        return 0;
    // These are local copies that the lambda holds by reference, so they must outlive the
    // runOnEveryService call.
    const std::string applications = job.getApplicationsMetadata();
    const RestoreService::OpenFiles files = job.getOpenFiles();
    const ObjectMappings mappings = job.getObjectMappings();
    return runOnEveryService(
        [&](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.prepareApplicationsForMount(started, applications, mappings, files);
        },
        "RestoreService::prepareApplicationsForMount() returned %d",
        "InitVolumeSets: Failed to initialize applications for restore, err %d");
}

int InitVolumeSets::sendRestoreInitResponse(int code, const std::string& root)
{
    const int sent = sendRestoreReply(restoreController(), root, code, "sendRestoreInitResponse");
    // A reply that did not go wins over the step's own code. When it went, a failure becomes 1 and
    // success stays 0: code 7 answered properly gives 1.
    return sent != 0 ? sent : code == 0 ? 0 : 1;
}

// Handles the one message this phase waits for. Each check runs only while the code is still 0, so
// the first failure is the one that is answered and reported.
void InitVolumeSets::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    const std::unique_ptr<XmlCommand> request = takeAnswer(text);
    RestoreController& job = restoreController();
    const bool parsed = request && !request->name.empty();
    // Recorded before the name is checked, so an unexpected request is noted too.
    if (parsed)
        job.setCurrentRequestName(request->name);

    // For a message that cannot be parsed or has another name, none of its children are read.
    int code = parsed && request->name == kRestorePrepare ? 0 : kErrorMalformedPrepare;
    if (code == 0) {
        readPrepareChildren(*request);
        code = attachNasShares(*request);
    }
    // Comes after the children were read, because the disk maps and object mappings it uses are
    // filled there.
    if (code == 0 && job.getVolumeSets().empty())
        code = volumeSetsFromMappedLuns();
    // Placed after the last step that can add sets, so those made from mapped LUNs get the ports
    // as well.
    for (const std::shared_ptr<RestoreVolumeSet>& set : job.getVolumeSets()) {
        set->setMevSanPorts(job.getApplianceSanPorts());
        set->setHostSanPorts(job.getHostSanPorts());
    }
    // Only a failure is answered from here; a success goes to the controller without a reply.
    if (code != 0)
        sendRestoreInitResponse(code, kRestorePrepare);

    // A mount keeps what it was asked, so that it can be replayed after a reboot.
    if (parsed && ConnectorConfig::instance()->getBool(kConfigRebootRemount) &&
        job.getOperationType() == RestoreController::Mount && !job.getRebootRemount() && job.getSaveRequests())
        saveRequestToFile(text, job.getBackupName(), *request);
    // Passes on the step's own code and not the 1 that sendRestoreInitResponse gives for an
    // answered failure.
    report(code);
}

// Copies what restore-prepare carries into the controller. Bad entries are logged and skipped, so
// this step cannot fail the request, and children with other names are ignored.
void InitVolumeSets::readPrepareChildren(XmlCommand& request)
{
    RestoreController& job = restoreController();
    for (XmlCommand* child = request.firstChild; child != nullptr; child = child->nextSibling) {
        // Element and attribute names are compared as text, so the spellings here are part of the
        // protocol and must stay letter for letter.
        if (child->name == "hostObject2zorObject2retoreObjectMappings") {
            for (const XmlCommand* mapping = child->firstChild; mapping != nullptr; mapping = mapping->nextSibling) {
                if (mapping->name != "objectMapping")
                    continue;
                const std::string backedUp = mapping->getAttribute("hostBackupObjectId");
                const std::string mapped = mapping->getAttribute("restoeObjectId");
                const std::string local = mapping->getAttribute("restoeObjectLocalId");
                const std::string index = mapping->getAttribute("index");
                const std::string scsiId = mapping->getAttribute("objectScsiId");
                // Only these two ids are required. An empty index, SCSI id or local id does not
                // drop the mapping.
                if (backedUp.empty() || mapped.empty()) {
                    LOG_WARN("Invalid object mapping found. Continuing with the next mapping");
                    continue;
                }
                // Disk maps keep every entry, while the object mappings below keep one for each
                // LUN. Two mappings for LUN A with local ids L1 and L2 give two disk maps, but A
                // stays mapped to L1.
                job.getDiskMaps().emplace_back(backedUp, index, mapped, scsiId,
                                               mapping->getAttribute("restoreObjectPciSlotNumber"),
                                               mapping->getBoolAttribute("isbootdisk"));
                LOG_INFO("Received object mappings: Backed-up LUN ID %s Mapped LUN ID %s Disk index %s ScsiId %s",
                         backedUp, mapped, index, scsiId);
                // Without a local id the disk map already added stays, and only the object mapping
                // is left out.
                if (local.empty())
                    continue;
                // The first local id of a mapped LUN stays.
                job.getObjectMappings().emplace(mapped, local);
                LOG_INFO("Received Local object mappings: Mapped LUN ID %s local LUN ID %s", mapped, local);
            }
        } else if (child->name == "restore-options") {
            job.setRestoreOptions(child->toXml(true));
        } else if (child->name == "hostSanPorts" || child->name == "mevSanPorts") {
            // Both port lists have the same form, so one loop reads them and this flag picks the
            // log text and the list that is filled.
            const bool host = child->name == "hostSanPorts";
            for (const XmlCommand* element = child->firstChild; element != nullptr; element = element->nextSibling) {
                SanPortDetails port;
                // One unreadable port is dropped and the rest of the list is still read.
                if (port.fromXml(element) != 0) {
                    LOG_WARN(host ? "InitVolumeSets: Failed to parse host sanport"
                                  : "InitVolumeSets: Failed to parse mev sanport");
                    continue;
                }
                LOG_INFO(host ? "InitVolumeSets: san host port wwnn %s wwpn %s"
                              : "InitVolumeSets: san mev port wwnn %s wwpn %s",
                         port.getNodeName(), port.getPortName());
                (host ? job.getHostSanPorts() : job.getApplianceSanPorts()).push_back(port);
            }
        }
    }
}

// Gives each share to the volume sets whose uuid equals the share's id. A request without shares,
// or a share that matches no set, gives 0.
int InitVolumeSets::attachNasShares(XmlCommand& request)
{
    for (const XmlCommand* child = request.firstChild; child != nullptr; child = child->nextSibling) {
        if (child->name != "nas-share")
            continue;
        NasMountReq share;
        share.readXml(child);
        for (const std::shared_ptr<RestoreVolumeSet>& set : restoreController().getVolumeSets()) {
            // The loop goes on after a match, so sets that share a uuid are all updated.
            if (set->getUuid() != share.getId())
                continue;
            LOG_INFO("Found matching Volume set for uuid %s", share.getId());
            // The update is called on RestoreVolumeSetImpl, so a matching set of another kind
            // cannot take the share and counts as failure 1.
            auto* impl = dynamic_cast<RestoreVolumeSetImpl*>(set.get());
            const int code = impl != nullptr ? impl->updateVolumesFromNasShare(share) : 1;
            // A share that fails is the step's failure: a later share that works does not undo it.
            if (code != 0)
                return code;
        }
    }
    return 0;
}

// The last source of volume sets, used when neither the stored request nor anything since has
// produced one.
int InitVolumeSets::volumeSetsFromMappedLuns()
{
    RestoreController& job = restoreController();
    LOG_INFO("Fetching metadata details from mapped LUNs");
    std::map<std::string, bool> bootDisks;
    // Keyed by mapped LUN, so when a LUN appears twice the later entry decides: true followed by
    // false leaves false.
    for (const DiskMapDetails& map : job.getDiskMaps())
        bootDisks[map.getMappedLunId()] = map.isBootDisk();
    std::vector<std::string> records;
    const int code = getFsMetadataFromMappedLuns(bootDisks, records);
    // Records are converted only after the whole fetch succeeded, so a failure adds no sets to the
    // job.
    if (code != 0) {
        LOG_WARN("Failed fetching FS metadata from mapped LUNs, err %d", code);
        return code;
    }
    LOG_INFO("Successfully fetched FS metadata from mapped LUNs");
    // The position in the list goes into the conversion, and a record that makes no set leaves its
    // number unused: if record 1 of 0, 1 and 2 fails, the sets come from 0 and 2.
    for (size_t i = 0; i < records.size(); ++i)
        if (auto made = volumeSetFrom(convertGenericVolumeMetadata(records[i], static_cast<int>(i))))
            job.getVolumeSets().push_back(made);
    // Also 0 when no record made a set; only the fetch itself can fail this step.
    return 0;
}

int InitVolumeSets::getFsMetadataFromMappedLuns(std::map<std::string, bool>& bootDisks,
                                                std::vector<std::string>& records)
{
    RestoreController& job = restoreController();
    const std::string operation = job.getOpName();
    // The same bootDisks and records are handed to each service called, so the results gather in
    // the caller's one list. The lambda holds them by reference, along with the local operation
    // name.
    return runOnEveryService(
        [&](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.getFsMetadataFromMappedLuns(started, bootDisks, job.getObjectMappings(), records,
                                                       job.getOpenFiles(), job.getApplianceSanPorts(),
                                                       job.getHostSanPorts(), operation);
        },
        "RestoreService::getFsMetadataFromMappedLuns() returned %d",
        "InitVolumeSets: Failed to initialize volume sets, err %d");
}


// Uses the backup side's computation, so the same bytes give the same checksum in a backup and in
// a restore.
uint32_t InitVolumeSets::computeFileChecksum(const unsigned char* data, size_t length)
{
    return BackupController::computeChecksum(data, length);
}
