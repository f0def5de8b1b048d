/*
 * Builds the cache's partition records and the rounded-up key they are matched by.
 */
#include "hostagents/zurozira/disk/partition_object.h"

PartitionObject::PartitionObject(std::weak_ptr<VolumeObject> volume, int32_t diskNumber, uint64_t startingOffset,
                                 int64_t length)
    : volume_(std::move(volume)), diskNumber_(diskNumber), startKey_(startKeyOf(startingOffset)), length_(length),
      startingOffset_(static_cast<int64_t>(startingOffset))
{}

// Adding 16064 makes the division round up: offset 1048576 gives 33419, offset 0 gives 0.
uint64_t PartitionObject::startKeyOf(uint64_t startingOffset) { return (startingOffset * 512 + 16064) / 16065; }

std::shared_ptr<PartitionObject> PartitionObject::wanted(uint64_t startKey, int64_t length)
{
    auto partition = std::make_shared<PartitionObject>(std::weak_ptr<VolumeObject>(), -1, 0, length);
    // The constructor derived key 0 from offset 0, so the requested key replaces it.
    partition->startKey_ = startKey;
    return partition;
}
