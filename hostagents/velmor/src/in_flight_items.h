#pragma once
// The ids of every work item that exists, one set per process. An item is ready when none of the ids it depends on
// is still here, that is when each of those items has been destroyed (run, skipped or failed, and let go of by
// every holder). Lock order: a worker holds the queue's mutex while it asks, never the other way round.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace InFlightItems {

// A dependency on this id never holds an item back.
constexpr uint64_t kNoItem = ~uint64_t{0};

// The next item id: 1 for the first item of the process, never reused, never reset between runs.
uint64_t nextId();
void insert(uint64_t id);
void remove(uint64_t id);
// Whether none of the ids is in flight; kNoItem is skipped.
bool noneInFlight(const uint64_t* ids, size_t count);
inline bool noneInFlight(const std::vector<uint64_t>& ids) { return noneInFlight(ids.data(), ids.size()); }
// True once nothing is in flight; false as soon as stop is found non-zero. Re-checks at least every 2 s.
bool waitUntilEmpty(const std::atomic<int32_t>& stop);
// Keeps, in their order, the ids still in flight.
void keepInFlight(std::vector<uint64_t>& ids);
// How many items exist now.
size_t count();
// The words and long-lived entries the registry keeps, for tests of its bound: never more than some thousands per
// shard plus one per item long in flight, however many ids came and went.
size_t storageSize();

} // namespace InFlightItems
