/*
 * Holds the process-wide bus-rescan lock pointer in an atomic, so installing and reading it need
 * no mutex.
 */
#include "hostagents/zurozira/cluster/bus_rescan_lock.h"

#include <atomic>

namespace {

std::atomic<BusRescanLock*> installedBusRescanLock{nullptr};

} // namespace

BusRescanLock* busRescanLock() { return installedBusRescanLock.load(); }

void setBusRescanLock(BusRescanLock* lock) { installedBusRescanLock.store(lock); }
