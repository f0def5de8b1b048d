#pragma once
// The agent's own provider keeps no shadow copies, only these records of what VSS asked it to prepare: a snapshot set
// and its snapshots, one per volume.
#include "hostagents/platform/vss_provider.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TalVssSnapshot {
public:
    TalVssSnapshot(const GUID& snapshotId, const GUID& setId, const std::string& volumeName, int32_t attributes);

    // The properties record; texts in wide characters.
    platform::VSS_SNAPSHOT_PROP getProperties() const;
    const GUID& getId() const { return id_; }
    void setStatus(int32_t status) { status_ = status; }
    // Now (UTC), as the creation time.
    void setCreationTimestamp();
    void setSnapshotsCount(int32_t count) { snapshotsCount_ = count; }

private:
    GUID id_;
    GUID setId_;
    std::string volumeName_;
    int64_t creationTimestamp_ = 0;
    int32_t status_ = platform::VSS_SS_UNKNOWN;
    int32_t attributes_;
    int32_t snapshotsCount_ = 1;
};

class TalVssSwSnapshotSet {
public:
    TalVssSwSnapshotSet(const GUID& setId, int32_t context) : id_(setId), context_(context) {}

    // A volume the set already holds keeps its first snapshot.
    void addSnapshot(const GUID& snapshotId, const std::string& volumeName);
    // false when the set has no snapshot of that id.
    bool deleteSnapshot(const GUID& snapshotId, int32_t* deletedCount, GUID* nondeletedId);
    void deleteAllSnapshots(int32_t* deletedCount, GUID* nondeletedId);
    bool containsSnapshot(const GUID& snapshotId) const;
    // false when the set has no snapshot of that id.
    bool getSnapshotProperties(const GUID& snapshotId, platform::VSS_SNAPSHOT_PROP& properties) const;
    const GUID& getId() const { return id_; }
    bool hasVolume(const std::string& volumeName) const { return snapshots_.count(volumeName) != 0; }
    void setState(int32_t status);
    void appendSnapshots(std::vector<TalVssSnapshot>& copies) const;
    // The creation time now, the snapshots count and VSS_SS_CREATED for every snapshot.
    void postCommit(int32_t snapshotsCount);

private:
    GUID id_;
    std::map<std::string, TalVssSnapshot> snapshots_; // by volume name
    int32_t context_;
};
