#pragma once
// The disk manager's bus-rescan lock as the cluster operations take it: in shared mode while a disk resource
// changes its group or dependencies, so that no SCSI bus rescan (which takes it exclusively) runs meanwhile. The
// disk manager depends on this library, not the other way round, so it installs the lock when it is made.
class BusRescanLock {
public:
    virtual ~BusRescanLock() = default;
    // Takes the lock in shared mode, waiting while a rescan holds it or waits for it; 0.
    virtual int lockBusRescan() = 0;
    // Releases one shared hold; 0, or an error after logging it.
    virtual int unlockBusRescan() = 0;
};

// The installed lock; null before the disk manager is made (no rescan can run then). Not owned.
BusRescanLock* busRescanLock();
void setBusRescanLock(BusRescanLock* lock);
