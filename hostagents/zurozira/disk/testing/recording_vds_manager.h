#pragma once
// A disk manager for tests of its callers: records the volume and disk calls in a journal and answers from the
// disks and cluster marks the test gives it; any recorded call can be made to fail through the journal.
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <map>
#include <set>
#include <string>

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
    int releaseMountPoint(std::string mountPoint, bool force, std::string jobName,
                          std::string mountDir) override;
    int onlineDiskNoFlag(std::string diskName) override;

    // The disks under each volume path, and the paths that lie on cluster disks.
    std::map<std::string, std::set<std::string>> disksOfVolume;
    std::set<std::string> clusteredVolumes;

private:
    core_testing::CallJournal& journal_;
};

} // namespace disk_testing
