/*
 * Holds what is known of one physical disk and hands it out through plain getters and setters. The
 * constructor takes identity and size; the remaining facts are filled in afterwards, and
 * refreshDisk rewrites the layout facts when a disk has changed. The object takes no lock of its
 * own, so the manager guards changes to cached disks with its cacheLock_. Partitions are held by
 * shared pointers, so clearing the list does not destroy one that a volume still refers to.
 */
#pragma once
// A disk of the cache, named "\\.\PHYSICALDRIVE<n>", with what enumeration found of it.
#include "hostagents/zurozira/disk/storage_object.h"

#include <memory>
#include <string>
#include <vector>

// A declaration is enough for the shared pointers here; code that looks into a partition must
// include its header.
class PartitionObject;

using PartitionList = std::vector<std::shared_ptr<PartitionObject>>;

class DiskObject : public StorageObject {
public:
    // The number is read from the name; -1 when the name has no number.
    DiskObject(const std::string& name, const std::string& lunId, uint64_t size, uint32_t bytesPerSector,
               uint32_t enumerationPass);

    virtual void setLunId(const std::string& lunId) { lunId_ = lunId; }
    virtual std::string getLunId() const { return lunId_; }
    virtual int32_t getNumber() const { return number_; }
    virtual void addPartition(std::shared_ptr<PartitionObject> partition)
    {
        partitions_.push_back(std::move(partition));
    }
    // The range must not come from this disk's own list, as growing the vector would invalidate
    // its iterators.
    virtual void insertPartitions(PartitionList::const_iterator first, PartitionList::const_iterator last)
    {
        partitions_.insert(partitions_.end(), first, last);
    }
    virtual void clearPartitions() { partitions_.clear(); }
    // Refers to the live list: adding or clearing partitions invalidates iterators into it, so
    // walk it under the cache lock.
    virtual const PartitionList& getPartitions() const { return partitions_; }
    virtual void setSize(uint64_t size) { size_ = size; }
    virtual uint64_t getSize() const { return size_; }
    // Stored apart from the size in bytes; setting one does not update the other.
    virtual void setSizeInGiB(int64_t size) { sizeInGiB_ = size; }
    virtual int64_t getSizeInGiB() const { return sizeInGiB_; }
    virtual void setBytesPerSector(uint32_t bytes) { bytesPerSector_ = bytes; }
    virtual uint32_t getBytesPerSector() const { return bytesPerSector_; }
    virtual void setPartitionStyle(int32_t style) { partitionStyle_ = style; }
    virtual int32_t getPartitionStyle() const { return partitionStyle_; }
    virtual void setMbrSignature(uint32_t signature) { mbrSignature_ = signature; }
    virtual uint32_t getMbrSignature() const { return mbrSignature_; }
    virtual void setGptDiskId(const VdsObjectId& id) { gptDiskId_ = id; }
    virtual const VdsObjectId& getGptDiskId() const { return gptDiskId_; }
    virtual void setCaption(const std::string& caption) { caption_ = caption; }
    virtual std::string getCaption() const { return caption_; }
    virtual void setEnumerationPass(uint32_t pass) { enumerationPass_ = pass; }
    virtual uint32_t getEnumerationPass() const { return enumerationPass_; }
    virtual void setBootable(bool bootable) { bootable_ = bootable; }
    virtual bool getBootable() const { return bootable_; }
    virtual bool alwaysFalse() const { return false; }
    virtual void setScsiAddress(const std::string& adapter, uint16_t port, uint32_t bus, uint16_t target, uint16_t lun);
    // "<adapter>:<bus>:<target>:<lun>", empty when the adapter is not known.
    virtual std::string getScsiAddress() const;
    virtual std::string getScsiAdapter() const { return scsiAdapter_; }
    virtual uint32_t getScsiBus() const { return scsiBus_; }
    virtual uint16_t getScsiTarget() const { return scsiTarget_; }
    virtual uint16_t getScsiLun() const { return scsiLun_; }
    // VDS numbering: 1 online, 4 offline.
    virtual void setStatus(int32_t status) { status_ = status; }
    virtual int32_t getStatus() const { return status_; }
    virtual void setDynamic(bool dynamic) { dynamic_ = dynamic; }
    virtual bool getDynamic() const { return dynamic_; }

private:
    // While it is -1, setUniqueDiskSignature refuses the disk, as its diskpart script selects by
    // number.
    int32_t number_ = -1;
    std::string lunId_;
    std::string caption_;
    uint64_t size_;
    int64_t sizeInGiB_ = 0;
    uint32_t bytesPerSector_;
    uint32_t enumerationPass_;
    PartitionList partitions_;
    uint16_t scsiPort_ = 0;
    uint32_t scsiBus_ = 0;
    uint16_t scsiTarget_ = 0;
    uint16_t scsiLun_ = 0;
    std::string scsiAdapter_;
    // Windows numbering: 0 MBR, 1 GPT, 2 raw. It tells which of the next two identifiers applies:
    // the signature for 0, the GUID for 1.
    int32_t partitionStyle_ = 0;
    uint32_t mbrSignature_ = 0;
    VdsObjectId gptDiskId_{};
    bool bootable_ = false;
    int32_t status_ = 0;
    bool dynamic_ = false;
};
