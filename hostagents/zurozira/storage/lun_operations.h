#pragma once
// The storage-management service's work on the LUNs the appliance presents and takes away: finding their disks,
// preparing their volumes, taking them off the host before and after the appliance unmaps them, and cleaning up
// devices left behind by LUNs that are gone. Each runs on the service thread and goes to the process-wide disk
// manager for every call; what the disk manager did before a failure stays done. The result is 0 or the agent's
// code for the step that failed (the disk manager's own code only reaches the log).
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"

#include <string>
#include <vector>

namespace lun_operations {

using LunList = std::vector<LunDescriptor>;
using SanPortList = std::vector<SanPortDetails>;

// Clears what earlier devices of the LUNs left behind (a failure there is only logged), finds each LUN's disk
// and has the volumes enumerated again. 0, or 5062 when a LUN's disk is not found.
int scanLuns(const LunList& luns, const SanPortList& sanPorts);
// Finds each LUN's disk and hands the disks, by every name they go by, to the disk manager to prepare their
// volumes. 0, 5062 when a LUN's disk is not found, or 5163 when the preparation fails.
int prepareVolumes(const LunList& luns, bool mountVolumes, bool renameDiskGroup, const std::string& diskGroupName);
// Before the appliance unmaps them: takes the LUNs' disks out of the cluster, unmounts their volumes and takes
// them offline. 0, or 5060 (nothing taken offline).
int removeMappedLuns(const LunList& luns, const SanPortList& sanPorts, bool ignoreDependencies);
// After the appliance unmapped them: clears what they left on dynamic disks and rescans the disks. 0 or 5060.
int removeUnmappedLuns(const LunList& luns, const SanPortList& sanPorts, bool ignoreDependencies);
// Empties staleLuns and lets the disk manager put there the LUNs whose devices it found stale, given the valid
// ones. 0 or 5095.
int cleanupStaleDevices(const LunList& validLuns, LunList& staleLuns, const SanPortList& sanPorts);

} // namespace lun_operations
