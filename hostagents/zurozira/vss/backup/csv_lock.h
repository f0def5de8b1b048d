#pragma once
// Coordination of backup jobs on cluster-shared volumes, which every node of a cluster sees at the same path. Jobs
// on any node hold marker files on the volume itself, each opened share-nothing and delete-on-close, so that
// another job's open fails while it is held and the file goes when its holder closes it:
// - a slot limits how many jobs hold a snapshot of the volume at once (full-backup and incremental slots, and an
//   overall limit on slot files);
// - the exclusive lock lets one job at a time create (or finally release) its snapshot of the volume.
// Acquisitions are all or nothing: a job that cannot get every volume gives back what it took, waits a random
// 3.5 to 9.5 seconds and starts again from the first, so two jobs that want overlapping volumes never block each
// other for good. A wait ends when the calling thread's job is cancelled.
//
// One object is used by one thread at a time.
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CsvLock {
public:
    enum Kind : int32_t {
        kNothing = 0,
        kExclusiveLock = 1,
        kIncrementalSlot = 2,
        kFullBackupSlot = 3,
    };

    // Holds nothing; the computer name is read once (empty when it cannot be).
    explicit CsvLock(const std::string& jobName);
    ~CsvLock();
    CsvLock(const CsvLock&) = delete;
    CsvLock& operator=(const CsvLock&) = delete;

    // Each volume is a volume path ending in "\" (file names are appended to it). Both acquisitions replace what
    // the object held (without a release line) and wait until they hold every volume: true then. False, holding
    // nothing, when the calling thread's job was cancelled while waiting.
    bool acquireLock(const std::vector<std::string>& volumes);
    // kind 2 for an incremental slot, any other for a full-backup one.
    bool acquireSlot(const std::vector<std::string>& volumes, int32_t kind);
    // Gives back whatever is held; nothing (and no line) when nothing is.
    void release();

    int32_t heldKind() const { return heldKind_; }
    // The slot number on the last volume of the last slot acquisition; 0 when none is held.
    uint32_t slotNumber() const { return slotNumber_; }

    // A retry delay in milliseconds, uniform from 3500 to 9500, from one process-wide generator.
    static uint32_t retryDelayMs();

private:
    struct Entry {
        std::wstring markerPath;
        platform::HANDLE markerHandle = platform::INVALID_HANDLE_VALUE;
        platform::HANDLE ownerHandle = platform::INVALID_HANDLE_VALUE;
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { clear(); }
        // Closes the owner file, then the marker (each close deletes its file).
        void clear();
    };
    using Entries = std::unique_ptr<Entry[]>;

    // Opens the owner file of a marker just obtained and fills the entry.
    void hold(Entry& entry, const std::wstring& markerPath, platform::HANDLE marker) const;
    // Whether the attempt may wait again; false (after a log line) once the thread's job is cancelled.
    bool mayWait(const char* what) const;
    // Of the files in the volume's root folder whose names begin with one of the prefixes and do not contain the
    // job name: how many are held; -1 when the folder cannot be listed. Files left by a holder that died are not
    // held: they are removed, not counted.
    int64_t countHeldFiles(const std::string& volume, const std::vector<std::string>& prefixes) const;
    // Frees everything without a line: what an acquisition does with what it held before, or a cancelled one.
    void forget();
    void replace(Entries entries, size_t count, const std::vector<std::string>& volumes, int32_t kind);

    std::string jobName_;
    std::string computerName_;
    Entries entries_;
    uint64_t entryCount_ = 0;
    uint32_t slotNumber_ = 0;
    std::vector<std::string> volumes_;
    int32_t heldKind_ = kNothing;
    int64_t acquiredAtMs_ = 0;
};
