#pragma once
// A live volume group over a list of volumes that a test fills.
#include "hostagents/zurozira/model/live_volume_group.h"
#include "hostagents/zurozira/model/testing/call_log.h"

class FakeLiveVolumeGroup : public LiveVolumeGroup {
public:
    explicit FakeLiveVolumeGroup(CallLogPtr log) : log(std::move(log)) {}

    // One pair per current mount point of each volume whose LUN-map flag is set; unmounted ones are left out.
    int assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs) override;

    CallLogPtr log;
    // The group's own list, which a test fills.
    std::vector<std::shared_ptr<LiveVolume>>& volumes = volumes_;
    int assignResult = 0;
};
