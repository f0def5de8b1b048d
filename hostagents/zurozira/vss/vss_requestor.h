#pragma once
// The agent's VSS requestor, as far as the disk manager's start-up uses it: deleting the persistent snapshot sets
// that an earlier run of the agent left behind. Building the requestor opens no VSS context.
class VssRequestor {
public:
    VssRequestor() = default;
    virtual ~VssRequestor() = default;
    VssRequestor(const VssRequestor&) = delete;
    VssRequestor& operator=(const VssRequestor&) = delete;

    // Reads the comma-separated snapshot-set ids of the registry value PersistentSnapshotSets under the agent's key
    // and deletes each set: 0 when none is listed or all are gone, else -1 with the failure logged. This host has
    // no shadow-copy service to reach yet, so listed sets are reported as not deleted, never as deleted.
    virtual int deleteStaleSnapshotSets();
};
