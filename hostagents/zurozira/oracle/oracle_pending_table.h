#pragma once
// What one Oracle job leaves for a later job on the same database, by SID: the archive-log mount point of a log
// mount, the log consistency time of a multi-step mount. Every job of the process shares the tables, so one lock
// guards them all. An entry records when it was stored and is only trusted for a day: a stale one (a job that
// never came back for it) would send an unrelated later job to an old place, so it is erased with a warning.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

class OraclePendingTable {
public:
    static constexpr std::chrono::hours kLongestKept{24};

    // `name` says which table in log lines; the caller keeps it alive.
    explicit OraclePendingTable(const char* name) : name_(name) {}
    OraclePendingTable(const OraclePendingTable&) = delete;
    OraclePendingTable& operator=(const OraclePendingTable&) = delete;

    // Stores the value for the SID, replacing any entry; the stamp tells this entry from any later one.
    uint64_t put(const std::string& sid, const std::string& value);
    // The value of the SID's entry when it is not older than kLongestKept; an older one is erased (WARN).
    bool find(const std::string& sid, std::string& value);
    // find, and the entry is erased.
    bool take(const std::string& sid, std::string& value);
    void erase(const std::string& sid);
    // Erases the SID's entry only while it is the one put gave `stamp`: a later job's entry stays.
    void eraseStored(const std::string& sid, uint64_t stamp);

private:
    struct Entry {
        std::string value;
        std::chrono::system_clock::time_point stored;
        uint64_t stamp = 0;
    };
    bool lookUp(const std::string& sid, std::string& value, bool erase);
    // With the lock held: the SID's entry unless missing or stale (then erased).
    const Entry* freshEntry(const std::string& sid);

    const char* name_;
    std::map<std::string, Entry> entries_;
};

// The entry a step stored, erased when the guard goes unless the step kept it: a step that fails, is cancelled or
// throws after storing leaves nothing behind for another job to take.
class PendingEntryGuard {
public:
    PendingEntryGuard(OraclePendingTable& table, const std::string& sid, const std::string& value)
        : table_(table), sid_(sid), stamp_(table.put(sid, value))
    {}
    ~PendingEntryGuard()
    {
        if (!kept_)
            table_.eraseStored(sid_, stamp_);
    }
    PendingEntryGuard(const PendingEntryGuard&) = delete;
    PendingEntryGuard& operator=(const PendingEntryGuard&) = delete;

    // The step succeeded: the entry stays for the job that comes for it.
    void keep() { kept_ = true; }

private:
    OraclePendingTable& table_;
    std::string sid_;
    uint64_t stamp_;
    bool kept_ = false;
};
