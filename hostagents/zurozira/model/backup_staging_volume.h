#pragma once
// The staging volume of a backup: the volume on the appliance's staging disks that receives the copy of one or
// more source volumes. It is sized from the source volumes (their capacity plus a growth percentage, rounded down
// to whole sectors), takes their file-system properties, is named after the first source component, and writes
// its "stagingVolume" element for the volume-set document. Held by shared pointer.
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "hostagents/zurozira/model/staging_volume.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DiskMapDetails;
class PhysicalComponent;
class ProtectableEntity;

class BackupStagingVolume : public StagingVolume {
public:
    BackupStagingVolume() = default;
    ~BackupStagingVolume() override = default;

    using StagingVolume::getMetadata;
    // The current "logicalVolume" element, built by the disk manager on first use.
    std::string fetchVolumeMetadata() override { return getCurrentVolMetadata(); }
    // The volume's map with the appliance's change identifier in its details.
    SyncerVolumeMetadataMap getSyncerVolumeMetadataMap() override;

    // From the protectable entities added to the volume; a non-zero size is taken as the data and staging size
    // as it stands, without growth. 0, or what initialize (components) answers.
    virtual int initialize(uint64_t size);
    // Sizes the volume and takes the first component's file-system properties and name. 0, 5044 for an empty
    // list, 1 when sizing or the file-system properties failed.
    virtual int initialize(const std::vector<std::shared_ptr<PhysicalComponent>>& components);
    // Takes the file-system properties of the "logicalVolume" children of this volume's "stagingVolume" element.
    // 0, or -22 for another element, one without "uuid" or one of another volume (nothing changed then).
    virtual int loadMetadata(const std::string& text);
    virtual void setSizeGrowthPercent(int32_t value) { growthPercent_ = value; }
    virtual int32_t getSizeGrowthPercent() const { return growthPercent_; }
    virtual void setRequestedFsType(const std::string& value) { requestedFsType_ = value; }
    virtual std::string getRequestedFsType() const { return requestedFsType_; }
    // The details' uuid: the source volume the staging volume was made for. The volume's own uuid (getUuid) is
    // the staging volume found on the host.
    virtual void setDetailsUuid(const std::string& value) { details_.setUuid(value); }
    // Names the volume after the entity when the entity has a name. 0, or -22 for no entity.
    virtual int initUuid(const std::shared_ptr<ProtectableEntity>& entity);
    virtual void addOtherNames(const std::vector<std::string>& names) { details_.addOtherNames(names); }
    virtual std::string getOtherNames() const { return details_.getOtherNames(); }
    virtual std::string getDetailsUuid() const { return details_.getUuid(); }
    virtual void setNasFileChangeLog(const std::string& value) { details_.setNasFileChangeLog(value); }
    virtual void setIndexFileList(const std::string& value) { details_.setIndexFileList(value); }
    virtual void setExtraText4(const std::string& value) { details_.setExtraText4(value); }
    virtual void setAsmCompatibility(const std::string& value) { details_.setAsmCompatibility(value); }
    virtual void setDatabaseCompatibility(const std::string& value) { details_.setDatabaseCompatibility(value); }
    virtual std::string getDatabaseCompatibility() const { return details_.getDatabaseCompatibility(); }
    virtual void setOracleStaging(bool value) { details_.setOracleStaging(value); }
    virtual void setAsmEnabled(bool value) { details_.setAsmEnabled(value); }
    virtual std::string getNasFileChangeLog() const { return details_.getNasFileChangeLog(); }
    virtual std::string getIndexFileList() const { return details_.getIndexFileList(); }
    virtual bool getOracleStaging() const { return details_.getOracleStaging(); }
    virtual bool getAsmEnabled() const { return details_.getAsmEnabled(); }
    virtual void setExtraFlag1(bool value) { details_.setExtraFlag1(value); }
    virtual bool getExtraFlag1() const { return details_.getExtraFlag1(); }
    virtual void setExtraFlag2(bool value) { details_.setExtraFlag2(value); }
    virtual bool getExtraFlag2() const { return details_.getExtraFlag2(); }
    virtual bool getGpfs() const { return details_.getGpfs(); }
    virtual void setGpfs(bool value) { details_.setGpfs(value); }
    virtual bool getGpfsEnabled() const { return details_.getGpfsEnabled(); }
    virtual void setGpfsEnabled(bool value) { details_.setGpfsEnabled(value); }
    virtual void setConvertFs(bool value) { details_.setConvertFs(value); }
    virtual bool getConvertFs() const { return details_.getConvertFs(); }
    virtual void setMkfs(bool value) { details_.setMkfs(value); }
    virtual bool getMkfs() const { return details_.getMkfs(); }
    virtual void setExtendFs(bool value) { details_.setExtendFs(value); }
    virtual bool getExtendFs() const { return details_.getExtendFs(); }
    virtual void setFreeSpace(uint64_t value) { details_.setFreeSpace(value); }
    virtual uint64_t getFreeSpace() const { return details_.getFreeSpace(); }
    virtual void setRawBlockDevice(bool value) { details_.setRawBlockDevice(value); }
    virtual bool getRawBlockDevice() const { return details_.getRawBlockDevice(); }
    virtual void setExtraFlag3(bool value) { details_.setExtraFlag3(value); }
    virtual bool getExtraFlag3() const { return details_.getExtraFlag3(); }
    virtual void setDataSize(uint64_t value) { details_.setDataSize(value); }
    virtual uint64_t getDataSize() const { return details_.getDataSize(); }
    virtual void setStagingSize(uint64_t value) { details_.setStagingSize(value); }
    virtual uint64_t getStagingSize() const { return details_.getStagingSize(); }
    // The capacity of the components' volumes, with the page files' space for a marked volume, as the data size;
    // that plus the growth as the staging size. Nothing is done once both are set. 0, or 5050 when a volume
    // cannot be measured (or there is none).
    virtual int computeSize(const std::vector<std::shared_ptr<PhysicalComponent>>& components);
    virtual bool getEnforceDiskSize() const { return details_.getEnforceDiskSize(); }
    virtual void setEnforceDiskSize(bool value) { details_.setEnforceDiskSize(value); }
    // Takes the file-system properties and the volume uuid of the component's path. 0, or 5051.
    virtual int initFSProp(const std::shared_ptr<PhysicalComponent>& component);
    // The "stagingVolume" element of the volume-set document; 0.
    virtual int getMetadata(std::string& metadata);
    virtual StagingVolumeDetails getStagingVolumeDetails() const { return details_; }
    virtual void setStagingVolumeDetails(const StagingVolumeDetails& details) { details_ = details; }
    virtual bool hasStagingDisks() { return !details_.getStagingDisks().empty(); }
    virtual bool getForcedLvm() const { return details_.getForcedLvm(); }
    virtual void setForcedLvm(bool value) { details_.setForcedLvm(value); }
    // Rewrites the file-system attributes of the cached element (when there is one) from the properties; 0.
    virtual int updateCurrentVolMetadata(const FsProp& prop);

    // Finds the staging LUNs on the host and records the disk found for each; stale devices of the LUNs are
    // removed first when asked (else only their volumes are unmounted), under the disk manager's device lock.
    // A volume without staging disks, or on a NAS share, has nothing to scan. 0, or 5046 when a LUN is not found.
    using MountableVolume::scanVolume;
    int scanVolume(bool removeStale, bool mapped) override;
    // Gives the volume a usable file system: keeps, extends, converts or formats it (a failed extension or
    // conversion formats instead), or for NFS staging describes the share. 0, the disk manager's code, 1 for NFS
    // staging this host does not serve, 5238 for a KVM volume on several disks, 5617 or 5047 when formatting fails.
    virtual int prepareVolume(bool fixUnaligned);
    // Records the volume's free space for the catalog; 0 or the disk manager's code.
    virtual int prepareUnmountVolume();
    // 0 at once for a NAS volume or one not found yet, else the disk manager's code.
    int exportVolume() override;
    // Removes the volume and takes its LUNs off the host under the device lock; 0, or 5045 when any step failed.
    int removeVolume() override;

    // The cached "logicalVolume" element, built by the disk manager when there is none yet and the volume has a
    // uuid; its mount point names the source volume.
    std::string getCurrentVolMetadata();
    // One per staging LUN found by the last scan.
    std::vector<LunDescriptor>& getLunDescriptors() { return lunDescriptors_; }

    // The disk maps that name a staging volume's disks to the disk manager.
    static std::vector<DiskMapDetails> diskMapsOf(StagingVolumeDetails& details);

private:
    int prepareNfsVolume();
    // The volume's file system is now of these properties; the cached metadata says so too.
    void adoptFsProp(const FsProp& prop);

    StagingVolumeDetails details_;
    std::vector<LunDescriptor> lunDescriptors_;
    int32_t growthPercent_ = 20;
    std::string requestedFsType_;
};
