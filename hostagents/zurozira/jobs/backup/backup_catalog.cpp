/*
 * Describes a backup job as a backupHost element under hostObjectMetadata and opens the files that
 * accompany it into a table of streams. build writes the host, the applications and the volume
 * sets, and then lists the backup items with the logical volumes findLogicalVolumes picks for
 * them. It calls addDeviceBlob for applications that VmDeviceBlob applies to and addIndexFiles
 * once after them. The parsed volume set documents are kept until the items are done, because that
 * search reads them. A failed device blob stops build with its code and leaves in both outputs
 * what was already added; missing index files and volume sets that do not parse are passed over.
 */
#include "hostagents/zurozira/jobs/backup/backup_catalog.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/vm_device_blob.h"
#include "hostagents/zurozira/session/job_files.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <utility>

namespace {

constexpr const char* kLogPrefix = "GatherAppMetadata::sendXmlResponse";

// The children of one name, in document order. Walked by hand: findChild keeps one cursor per element, which
// nested walks over the same element would share.
std::vector<const XmlCommand*> childrenNamed(const XmlCommand& parent, const char* name)
{
    // The pointers are borrowed from the parent's tree and are valid only as long as it is. No
    // match gives an empty list.
    std::vector<const XmlCommand*> found;
    for (const XmlCommand* child = parent.firstChild; child; child = child->nextSibling)
        if (child->name == name)
            found.push_back(child);
    return found;
}

// Walks the siblings itself for the same reason as childrenNamed. Null when there is no such
// child, which the copy helper in findLogicalVolumes accepts.
const XmlCommand* firstChildNamed(const XmlCommand& parent, const char* name)
{
    for (const XmlCommand* child = parent.firstChild; child; child = child->nextSibling)
        if (child->name == name)
            return child;
    return nullptr;
}

// Name, path and type must all agree exactly; letter case counts here, unlike in the uuid and
// mount point comparisons below.
bool entityMatches(const XmlCommand& entity, const BackupItem& item)
{
    return entity.getAttribute("entityName") == item.getName() && entity.getAttribute("entityPath") == item.getPath() &&
           entity.getAttribute("entityType") == item.getType();
}

// The job's folder below tmpdata; tmpdata itself for a job without a name, and none for a name that would lead
// out of tmpdata (the job name comes from the appliance's request).
bool jobFolder(const std::string& jobName, std::string& folder)
{
    // Checked before the name is joined to a path. On false the caller's folder is left as it was
    // and must not be used.
    if (!isPlainName(jobName))
        return false;
    folder = InstallationPaths::instance()->tmpDataDir;
    if (!jobName.empty())
        folder += "\\" + jobName;
    return true;
}

// Adds the stream under the name unless the name is taken; a stream not added is closed.
void addConfigFile(ConfigFileTable& files, const std::string& name, std::FILE* stream)
{
    // emplace keeps the earlier entry when the name is taken, so the new stream has no other
    // holder and would leak if it were not closed here.
    if (!files.emplace(name, stream).second)
        std::fclose(stream);
}

} // namespace

int BackupCatalog::build(XmlCommand& hostObjectMetadata, const Host& host, const Job& job, ConfigFileTable& files)
{
    // Each element is attached to its parent as soon as it is made, so an early return leaves no
    // element without an owner.
    auto* backupHost = new XmlCommand("backupHost");
    hostObjectMetadata.addChild(backupHost);
    backupHost->setAttribute("hostName", host.getHostName());
    backupHost->setAttribute("consistencyPoint", job.consistencyTime);
    backupHost->setAttribute("timeZone", host.getTimeZone());
    backupHost->setAttribute("isdst", host.isDst() ? "True" : "False");
    backupHost->setAttribute("ostype", host.getOsType());
    backupHost->setAttribute("osrelease", host.getOsRelease());
    backupHost->setAttribute("osversion", host.getOsVersion());
    backupHost->setAttribute("osarch", host.getOsArch());

    auto* applicationsAndVolumeSets = new XmlCommand("applicationsAndVolumesets");
    backupHost->addChild(applicationsAndVolumeSets);
    // Only mode 1 is written as "outofband". Mode 2 is written as "inband" like the remaining
    // values, but it can also carry the persistent snapshot set id.
    applicationsAndVolumeSets->setAttribute("datamovementmode", job.dataMovementMode == 1 ? "outofband" : "inband");
    if (job.dataMovementMode == 2 && !job.persistentSnapshotSetId.empty())
        applicationsAndVolumeSets->setAttribute("persistentsnapshotsetid", job.persistentSnapshotSetId);
    auto* applications = new XmlCommand("applications");
    applicationsAndVolumeSets->addChild(applications);
    auto* volumeSets = new XmlCommand("volumeSets");
    applicationsAndVolumeSets->addChild(volumeSets);

    int blobs = 0;
    for (const std::shared_ptr<Application>& application : job.applications) {
        std::string text;
        application->saveAsXml(text);
        // The application delivers its metadata as text, which is parsed back into an element so
        // that it can hang in this tree.
        applications->addChild(XmlCommand::create(text));
        if (!VmDeviceBlob::appliesTo(application->getType()))
            continue;
        // Counts only applications that get a blob. The first uses kDeviceBlobName unchanged and
        // the next ones add _2, _3 and so on, so the names stay distinct both in the job's folder
        // and in the table.
        ++blobs;
        const std::string name = blobs == 1 ? kDeviceBlobName : kDeviceBlobName + ("_" + std::to_string(blobs));
        if (int code = addDeviceBlob(*application, name, job.jobName, files); code != 0)
            return code;
    }

    // Runs after the blobs, so a blob keeps its place in the table if an index file has the same
    // name.
    addIndexFiles(job.jobName, files);

    // The parsed originals stay here for the item search below, while the result tree gets clones.
    // The two then have separate owners and separate sibling links.
    std::vector<std::unique_ptr<XmlCommand>> documents;
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : job.volumeSets) {
        std::string text;
        volumeSet->getMetadata(text);
        std::unique_ptr<XmlCommand> document(XmlCommand::create(text));
        // Metadata that does not parse leaves its volume set out of the result and out of the item
        // search, but does not fail the build.
        if (!document)
            continue;
        volumeSets->addChild(document->clone());
        documents.push_back(std::move(document));
    }

    // A second element named "applications", directly under backupHost. It lists the requested
    // backup items, whereas the one under applicationsAndVolumesets holds the applications' own
    // metadata.
    auto* items = new XmlCommand("applications");
    backupHost->addChild(items);
    for (const BackupItem& item : job.backupItems) {
        auto* element = new XmlCommand("application");
        element->setAttribute("name", item.getName());
        element->setAttribute("path", item.getPath());
        element->setAttribute("type", item.getType());
        element->setAttribute("options", item.getOptions());
        // The search returns clones it owns; release hands each one over to the item's element. An
        // item without a match is still listed, just without volumes.
        for (std::unique_ptr<XmlCommand>& volume : findLogicalVolumes(item, documents, job.dataMovementMode))
            element->addChild(volume.release());
        items->addChild(element);
    }
    return 0;
}

int BackupCatalog::addDeviceBlob(Application& application, const std::string& name, const std::string& jobName,
                                 ConfigFileTable& files)
{
    std::string folder;
    if (!jobFolder(jobName, folder)) {
        LOG_WARN("%s: Refusing the job name %s as a folder name for %s", kLogPrefix, jobName, name);
        return kErrorCreateConfigFile;
    }
    // Each level is made on its own; one that exists already is no failure, and opening the file tells.
    platform::createDirectoryW(platform::fromUtf8(InstallationPaths::instance()->tmpDataDir));
    platform::createDirectoryW(platform::fromUtf8(folder));
    const std::string path = folder + "\\" + name;
    // Opened for reading as well as writing, so the same stream can be read back later from the
    // table. An existing file of that name is emptied.
    std::FILE* stream = platform::openFileStream(path, "w+");
    if (!stream) {
        SystemError error;
        LOG_WARN("%s: Failed to create %s for writing: %s", kLogPrefix, path, error);
        return kErrorCreateConfigFile;
    }
    if (int code = application.generateDeviceBlob(stream); code != 0) {
        // The stream is not in the table yet, so it has to be closed here. The file itself stays
        // in the folder.
        std::fclose(stream);
        LOG_WARN("%s: generateDeviceBlob failed: %d", kLogPrefix, code);
        return kErrorSaveMetadataFile;
    }
    addConfigFile(files, name, stream);
    return 0;
}

void BackupCatalog::addIndexFiles(const std::string& jobName, ConfigFileTable& files)
{
    std::string folder;
    std::vector<platform::FolderEntry> entries;
    // Index files are optional: a refused job name or a folder that cannot be listed ends the step
    // without an error or a log line.
    if (!jobFolder(jobName, folder) || !platform::files().listFolder(folder, entries))
        return;
    int count = 0;
    for (const platform::FolderEntry& entry : entries) {
        // Letter case is ignored, so "Index_3.TXT.GZ" is taken as well, while "index.txt" is not.
        if (entry.isDirectory || !startsWithNoCase(entry.name, "index") || !endsWithNoCase(entry.name, ".txt.gz"))
            continue;
        std::FILE* stream = platform::openFileStream(folder + "\\" + entry.name, "r");
        // A file that cannot be opened is skipped, and the others are still collected.
        if (!stream)
            continue;
        addConfigFile(files, entry.name, stream);
        ++count;
    }
    LOG_INFO("%s: Sending back %d index files to the rovuzadir process on the appliance", kLogPrefix, count);
}

std::vector<std::unique_ptr<XmlCommand>>
BackupCatalog::findLogicalVolumes(const BackupItem& item, const std::vector<std::unique_ptr<XmlCommand>>& documents,
                                  int32_t dataMovementMode)
{
    std::vector<std::unique_ptr<XmlCommand>> found;
    // Clones the element, so the results do not depend on the documents. Null is ignored, which
    // lets callers pass the result of firstChildNamed unchecked.
    auto copy = [&found](const XmlCommand* element) {
        if (element)
            if (XmlCommand* clone = element->clone())
                found.emplace_back(clone);
    };
    const bool outOfBand = dataMovementMode == 1;
    for (const std::unique_ptr<XmlCommand>& document : documents) {
        // Only documents whose root is a volumeSet are searched. Each is handled alone, so a
        // staging volume is never matched with a live volume of another set.
        if (document->name != "volumeSet")
            continue;
        // The first logical volume of each live volume of the set that has one.
        std::vector<const XmlCommand*> liveLogicalVolumes;
        // Filled in step with liveLogicalVolumes: the same index gives a logical volume and the
        // live volume that contains it. A live volume without a logical volume enters neither
        // list, which keeps the indexes aligned.
        std::vector<const XmlCommand*> liveVolumesWithOne;
        for (const XmlCommand* group : childrenNamed(*document, "liveVolumeGroup"))
            for (const XmlCommand* live : childrenNamed(*group, "liveVolume"))
                if (const XmlCommand* logical = firstChildNamed(*live, "logicalVolume")) {
                    liveLogicalVolumes.push_back(logical);
                    liveVolumesWithOne.push_back(live);
                }

        for (const XmlCommand* group : childrenNamed(*document, "stagingVolumeGroup")) {
            for (const XmlCommand* staging : childrenNamed(*group, "stagingVolume")) {
                // The staging volume's uuid is the key that links it to live volumes in the
                // in-band cases below.
                const std::string uuid = staging->getAttribute("uuid");
                for (const XmlCommand* list : childrenNamed(*staging, "protectableEntities")) {
                    for (const XmlCommand* entity : childrenNamed(*list, "entity")) {
                        if (!entityMatches(*entity, item))
                            continue;
                        const std::string type = entity->getAttribute("entityType");
                        // Out of band, the answer is the staging volume's own logical volume; in
                        // band, it comes from the live volumes of the set.
                        if (outOfBand) {
                            copy(firstChildNamed(*staging, "logicalVolume"));
                        } else if (type == "Oracle" || type == "NFS") {
                            // For these two types, all the collected live logical volumes of the
                            // set are copied without comparing uuids.
                            for (const XmlCommand* logical : liveLogicalVolumes)
                                copy(logical);
                        } else {
                            for (size_t i = 0; i < liveLogicalVolumes.size(); ++i) {
                                const XmlCommand* logical = liveLogicalVolumes[i];
                                // A live volume fits if its logical volume's mount point holds the
                                // staging uuid or if its own uuid is the same. The check for an
                                // empty uuid keeps two volumes without one from counting as equal.
                                // With staging uuid "ab-1", a live volume with uuid "AB-1" matches
                                // whatever its mount point is.
                                if (equalsNoCase(logical->getAttribute("mountPoint"), uuid) ||
                                    (!uuid.empty() && equalsNoCase(liveVolumesWithOne[i]->getAttribute("uuid"), uuid)))
                                    copy(logical);
                            }
                        }
                    }
                }
                // Recoverable entities follow a narrower rule: in band only the mount point is
                // compared, with neither the live volume's uuid nor the Oracle and NFS case. An
                // item listed in both groups gets copies from both.
                for (const XmlCommand* list : childrenNamed(*staging, "recoverableEntities")) {
                    for (const XmlCommand* entity : childrenNamed(*list, "entity")) {
                        if (!entityMatches(*entity, item))
                            continue;
                        if (outOfBand) {
                            copy(firstChildNamed(*staging, "logicalVolume"));
                            continue;
                        }
                        for (const XmlCommand* logical : liveLogicalVolumes)
                            if (equalsNoCase(logical->getAttribute("mountPoint"), uuid))
                                copy(logical);
                    }
                }
            }
        }
    }
    // The order follows the documents and, within them, the staging volumes. Empty when nothing
    // matched, which is no error.
    return found;
}
