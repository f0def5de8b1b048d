#pragma once
// An application the agent discovers, protects or restores (a file system, a network share, a database found
// through its VSS writer, a Hyper-V virtual machine, an Oracle instance): its identity, backup components, the
// volume sets of the current job, its place in a failover cluster, its virtual-machine details and free
// properties, written as the "application" element of backup replies, job metadata and discovery. Held by shared
// pointer; services, job states and volume sets share it.
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"
#include "hostagents/zurozira/model/protectable_entity.h"

#include <cstdint>
#include <map>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class Hypervisor;
class LogicalComponent;
class PhysicalComponent;
struct VirtualDisk;
struct VirtualMachine;
class VolumeSet;
class XmlCommand;

class Application : public ProtectableEntity {
public:
    using VirtualDiskList = std::vector<std::shared_ptr<VirtualDisk>>;

    Application() = default;
    Application(const std::string& name, const std::string& displayName, const std::string& type,
                const std::string& friendlyType, const std::string& description)
        : ProtectableEntity(name, displayName, type, description), friendlyType_(friendlyType)
    {}

    // The "entity" element of the backup request's item when it has a name, else the entity's own.
    int toXml(std::string& out) override;
    // An application is protected through its components, not as a whole.
    bool isProtectable() const override { return false; }

    virtual std::string getFriendlyType() const { return friendlyType_; }
    virtual void setFriendlyType(const std::string& value) { friendlyType_ = value; }
    virtual int getIntValue2(int& out) const;
    virtual int setIntValue2(const int& value);
    virtual void addLogicalComponent(const std::shared_ptr<LogicalComponent>& component);
    // Removes the first entry holding the same object.
    virtual void removeLogicalComponent(const std::shared_ptr<LogicalComponent>& component);
    virtual void addPhysicalComponent(const std::shared_ptr<PhysicalComponent>& component);
    virtual void removePhysicalComponent(const std::shared_ptr<PhysicalComponent>& component);
    virtual void addLinkedObject(const std::shared_ptr<void>& object);
    virtual void removeLinkedObject(const std::shared_ptr<void>& object);
    virtual int32_t getIntValue1() const { return intValue1_; }
    virtual void setIntValue1(int32_t value) { intValue1_ = value; }
    virtual std::vector<std::shared_ptr<LogicalComponent>>& getLogicalComponents() { return logicalComponents_; }
    virtual std::vector<std::shared_ptr<PhysicalComponent>>& getPhysicalComponents() { return physicalComponents_; }
    virtual std::vector<std::shared_ptr<void>>& getLinkedObjects() { return linkedObjects_; }
    // The NAS volumes of the application, as the copy engine's volume map names them.
    virtual std::vector<NASVolumeMap>& getVolumeMappings() { return volumeMappings_; }
    // The "application" element as a document; 0, or -1 with `out` untouched for a Hyper-V writer application
    // whose machine cannot be had.
    virtual int saveAsXml(std::string& out);
    // Reads what saveAsXml wrote; this base reads nothing and answers 0.
    virtual int loadFromMetadata(const std::string& text);
    // Appends a name that is not empty and not yet there (exact comparison).
    virtual void addChildName(const std::string& name);
    virtual std::vector<std::string>& getChildNames() { return childNames_; }
    virtual std::shared_ptr<Cluster> getCluster() const { return cluster_; }
    virtual void setCluster(const std::shared_ptr<Cluster>& cluster,
                            const std::shared_ptr<Cluster::HostedApplication>& clusterApplication);
    virtual void setCluster(const std::shared_ptr<Cluster>& cluster) { cluster_ = cluster; }
    virtual std::shared_ptr<Cluster::HostedApplication> getClusterApplication() const { return clusterApplication_; }
    virtual std::shared_ptr<Hypervisor>& getHypervisor() { return hypervisor_; }
    virtual void setHypervisor(const std::shared_ptr<Hypervisor>& hypervisor) { hypervisor_ = hypervisor; }
    virtual std::shared_ptr<VirtualMachine> getVMDetails() { return virtualMachine_; }
    virtual void setVMDetails(const std::shared_ptr<VirtualMachine>& machine) { virtualMachine_ = machine; }
    // The "vm_device_blob" document of a Hyper-V writer's application, written into the open file (may be null)
    // and the file moved back to its start: 0, also when there is nothing to write; -1 on failure.
    virtual int generateDeviceBlob(std::FILE* file);
    virtual const std::string& getFullPath() const { return fullPath_; }
    virtual void setFullPath(const std::string& value) { fullPath_ = value; }
    virtual void setBackupItem(const BackupItem& item) { backupItem_ = item; }
    virtual BackupItem& getBackupItem() { return backupItem_; }
    virtual void setStagingDiskSize(uint64_t value) { stagingDiskSize_ = value; }
    virtual uint64_t getStagingDiskSize() const { return stagingDiskSize_; }
    virtual void setBootVolumeSnapshot(std::string value) { bootVolumeSnapshot_ = std::move(value); }
    virtual std::string getBootVolumeSnapshot() const { return bootVolumeSnapshot_; }
    // The volumes the application's data lies on, as the requestor's initialise-for-backup found them.
    virtual const std::vector<std::string>& getVolumes() const { return volumes_; }
    virtual void setVolumes(std::vector<std::string> volumes) { volumes_ = std::move(volumes); }
    virtual void setFlag1(bool value) { flag1_ = value; }
    virtual bool getFlag1() const { return flag1_; }
    virtual void setCustomApp(bool value) { customApp_ = value; }
    virtual bool isCustomApp() const { return customApp_; }
    virtual void setAppConsistency(std::string value) { appConsistency_ = std::move(value); }
    virtual std::string getAppConsistency() const { return appConsistency_; }
    // Callers append the job's sets through it; during a backup they are backup volume sets.
    virtual std::vector<std::shared_ptr<VolumeSet>>& getVolumeSets() { return volumeSets_; }
    virtual bool getFlag2() const { return flag2_; }
    virtual void setFlag2() { flag2_ = true; }
    virtual bool isBootVolume() const { return bootVolume_; }
    virtual void setBootVolume() { bootVolume_ = true; }
    virtual bool isHypervWriter() { return false; }
    virtual bool hasLvmUuid() const { return false; }
    // The virtual machine's disks; this base has none.
    virtual void getVirtualDisks(VirtualDiskList& out, int flag);
    virtual void setVirtualDisks(const VirtualDiskList& disks) { virtualDisks_ = disks; }
    virtual VirtualDiskList& getVirtualDisksRef() { return virtualDisks_; }
    // Appends a name not yet there (exact comparison); an empty name counts as a name.
    virtual void addUniqueName(const std::string& name);
    virtual std::vector<std::string>& getUniqueNames() { return uniqueNames_; }
    virtual void setSourceApplication(const std::shared_ptr<Application>& source) { sourceApplication_ = source; }
    virtual std::shared_ptr<Application> getSourceApplication() const { return sourceApplication_; }
    virtual std::string getLvmUuid() const { return std::string(); }
    virtual int32_t getIntValue3() const { return intValue3_; }
    virtual void setIntValue3(int32_t value) { intValue3_ = value; }
    virtual void setProperties(const std::map<std::string, std::string>& properties) { properties_ = properties; }
    virtual std::map<std::string, std::string>& getProperties() { return properties_; }
    virtual void setProperty(const std::string& key, const std::string& value) { properties_[key] = value; }
    // The empty string for a missing key.
    virtual std::string getProperty(const std::string& key) const;
    virtual void setIntProperties(const std::map<std::string, int32_t>& properties);
    virtual void setIntProperty(const std::string& key, int32_t value) { intProperties_[key] = value; }
    virtual std::map<std::string, int32_t>& getIntProperties() { return intProperties_; }
    // -1 for a missing key.
    virtual int32_t getIntProperty(const std::string& key) const;

private:
    void addDisks(XmlCommand& element);
    void addComponents(XmlCommand& element);
    void addCluster(XmlCommand& element);
    void addHypervisor(XmlCommand& element);
    void addVirtualMachine(XmlCommand& element);
    bool addHypervWriterDetails(XmlCommand& element);
    void addAppComponents(XmlCommand& element);

    int32_t intValue1_ = 0;
    int32_t intValue2_ = 0;
    std::string friendlyType_;
    std::string fullPath_;
    std::vector<std::shared_ptr<LogicalComponent>> logicalComponents_;
    std::vector<std::shared_ptr<PhysicalComponent>> physicalComponents_;
    BackupItem backupItem_;
    std::vector<std::shared_ptr<void>> linkedObjects_;
    std::vector<NASVolumeMap> volumeMappings_;
    std::vector<std::string> childNames_;
    std::shared_ptr<Cluster> cluster_;
    std::shared_ptr<Cluster::HostedApplication> clusterApplication_;
    std::shared_ptr<Hypervisor> hypervisor_;
    std::shared_ptr<VirtualMachine> virtualMachine_;
    VirtualDiskList virtualDisks_;
    std::vector<std::shared_ptr<VolumeSet>> volumeSets_;
    uint64_t stagingDiskSize_ = 0;
    std::string bootVolumeSnapshot_;
    std::vector<std::string> volumes_;
    std::string appConsistency_;
    std::vector<std::string> uniqueNames_;
    std::shared_ptr<Application> sourceApplication_;
    int32_t intValue3_ = 0;
    bool flag1_ = false;
    bool customApp_ = false;
    std::map<std::string, std::string> properties_;
    std::map<std::string, int32_t> intProperties_;
    bool flag2_ = false;
    bool bootVolume_ = false;
};
