/*
 * Holds values in memory that one job leaves for a later one, keyed by SID. put stamps each entry
 * with the time and a growing number. find and take both go through lookUp, and freshEntry drops
 * an entry that is too old before its value can be handed out. The public methods take the lock
 * and freshEntry expects it held, since this mutex cannot be locked twice by one thread.
 */
#include "hostagents/zurozira/oracle/oracle_pending_table.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <mutex>

namespace {

// One lock for every table: a step reads one table and erases from the other within one job.
std::mutex& pendingTablesLock()
{
    static std::mutex lock;
    return lock;
}

// Counted up before use, so the first stamp is 1; shared by all tables.
uint64_t lastPendingStamp = 0; // under pendingTablesLock

} // namespace

uint64_t OraclePendingTable::put(const std::string& sid, const std::string& value)
{
    std::lock_guard<std::mutex> lock(pendingTablesLock());
    Entry& entry = entries_[sid];
    entry.value = value;
    entry.stored = platform::clock().now();
    entry.stamp = ++lastPendingStamp;
    return entry.stamp;
}

const OraclePendingTable::Entry* OraclePendingTable::freshEntry(const std::string& sid)
{
    auto it = entries_.find(sid);
    if (it == entries_.end())
        return nullptr;
    // Exactly 24 hours still counts as fresh.
    auto age = platform::clock().now() - it->second.stored;
    if (age <= kLongestKept)
        return &it->second;
    LOG_WARN("OracleRestoreService: the %s entry of %s is %s minutes old, older than a day: erased, not used\n", name_,
             sid, std::to_string(std::chrono::duration_cast<std::chrono::minutes>(age).count()));
    entries_.erase(it);
    return nullptr;
}

bool OraclePendingTable::find(const std::string& sid, std::string& value) { return lookUp(sid, value, false); }

bool OraclePendingTable::take(const std::string& sid, std::string& value) { return lookUp(sid, value, true); }

bool OraclePendingTable::lookUp(const std::string& sid, std::string& value, bool erase)
{
    std::lock_guard<std::mutex> lock(pendingTablesLock());
    const Entry* entry = freshEntry(sid);
    if (!entry)
        return false;
    // Copied before the erase below, which destroys what entry points to.
    value = entry->value;
    if (erase)
        entries_.erase(sid);
    return true;
}

void OraclePendingTable::erase(const std::string& sid)
{
    std::lock_guard<std::mutex> lock(pendingTablesLock());
    entries_.erase(sid);
}

void OraclePendingTable::eraseStored(const std::string& sid, uint64_t stamp)
{
    std::lock_guard<std::mutex> lock(pendingTablesLock());
    auto it = entries_.find(sid);
    // If a job stored stamp 4 and another has since put stamp 5, erasing with 4 leaves the newer
    // entry alone.
    if (it != entries_.end() && it->second.stamp == stamp)
        entries_.erase(it);
}
