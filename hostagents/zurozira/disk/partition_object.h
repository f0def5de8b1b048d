#pragma once
// One piece of a volume on one disk. It refers to its volume and its disk without owning them, so that the
// records of the cache never keep each other alive.
#include <cstdint>
#include <memory>

class DiskObject;
class VolumeObject;

class PartitionObject {
public:
    PartitionObject(std::weak_ptr<VolumeObject> volume, int32_t diskNumber, uint64_t startingOffset, int64_t length);
    virtual ~PartitionObject() = default;

    // The value partitions are matched by (in LUN requests and saved volume metadata): (offset * 512 + 16064) /
    // 16065 in unsigned 64-bit arithmetic. It must stay exactly this, as the appliance keeps such keys.
    static uint64_t startKeyOf(uint64_t startingOffset);
    // A wanted partition of a search: the given start key and length, starting offset 0, no volume and no disk.
    static std::shared_ptr<PartitionObject> wanted(uint64_t startKey, int64_t length);

    virtual int32_t getDiskNumber() const { return diskNumber_; }
    virtual uint64_t getStartKey() const { return startKey_; }
    virtual int64_t getStartingOffset() const { return startingOffset_; }
    virtual void setStartingOffset(int64_t offset) { startingOffset_ = offset; }
    virtual int64_t getLength() const { return length_; }
    virtual std::weak_ptr<VolumeObject> getVolume() const { return volume_; }
    virtual std::weak_ptr<DiskObject> getDisk() const { return disk_; }
    virtual void setDisk(std::weak_ptr<DiskObject> disk) { disk_ = std::move(disk); }

private:
    std::weak_ptr<VolumeObject> volume_;
    std::weak_ptr<DiskObject> disk_;
    int32_t diskNumber_;
    uint64_t startKey_;
    int64_t length_;
    int64_t startingOffset_;
};
