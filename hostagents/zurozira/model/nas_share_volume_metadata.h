#pragma once
// The "logicalVolume" document of a volume that a restore points at a NAS share instead of a disk.
#include <string>

class NasMountReq;

// An NFS "logicalVolume" of the share (named server:path, with the request's NFS mount options and mount point)
// holding the request's "nas-share" element.
std::string nasShareVolumeMetadata(const NasMountReq& request, const std::string& mountPoint);

// The name a volume on the share goes by: server:path.
std::string nasShareVolumeName(const NasMountReq& request);
