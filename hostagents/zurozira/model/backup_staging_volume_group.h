#pragma once
// The staging volumes of a backup volume set: their preparation, unmount preparation and export in group order
// (each stopping at the first failure), the appliance's details of each volume, the "stagingVolumeGroup" element
// of the volume-set document and the "logicalVolumes" document of the staging volumes, and the volumes'
// configuration files, which the group holds open until the set hands them on.
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "hostagents/zurozira/model/staging_volume_group.h"

#include <memory>
#include <string>
#include <vector>

class BackupStagingVolume;

class BackupStagingVolumeGroup : public StagingVolumeGroup {
public:
    BackupStagingVolumeGroup() = default;
    // Closes the configuration files still held.
    ~BackupStagingVolumeGroup() override;

    int exportVolumes() override;
    // The "logicalVolumes" document: the disk manager's element of each staging volume (a NAS group writes each
    // volume's share mount point instead); 5055, output untouched, when one cannot be built.
    int getLogicalVolumeMetadata(std::string& metadata) override;

    // Hands each "stagingVolume" child to the staging volume made for the same source volume; children of no
    // volume are ignored and no volume is made. 0, or -22 when the root is not "stagingVolumeGroup".
    virtual int initialize(const std::string& text);
    virtual int prepareVolumes(bool fixUnaligned);
    virtual int prepareUnmountVolumes(bool unused);
    virtual std::vector<StagingVolumeDetails> getStagingVolumeDetails();
    // Each record goes to the first volume made for the same source volume; others are ignored. 0.
    virtual int setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& records);
    virtual std::vector<std::shared_ptr<AuxVolumeDetails>> getAdditionalEntities();
    // Whether any staging volume has a staging disk.
    virtual bool hasActiveStagingVolumes();
    // The "stagingVolumeGroup" element; 0.
    virtual int getMetadata(std::string& metadata);
    // Moves the group's configuration files into the caller's table, which then owns them; a name the caller
    // already holds keeps the caller's file and the group's is closed. 0.
    virtual int takeConfigFiles(ConfigFileTable& files);
    // Opens the staging volumes' configuration files into the group's table; nothing for a NAS group. 0, or 5053.
    virtual int collectConfigFiles();

    std::vector<std::shared_ptr<BackupStagingVolume>> getBackupVolumes() const;

private:
    ConfigFileTable configFiles_;
};
