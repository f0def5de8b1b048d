#pragma once
// A volume of the cache, named by its volume GUID path with the trailing backslash, with its extents on disks.
#include "hostagents/zurozira/disk/disk_object.h"
#include "hostagents/zurozira/disk/storage_object.h"

#include <algorithm>
#include <memory>
#include <string>

class VolumeObject : public StorageObject {
public:
    VolumeObject(const std::string& name, uint64_t size) : StorageObject(name), size_(size) {}

    virtual void setSize(uint64_t size) { size_ = size; }
    virtual uint64_t getSize() const { return size_; }
    virtual void setBlockSize(uint64_t size) { blockSize_ = size; }
    virtual uint64_t getBlockSize() const { return blockSize_; }
    virtual void setFileRecordSize(int32_t size) { fileRecordSize_ = size; }
    virtual int32_t getFileRecordSize() const { return fileRecordSize_; }
    virtual std::string getDriveRoot() const { return driveRoot_; }
    virtual void setDriveRoot(const std::string& root) { driveRoot_ = root; }
    virtual void setFileSystemName(const std::string& name) { fileSystemName_ = name; }
    virtual std::string getFileSystemName() const { return fileSystemName_; }
    virtual void setLabel(const std::string& label) { label_ = label; }
    virtual std::string getLabel() const { return label_; }
    virtual void addPartition(std::shared_ptr<PartitionObject> partition)
    {
        partitions_.push_back(std::move(partition));
    }
    virtual void insertPartitions(PartitionList::const_iterator first, PartitionList::const_iterator last)
    {
        partitions_.insert(partitions_.end(), first, last);
    }
    virtual const PartitionList& getPartitions() const { return partitions_; }
    virtual void removePartition(const std::shared_ptr<PartitionObject>& partition)
    {
        partitions_.erase(std::remove(partitions_.begin(), partitions_.end(), partition), partitions_.end());
    }
    virtual void setBootVolume(bool boot) { bootVolume_ = boot; }
    virtual bool getBootVolume() const { return bootVolume_; }
    virtual void setSystemVolume(bool system) { systemVolume_ = system; }
    virtual bool getSystemVolume() const { return systemVolume_; }
    // The extents query answered that no disk holds the volume (a RAM disk, a folder volume): it is no volume
    // whose disks are still arriving, and waiting for them is pointless.
    virtual void setOnNoDisk(bool onNoDisk) { onNoDisk_ = onNoDisk; }
    virtual bool isOnNoDisk() const { return onNoDisk_; }

private:
    std::string driveRoot_;
    std::string fileSystemName_;
    std::string label_;
    uint64_t size_;
    uint64_t blockSize_ = 0;
    int32_t fileRecordSize_ = 0;
    PartitionList partitions_;
    bool bootVolume_ = false;
    bool systemVolume_ = false;
    bool onNoDisk_ = false;
};
