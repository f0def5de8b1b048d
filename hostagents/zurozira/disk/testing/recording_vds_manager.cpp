#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

namespace disk_testing {

RecordingVdsManager::RecordingVdsManager(core_testing::CallJournal& journal) : journal_(journal)
{
    setVdsManager(this);
}

RecordingVdsManager::~RecordingVdsManager() { setVdsManager(nullptr); }

int RecordingVdsManager::findDisksOfVolume(std::string volumePath, std::set<std::string>& disks)
{
    int code = journal_.record("findDisksOfVolume " + volumePath);
    if (code == 0) {
        auto found = disksOfVolume.find(volumePath);
        if (found != disksOfVolume.end())
            disks.insert(found->second.begin(), found->second.end());
    }
    return code;
}

bool RecordingVdsManager::isClusteredVolume(std::string volumePath)
{
    journal_.record("isClusteredVolume " + volumePath);
    return clusteredVolumes.count(volumePath) != 0;
}

int RecordingVdsManager::releaseMountPoint(std::string mountPoint, bool force, std::string jobName,
                                           std::string mountDir)
{
    return journal_.record("releaseMountPoint " + mountPoint + " force=" + (force ? "true" : "false") +
                           " job=" + jobName + " dir=" + mountDir);
}

int RecordingVdsManager::onlineDiskNoFlag(std::string diskName)
{
    return journal_.record("onlineDiskNoFlag " + diskName);
}

} // namespace disk_testing
