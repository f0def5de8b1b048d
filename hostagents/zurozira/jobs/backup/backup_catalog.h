#pragma once
// The catalog of a backup, the "hostObjectMetadata" element of the "backup-finish" reply: the host at the
// consistency point, every application the job saw, every volume set with its live and staging volumes, and for
// each backup item the logical volumes that hold it. The appliance gives it back to the next backup of the job as
// the configuration file "Catalog.xml".
//
// On the way the catalog adds files to the job's configuration-file set: the device blob of each Hyper-V
// application and the index files the job left in its tmpdata folder. A name already in the set keeps its first
// file; the later one is closed.
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Application;
class BackupVolumeSet;
class Host;
class XmlCommand;

class BackupCatalog {
public:
    static constexpr int kErrorCreateConfigFile = 5191;
    static constexpr int kErrorSaveMetadataFile = 5036;
    // The blob of the job's first Hyper-V application; the next ones take "_2", "_3" ... after it, so that each
    // virtual machine's blob reaches the appliance.
    static constexpr const char* kDeviceBlobName = "vm_device_blob";

    // What the catalog describes.
    struct Job {
        // 1 out-of-band, 2 in-band.
        int32_t dataMovementMode = 2;
        // Written only for an in-band job.
        std::string persistentSnapshotSetId;
        std::string consistencyTime;
        // The job's folder below tmpdata holds its blobs and index files.
        std::string jobName;
        std::vector<std::shared_ptr<Application>> applications;
        std::vector<std::shared_ptr<BackupVolumeSet>> volumeSets;
        std::vector<BackupItem> backupItems;
    };

    // Fills the (empty) element from the host's details and the job. 0, or kErrorCreateConfigFile or
    // kErrorSaveMetadataFile when a device blob cannot be written; the catalog then ends at once.
    static int build(XmlCommand& hostObjectMetadata, const Host& host, const Job& job, ConfigFileTable& files);

    // The logical volumes of a backup item in the volume-set documents ("volumeSet" elements), copied in the order
    // found: the staging volume's own one in an out-of-band job, else those of the live volumes that the staging
    // volume holding the item's entity receives (every live volume of the set for an "Oracle" or "NFS" entity).
    static std::vector<std::unique_ptr<XmlCommand>>
    findLogicalVolumes(const BackupItem& item, const std::vector<std::unique_ptr<XmlCommand>>& volumeSetDocuments,
                       int32_t dataMovementMode);

private:
    static int addDeviceBlob(Application& application, const std::string& name, const std::string& jobName,
                             ConfigFileTable& files);
    static void addIndexFiles(const std::string& jobName, ConfigFileTable& files);
};
