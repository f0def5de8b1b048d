#pragma once
// The VSS requestor: finds the host's applications through their writers and runs a backup of them (initialise,
// snapshot set, prepare, snapshot, complete), and deletes the snapshot sets an earlier run left behind. Results of the
// backup calls are HRESULT-style: negative on failure.
#include "hostagents/platform/guid.h"

#include <memory>
#include <vector>

class ManagedEntity;

class VssRequestor {
public:
    using ApplicationList = std::vector<std::shared_ptr<ManagedEntity>>;

    virtual ~VssRequestor();

    // Fills the list with one entity per writer component; the entity's type is the writer's name.
    virtual int discoverApplications(ApplicationList& applications, int discoveryFlags, bool firstOption,
                                     bool secondOption) = 0;
    // Sets up the backup components for a full or a copy backup with the given provider and selects the writers
    // of the applications.
    virtual int initializeComponentsForBackup(const ApplicationList& applications, const GUID& providerId,
                                              bool fullBackup, int context) = 0;
    virtual int CreateVssSnapshotSet(const GUID& snapshotSetId, int flags) = 0;
    // Adds the applications' volumes to the snapshot set and prepares the backup.
    virtual int prepareSnapshotSet() = 0;
    // Takes the snapshot.
    virtual int activateSnapshotSet() = 0;
    // Tells the writers that the backup ended, successfully or not; they truncate their logs after a success.
    virtual int completeBackup(bool succeeded) = 0;

    // Reads the comma-separated snapshot-set ids of the registry value PersistentSnapshotSets under the agent's key
    // and deletes each set: 0 when none is listed or all are gone, else -1 with the failure logged. This host has
    // no shadow-copy service to reach yet, so listed sets are reported as not deleted, never as deleted.
    virtual int deleteStaleSnapshotSets();
};

// The agent's requestor. Until this host offers a Volume Shadow Copy Service, every call fails.
std::unique_ptr<VssRequestor> createVssRequestor();
