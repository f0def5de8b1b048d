/*
 * Holds the records of snapshot sets in memory, each set keeping its snapshots in a map keyed by
 * volume name. A snapshot takes its set's id and context when it is added, has its status changed
 * together with the rest of the set, and gets its creation time and count after the commit.
 * Look-ups by snapshot id walk the map. There is no locking here: the provider calls the sets
 * while holding its own lock.
 */
#include "hostagents/zurozira/vss/tal_vss_snapshot_set.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"

#include <chrono>

namespace {

// Every snapshot reports this device: the provider makes no copy of its own to name.
constexpr const wchar_t* kSnapshotDevice = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";
constexpr const wchar_t* kMachine = L"LocalHost";
// 100-nanosecond intervals from 1601 to 1970.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

} // namespace

TalVssSnapshot::TalVssSnapshot(const GUID& snapshotId, const GUID& setId, const std::string& volumeName,
                               int32_t attributes)
    : id_(snapshotId), setId_(setId), volumeName_(volumeName), attributes_(attributes)
{}

platform::VSS_SNAPSHOT_PROP TalVssSnapshot::getProperties() const
{
    platform::VSS_SNAPSHOT_PROP properties;
    properties.m_SnapshotId = id_;
    properties.m_SnapshotSetId = setId_;
    properties.m_lSnapshotsCount = snapshotsCount_;
    properties.m_pwszSnapshotDeviceObject = kSnapshotDevice;
    properties.m_pwszOriginalVolumeName = platform::fromUtf8(volumeName_);
    properties.m_pwszOriginatingMachine = kMachine;
    properties.m_pwszServiceMachine = kMachine;
    properties.m_ProviderId = TalVssSwProvider::kProviderId;
    properties.m_lSnapshotAttributes = attributes_;
    properties.m_tsCreationTimestamp = creationTimestamp_;
    properties.m_eStatus = status_;
    return properties;
}

void TalVssSnapshot::setCreationTimestamp()
{
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give the 100-nanosecond units of a file time: one second after
    // the start of 1970 adds 1,000,000,000 / 100 = 10,000,000 to the constant.
    creationTimestamp_ =
        kUnixEpochAsFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

void TalVssSwSnapshotSet::addSnapshot(const GUID& snapshotId, const std::string& volumeName)
{
    snapshots_.emplace(volumeName, TalVssSnapshot(snapshotId, id_, volumeName, context_));
}

bool TalVssSwSnapshotSet::deleteSnapshot(const GUID& snapshotId, int32_t* deletedCount, GUID* nondeletedId)
{
    // The map is keyed by volume, so the id has to be searched for. The output values are written
    // only on a match, which lets the provider try one set after the other with the same pointers.
    for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
        if (it->second.getId() == snapshotId) {
            snapshots_.erase(it);
            if (deletedCount)
                *deletedCount = 1;
            if (nondeletedId)
                *nondeletedId = GUID{};
            return true;
        }
    }
    return false;
}

void TalVssSwSnapshotSet::deleteAllSnapshots(int32_t* deletedCount, GUID* nondeletedId)
{
    // The size has to be read before the map is cleared, or the count would be 0.
    if (deletedCount)
        *deletedCount = static_cast<int32_t>(snapshots_.size());
    if (nondeletedId)
        *nondeletedId = GUID{};
    snapshots_.clear();
}

bool TalVssSwSnapshotSet::containsSnapshot(const GUID& snapshotId) const
{
    for (const auto& entry : snapshots_)
        if (entry.second.getId() == snapshotId)
            return true;
    return false;
}

bool TalVssSwSnapshotSet::getSnapshotProperties(const GUID& snapshotId, platform::VSS_SNAPSHOT_PROP& properties) const
{
    for (const auto& entry : snapshots_) {
        if (entry.second.getId() == snapshotId) {
            properties = entry.second.getProperties();
            return true;
        }
    }
    return false;
}

void TalVssSwSnapshotSet::setState(int32_t status)
{
    for (auto& entry : snapshots_)
        entry.second.setStatus(status);
}

void TalVssSwSnapshotSet::appendSnapshots(std::vector<TalVssSnapshot>& copies) const
{
    // Copies, so later changes to the set do not reach the caller's list.
    for (const auto& entry : snapshots_)
        copies.push_back(entry.second);
}

void TalVssSwSnapshotSet::postCommit(int32_t snapshotsCount)
{
    // The clock is read for each snapshot, so the creation times within one set can differ
    // slightly.
    for (auto& entry : snapshots_) {
        entry.second.setCreationTimestamp();
        entry.second.setSnapshotsCount(snapshotsCount);
        entry.second.setStatus(platform::VSS_SS_CREATED);
    }
}
