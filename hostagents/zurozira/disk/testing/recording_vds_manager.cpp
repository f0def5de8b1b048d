#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

#include "hostagents/zurozira/disk/records/lun_extent.h"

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

namespace {

// The journal's code, else the answer set for the key (-1 when none is).
template <typename Answer, typename Use>
int answerFor(int code, const std::map<std::string, Answer>& answers, const std::string& key, Use use)
{
    if (code != 0)
        return code;
    auto found = answers.find(key);
    if (found == answers.end())
        return -1;
    use(found->second);
    return 0;
}

} // namespace

int RecordingVdsManager::findVolumeUuid(std::string path, std::string& volumeUuid, bool forceOob)
{
    int code = journal_.record("findVolumeUuid " + path + " forceOob=" + (forceOob ? "1" : "0"));
    return answerFor(code, volumeUuids, path, [&](const std::string& uuid) { volumeUuid = uuid; });
}

int RecordingVdsManager::computeSize(std::string path, uint64_t& size, uint64_t* freeBytes)
{
    int code = journal_.record("computeSize " + path);
    return answerFor(code, sizes, path, [&](const std::pair<uint64_t, uint64_t>& answer) {
        size = answer.first;
        if (freeBytes)
            *freeBytes = answer.second;
    });
}

int RecordingVdsManager::findLunExtents(std::string path, std::vector<LunExtent>& extents)
{
    int code = journal_.record("findLunExtents " + path);
    return answerFor(code, lunExtents, path, [&](const std::vector<LunExtent>& answer) {
        extents.insert(extents.end(), answer.begin(), answer.end());
    });
}

int RecordingVdsManager::getVolumeForFile(std::string path, std::string& volume)
{
    int code = journal_.record("getVolumeForFile " + path);
    return answerFor(code, volumesOfFiles, path, [&](const std::string& answer) { volume = answer; });
}

} // namespace disk_testing
