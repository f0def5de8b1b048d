#pragma once
// A live volume group over a list of volumes that a test fills.
#include "hostagents/zurozira/model/live_volume_group.h"
#include "hostagents/zurozira/model/testing/call_log.h"

class FakeLiveVolumeGroup : public LiveVolumeGroup {
public:
    explicit FakeLiveVolumeGroup(CallLogPtr log) : log(std::move(log)) {}

    std::vector<std::shared_ptr<LiveVolume>> getVolumes() const override { return volumes; }
    // One pair per current mount point of each volume whose LUN-map flag is set; unmounted ones are left out.
    int assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs) override;
    // As the real group: no journal volumes, no unknown file systems, no empty mount points.
    int getMountPoints(std::vector<std::string>& mountPoints) override;

    CallLogPtr log;
    std::vector<std::shared_ptr<LiveVolume>> volumes;
    int assignResult = 0;
};
