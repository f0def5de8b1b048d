#pragma once
// One target folder's listing, held for the walk that compares it with the matching source folder: filled once,
// sorted by name without regard to case ("C" locale: only A to Z fold), then searched by bisection and marked
// entry by entry; the entries never matched are the ones the source no longer has. Records and names live in an
// arena of 64 KiB blocks, so a large folder costs a few blocks instead of an allocation per entry.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/file_time.h"
#include "hostagents/velmor/src/directory_scan_entry.h"
#include "hostagents/zurozira/flr/name_pool.h"

#include <cstdint>
#include <string>
#include <vector>

// Whether an entry's name and a name are equal when A to Z are folded (compareNoCase, the order of the sort).
bool namesEqualIgnoringCase(const wchar_t* entryName, const std::wstring& name);

class DirectoryLoader {
public:
    // Lives in the loader's arena; the NUL-terminated name follows the record.
    struct Entry {
        FILETIME creationTime;
        FILETIME lastAccessTime;
        FILETIME lastWriteTime;
        uint32_t attributes;
        uint32_t sizeHigh;
        uint32_t sizeLow;
        uint32_t reparseTag;
        const wchar_t* shortName; // the shared empty string when the entry has none
        uint32_t mode;            // the listing's status: platform::FindData's fields of the same names
        uint32_t ownerId;
        uint32_t groupId;
        uint32_t linkCount;
        bool statusOnly;
        bool seen; // set by the walk when a source entry matched this one

        const wchar_t* name() const { return reinterpret_cast<const wchar_t*>(this + 1); }
        uint64_t size() const { return (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow; }
        DirectoryScanEntry scanEntry() const;
    };

    static constexpr size_t kArenaBlockSize = 65536;

    DirectoryLoader();
    DirectoryLoader(const DirectoryLoader&) = delete;
    DirectoryLoader& operator=(const DirectoryLoader&) = delete;

    // Copies the entry (the name given, the rest from data) into the arena and appends it.
    void add(const std::wstring& name, const platform::FindData& data);
    // Puts the entries in name order and marks the loader sorted.
    void sort();

    // The entry of that name without regard to case; among entries whose names differ only in case (a case-sensitive
    // file system may hold several), the one spelled exactly so when there is one, so that a source entry is never
    // matched to a different file. Null when none. An unsorted loader with entries is a programming error and
    // throws VL_ExcT<1>; an empty one counts as sorted.
    Entry* find(const std::wstring& name);
    // The position of the first entry not seen, or -1.
    int64_t firstUnseen() const;

    const std::vector<Entry*>& entries() const { return entries_; }
    bool isSorted() const { return sorted_; }
    size_t arenaBlockCount() const { return arena_.blockCount(); }

private:
    NamePool arena_;
    std::vector<Entry*> entries_;
    bool sorted_ = false;
};
