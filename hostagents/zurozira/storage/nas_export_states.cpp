/*
 * Publishes volumes of this host over NFS and SMB, or withdraws them, as an XML request asks. Both
 * steps start alike: the request text becomes a list of ExportVolume records, the host's protocols
 * are checked, and then the disk manager is called volume by volume. Exporting goes over that list
 * three times (notice, validation, export), and the success reply is built from the volumes the
 * last pass recorded. Withdrawing goes over it once and carries on after a failure. Codes travel
 * as plain return values, with 0 for success.
 */
#include "hostagents/zurozira/storage/nas_export_states.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/nas_export_names.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

#include <memory>

namespace {

// Stands for an empty request text only; a text that yields no volume ends with 5205 instead.
constexpr int kExportUnparsable = 5001;
// A disk manager that could not be made answers every call with this.
constexpr int kExportNoDiskManager = -1;

// Every "exportvolume" of every "modifyexports" of the request, in document order: 0, 5001 for an empty request,
// 5206 when a volume's sub-folder would leave it, else 5205 when it names none.
int readExportVolumes(const std::string& text, const char* who, std::vector<ExportVolume>& volumes)
{
    if (text.empty()) {
        LOG_INFO("%s: the request is empty, err %d", who, kExportUnparsable);
        return kExportUnparsable;
    }
    XmlCommand request;
    request.parse(text);
    for (const XmlCommand* modify = request.firstChild; modify; modify = modify->nextSibling) {
        if (modify->name != NasExportNames::kModifyExports)
            continue;
        for (const XmlCommand* element = modify->firstChild; element; element = element->nextSibling) {
            if (element->name != NasExportNames::kExportVolume)
                continue;
            // A fresh record per element, so nothing read for one volume carries over into the
            // next.
            ExportVolume volume;
            volume.readXml(element);
            // The sub-folder comes from the appliance: one that climbs out of the volume would export whatever
            // lies above it.
            if (!volume.isSubdirBelowMountPoint()) {
                LOG_WARN("%s: the subdirpath \"%s\" of %s leaves the volume, err %d", who, volume.subdirPath,
                         volume.mountPoint, NasExport::kErrorInvalidExport);
                // One bad volume refuses the whole request: with two good volumes before it, the
                // caller still gets an empty list and 5206.
                volumes.clear();
                return NasExport::kErrorInvalidExport;
            }
            volumes.push_back(volume);
        }
    }
    // Reached both when there is no "modifyexports" and when those present hold no "exportvolume".
    if (volumes.empty()) {
        LOG_WARN("No exports specified");
        return NasExport::kErrorMissingShares;
    }
    return 0;
}

// Whether this host exports over either protocol; a host that exports over none has nothing to do a request with.
bool exportsAnyProtocol(const char* who)
{
    OsdepVdsManager* manager = getVdsManager();
    // One protocol is enough. A missing disk manager counts as exporting nothing, so the callers
    // answer 697 for it here.
    if (manager != nullptr && (manager->supportsNfsExport() || manager->supportsSmbExport()))
        return true;
    LOG_WARN("%s: this host exports no NAS share, err %d", who, NasExport::kErrorExportNotSupported);
    return false;
}

template <typename Record>
std::string recordText(const Record& record)
{
    // The unique_ptr takes over the element that writeXml hands out and frees it once its text is
    // taken; a null element becomes an empty string.
    std::unique_ptr<XmlCommand> element(record.writeXml());
    return element ? element->toXml(true) : std::string();
}

// A volume's rules as the disk manager takes them: the clients of its NFS rules (those of the last NFS rule
// first, each rule's own in their order) and its SMB rules, every one as its XML text.
struct ExportTexts {
    std::vector<std::string> nfsClients;
    std::vector<std::string> smbRules;
};

ExportTexts exportTexts(const ExportVolume& volume)
{
    ExportTexts texts;
    for (const ExportRule& rule : volume.rules) {
        if (rule.protocol == NasExportNames::kNfs) {
            // Each rule's clients are gathered first and put in front as one block. NFS rules with
            // clients [a, b] and then [c] give c, a, b; inserting client by client at the front
            // would also reverse a and b.
            std::vector<std::string> clients;
            for (const ExportClient& client : rule.clients)
                clients.push_back(recordText(client));
            texts.nfsClients.insert(texts.nfsClients.begin(), clients.begin(), clients.end());
        } else {
            // Any protocol other than NFS lands here, and the rule goes in whole, while an NFS
            // rule contributes only its clients.
            texts.smbRules.push_back(recordText(rule));
        }
    }
    return texts;
}

} // namespace

NasExport::NasExport(StorageMgmtController& controller)
    : StorageMgmtState(controller, 10, "NasExport: Sending XML response to the client: %s ")
{}

int NasExport::step()
{
    LOG_INFO("NasExport: export NAS share");
    // Both lists start empty, so a reply cannot show volumes of an earlier run.
    requested_.clear();
    exported_.clear();
    if (const int read = readExportVolumes(storageController().getRequestText(), "NasExport", requested_); read != 0)
        return read;
    if (!exportsAnyProtocol("NasExport::exportShare"))
        return kErrorExportNotSupported;
    OsdepVdsManager* manager = getVdsManager();
    if (manager == nullptr)
        return kExportNoDiskManager;

    // A volume without rules is accepted: it gets the clearing notice here and goes through the
    // passes below with empty client and rule lists.
    for (const ExportVolume& volume : requested_) {
        // A notice only prepares the disk manager for what follows; the export itself reports.
        if (!volume.rules.empty())
            manager->prepareVolumeExport(volume.mountPoint);
        else
            manager->clearVolumeExport(volume.mountPoint);
    }

    // This pass must finish for all volumes before the next one starts. If it were merged with the
    // export loop, a rule refused on the second volume would come after the first was already
    // exported.
    for (const ExportVolume& volume : requested_) {
        const std::string path = volume.getExportPath();
        LOG_INFO("Export req for exportPath %s", path);
        const ExportTexts texts = exportTexts(volume);
        std::string error;
        LOG_INFO("Validating NFS export");
        if (const int code = manager->validateNfsExports(path, texts.nfsClients, error); code != 0) {
            LOG_WARN("%s: Failed validating NFS exports - %d - %s", "NasExport::exportShare", code, error);
            return code;
        }
        LOG_INFO("Validating SMB export");
        // Emptied so that the SMB warning cannot show text left by the NFS check.
        error.clear();
        if (const int code = manager->validateSmbExports(path, texts.smbRules, error); code != 0) {
            LOG_WARN("%s: Failed validating SMB exports - %d - %s", "NasExport::exportShare", code, error);
            return code;
        }
    }

    for (const ExportVolume& volume : requested_) {
        const std::string path = volume.getExportPath();
        LOG_INFO("Export req for exportPath %s", path);
        const ExportTexts texts = exportTexts(volume);
        // The same list is handed to the NFS and the SMB listing; the reply's rules are read from
        // what it holds after both.
        std::vector<std::string> inForce;
        std::string mountPoint = volume.mountPoint;
        LOG_INFO("Exporting via NFS");
        int code = manager->exportNfsShare(mountPoint, path, texts.nfsClients, true);
        if (code == 0)
            code = manager->getNfsExports(path, inForce);
        if (code == 0) {
            LOG_INFO("Exporting via SMB");
            // Set again from the volume, so the SMB export starts from the requested mount point
            // whatever the NFS call left in the variable.
            mountPoint = volume.mountPoint;
            code = manager->exportSmbShare(mountPoint, path, texts.smbRules, true);
        }
        // Each call runs only while the code is still 0, so the code returned below is that of the
        // first call that failed.
        if (code == 0)
            code = manager->getSmbExports(path, inForce);
        if (code != 0) {
            // Volumes exported before stay exported, as the appliance asked; it hears that the request failed.
            LOG_WARN("%s: Failed exporting %s - %d", "NasExport::exportShare", path, code);
            return code;
        }
        // The copy keeps the volume's own data but drops the requested rules. They are replaced by
        // those the disk manager lists, so the reply tells what is in force rather than what was
        // asked for.
        ExportVolume done = volume;
        done.rules.clear();
        for (const std::string& text : inForce) {
            XmlCommand element;
            element.parse(text);
            ExportRule rule;
            rule.readXml(&element);
            done.rules.push_back(rule);
        }
        // Recorded only after both exports and both listings succeeded.
        exported_.push_back(done);
    }
    return 0;
}

void NasExport::addReplyContent(XmlCommand& reply, int code)
{
    // A failed request names no volume, even when exported_ already holds some that were exported
    // before the failure.
    if (code != 0) {
        reply.setAttribute(StorageMgmtNames::kMessage, getErrorMessage(code));
        return;
    }
    // Neither the map nor the volume elements are deleted here; they are handed on through
    // addChild.
    auto* map = new XmlCommand(NasExportNames::kExportedMap);
    for (const ExportVolume& volume : exported_)
        map->addChild(volume.writeXml());
    reply.addChild(map);
}

NasUnexportall::NasUnexportall(StorageMgmtController& controller)
    : StorageMgmtState(controller, 11, "NasUnexportall: Sending XML response to the client: %s ")
{}

int NasUnexportall::step()
{
    LOG_INFO("NasUnexportall: unexport NAS share");
    volumes_.clear();
    if (const int read = readExportVolumes(storageController().getRequestText(), "NasUnexportall", volumes_);
        read != 0)
        return read;
    if (!exportsAnyProtocol("NasUnexportall::unexportShares"))
        return NasExport::kErrorExportNotSupported;
    OsdepVdsManager* manager = getVdsManager();
    if (manager == nullptr)
        return kExportNoDiskManager;
    int first = 0;
    for (const ExportVolume& volume : volumes_) {
        // Only the export path counts; rules given with the volume are not looked at.
        const int code = manager->unexportShare(volume.getExportPath(), true);
        if (code != 0) {
            LOG_WARN("%s: Failed to unexport %s - %d", "NasUnexportall::unexportShares", volume.getExportPath(), code);
            // Later failures are only logged. If three volumes answer 0, 7 and 9, all three are
            // tried and the step returns 7.
            if (first == 0)
                first = code;
            continue;
        }
        manager->clearVolumeExport(volume.mountPoint);
    }
    return first;
}

int NasUnexportall::sendResponse(int code)
{
    XmlCommand reply(StorageMgmtNames::kStorageMgmt);
    fillStorageMgmtReply(reply, StorageMgmtNames::kOpNasExport, code, false);
    const int sent =
        sendStorageMgmtReply(storageController(), reply, "NasUnexportall: Sending XML response to the client: %s ");
    // A reply that was sent for a failed request still gives 1: code 697 with sent 0 gives 1, and
    // only code 0 with sent 0 gives 0.
    return code != 0 || sent != 0 ? 1 : 0;
}
