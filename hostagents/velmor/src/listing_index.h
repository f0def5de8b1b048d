#pragma once
// What the target's listings held at the last job, kept in the data directory with each entry's status stamp. A
// later job lists a target folder that the index knows with one status call an entry, and takes an entry whose
// stamp has not moved as it was kept: its creation time, attributes and short name live in xattrs, and changing any
// of them moves the stamp. So an unchanged tree is compared without opening one of its files. An index that cannot
// be read whole, or was kept for another target root, is none: the job then lists every folder in full.
//
// However large the tree, the index is never held whole: the previous one is read a folder at a time from its
// file, where the walk comes to the folder, and this job's is written out as its folders are recorded, from the
// first folder whose listing differs from the previous job's on (an unchanged tree writes nothing). What stays in
// memory is a place in the file for each folder.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class ListingIndex {
public:
    // The file's name in the data directory.
    static constexpr const wchar_t* kFileName = L"listing_index";

    ListingIndex();
    ~ListingIndex();
    ListingIndex(const ListingIndex&) = delete;
    ListingIndex& operator=(const ListingIndex&) = delete;

    // Opens the previous job's index of this target root; this job's index replaces it in the same file.
    void load(const std::wstring& file, const std::wstring& targetRoot);
    // The same from the file's bytes; false (and no index) when they are not an index of this root, whole.
    bool read(std::string bytes, const std::wstring& targetRoot);
    // The previous job's entries of a folder (its path below the target root); null when it was not listed then or
    // its entries can no longer be read.
    std::unique_ptr<platform::KeptListing> kept(const std::wstring& relativePath) const;
    // Keeps a folder's listing for the next job (entries that could not be read are left out).
    void record(const std::wstring& relativePath, const std::vector<platform::FindData>& entries);
    // Replaces the previous index by what this job recorded, unless that is the same; false (the last error set,
    // the previous index left as it was) when it could not be written. Once per job, after the walk.
    bool save();

    // The bytes of one folder's entries and of a whole index (for tests).
    static std::string encodeFolder(const std::wstring& relativePath, const std::vector<platform::FindData>& entries);
    static std::string encodeHeader(const std::wstring& targetRoot);

private:
    class Previous;
    // A folder's bytes in the previous index, from its name's length to its last entry.
    struct Place {
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    bool readFrom(std::unique_ptr<Previous> previous, const std::wstring& targetRoot);
    bool previousBlock(const Place& place, std::string& block) const;
    // Opens this job's index and writes what it holds so far: the header and the folders recorded unchanged.
    void startNext();

    std::wstring file_;
    std::wstring targetRoot_;
    std::unique_ptr<Previous> previous_;
    // Filled when the index is read, only looked up after.
    std::unordered_map<std::wstring, Place> folders_;

    std::mutex lock_;
    // The folders recorded so far that the previous index holds as they are now, while no other folder was recorded.
    std::unordered_set<std::wstring> unchanged_;
    // This job's index, once a folder's listing differed from the previous job's.
    std::unique_ptr<platform::AtomicWrite> next_;
    bool nextFailed_ = false;
    uint32_t nextError_ = 0;
};
