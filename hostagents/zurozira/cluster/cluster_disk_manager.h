#pragma once
// What the cluster disk operations ask of the disk manager: a disk's layout facts (its identity in the cluster), whether
// another disk of the host carries the same identity, and which volume holds a path. The disk manager depends on
// this library, not the other way round, so it installs its answers when it is made; each call reaches the
// process-wide disk manager afresh (which first lets it reconnect to VDS after a VDS restart).
#include <cstdint>
#include <string>

class ClusterDiskManager {
public:
    virtual ~ClusterDiskManager() = default;
    // Partition style (0 MBR, 1 GPT, 2 RAW), MBR signature and, for GPT, the disk id in braces and upper case; 0, or
    // -1 with the outputs untouched when the disk manager does not know the disk.
    virtual int getLunLayoutInformation(const std::string& diskName, int32_t& partitionStyle, uint32_t& mbrSignature,
                                        std::string& gptDiskId) = 0;
    // False when another disk carries the disk's MBR signature or GPT id.
    virtual bool isDriveLayoutIdUnique(const std::string& diskName) = 0;
    // 0 and the GUID path of the volume that holds the path, or an error after logging it.
    virtual int getVolumeForFile(const std::string& path, std::string& volume) = 0;
};

// The installed disk manager; null before the disk manager is made (no disk is known then). Not owned.
ClusterDiskManager* clusterDiskManager();
void setClusterDiskManager(ClusterDiskManager* manager);
