#pragma once
// The producer of a whole-disk copy: checks the target disk, locks every volume on it for the whole copy, and
// queues copy and verify items over the disk's whole length, the first 512 KiB last, so that a copy that stops
// early never leaves a target whose partition table already names data that was not written.
#include "hostagents/platform/handle.h"
#include "hostagents/velmor/src/work_producer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WorkQueue;

class BlockDeviceProcessor : public WorkProducer {
public:
    static constexpr uint64_t kHeadSize = 512 * 1024;

    // Each path goes through toDevicePath ("\\?\" becomes "\\.\", trailing separators go).
    BlockDeviceProcessor(const std::wstring& readPath, const std::wstring& sourcePath, const std::wstring& targetPath,
                         std::shared_ptr<WorkQueue> queue);
    // Closing the handles releases the volume locks; the runner destroys the producer after all workers are done.
    ~BlockDeviceProcessor() override;
    BlockDeviceProcessor(const BlockDeviceProcessor&) = delete;
    BlockDeviceProcessor& operator=(const BlockDeviceProcessor&) = delete;

    // 0, 41 (target smaller than the source), 46 (volumes cannot be listed, queue refused) or 66 (target is no
    // physical drive, is the disk read or holds the running system, or a volume of it cannot be locked).
    int32_t run() override;
    int32_t lockTargetVolumes();

    const std::wstring& readPath() const { return readPath_; }
    const std::wstring& targetPath() const { return targetPath_; }
    size_t lockedVolumeCount() const { return lockedVolumes_.size(); }

private:
    // 66 with its own message when the copy would overwrite the disk it reads or the one the system runs from.
    int32_t refuseUnsafeTarget(uint32_t diskNumber);

    std::wstring readPath_;
    std::wstring sourcePath_;
    std::wstring targetPath_;
    std::shared_ptr<WorkQueue> queue_;
    std::vector<platform::HANDLE> lockedVolumes_;
};

// The fixed volumes with an extent on disk n (GUID paths without their trailing separator): 0, 46 or 66.
int32_t findVolumesOnDisk(uint32_t diskNumber, std::vector<std::wstring>& volumes);
