#pragma once
// Volume maps as the image's volume sets list them after a mount: where a backed-up volume is mounted now.
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"

#include <string>

namespace oracle_testing {

// A file-system volume mounted at `mounted`, or with `asmVolume`, a volume of the mounted diskgroup `mounted`
// standing for the backed-up diskgroup `backedUp`.
inline RestoreVolumeMetadataMap volumeMap(const std::string& backedUp, const std::string& mounted,
                                          bool asmVolume = false)
{
    VolumeDetails before;
    VolumeDetails now;
    if (asmVolume) {
        before.setVolumeType("asm");
        before.setVolumeGroup(backedUp);
        before.setMountPoint("/backed/up/" + backedUp);
        now.setVolumeType("asm");
        now.setVolumeGroup(mounted);
        now.setMountPoint("/mounted/" + mounted);
    } else {
        before.setMountPoint(backedUp);
        before.setVolumeGroup("vg_backed");
        now.setMountPoint(mounted);
        now.setVolumeGroup("vg_mounted");
    }
    RestoreVolumeMetadataMap entry;
    entry.setVolumeDetails(before);
    entry.setCurrentVolumeDetails(now);
    return entry;
}

} // namespace oracle_testing
