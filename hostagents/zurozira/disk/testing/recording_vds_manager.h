#pragma once
// A disk manager for tests of its callers: records the volume and disk calls in a journal and answers from the
// disks, cluster marks, volumes, sizes and extents the test gives it; any recorded call can be made to fail through
// the journal. A volume lookup for a path the test gave no answer for fails with -1, as nothing holds that path.
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace disk_testing {

class RecordingVdsManager : public OsdepVdsManager {
public:
    // Installs itself as the process-wide manager while it lives.
    explicit RecordingVdsManager(core_testing::CallJournal& journal);
    ~RecordingVdsManager() override;

    // Journal lines: "findDisksOfVolume <path>", "isClusteredVolume <path>", "releaseMountPoint <mount point>
    // force=<true|false> job=<name> dir=<folder>", "onlineDiskNoFlag <disk>".
    int findDisksOfVolume(std::string volumePath, std::set<std::string>& disks) override;
    bool isClusteredVolume(std::string volumePath) override;
    int releaseMountPoint(std::string mountPoint, bool force, std::string jobName, std::string mountDir) override;
    int onlineDiskNoFlag(std::string diskName) override;
    // "findVolumeUuid <path> forceOob=<0|1>", "computeSize <path>", "findLunExtents <path>",
    // "getVolumeForFile <path>".
    int findVolumeUuid(std::string path, std::string& volumeUuid, bool forceOob) override;
    int computeSize(std::string path, uint64_t& size, uint64_t* freeBytes) override;
    int findLunExtents(std::string path, std::vector<LunExtent>& extents) override;
    int getVolumeForFile(std::string path, std::string& volume) override;

    // The disks under each volume path, and the paths that lie on cluster disks.
    std::map<std::string, std::set<std::string>> disksOfVolume;
    std::set<std::string> clusteredVolumes;
    // By path: the volume that holds it, its size and free bytes, its extents, and the volume of a file.
    std::map<std::string, std::string> volumeUuids;
    std::map<std::string, std::pair<uint64_t, uint64_t>> sizes;
    std::map<std::string, std::vector<LunExtent>> lunExtents;
    std::map<std::string, std::string> volumesOfFiles;

private:
    core_testing::CallJournal& journal_;
};

} // namespace disk_testing
