#pragma once
// What the target's listings held at the last job, kept in the data directory with each entry's status stamp. A
// later job lists a target folder that the index knows with one status call an entry, and takes an entry whose
// stamp has not moved as it was kept: its creation time, attributes and short name live in xattrs, and changing any
// of them moves the stamp. So an unchanged tree is compared without opening one of its files. An index that cannot
// be read whole, or was kept for another target root, is none: the job then lists every folder in full.
#include "hostagents/platform/file_system.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ListingIndex {
public:
    // The file's name in the data directory.
    static constexpr const wchar_t* kFileName = L"listing_index";
    // Neither the index read nor the one written grows past this: a larger tree lists the rest in full.
    static constexpr size_t kMaxBytes = 64u << 20;

    // Reads the previous job's index of this target root.
    void load(const std::wstring& file, const std::wstring& targetRoot);
    // The same from the file's bytes; false (and no index) when they are not an index of this root, whole.
    bool read(std::string bytes, const std::wstring& targetRoot);
    // The previous job's entries of a folder (its path below the target root); null when it was not listed then.
    std::unique_ptr<platform::KeptListing> kept(const std::wstring& relativePath) const;
    // Keeps a folder's listing for the next job (entries that could not be read are left out).
    void record(const std::wstring& relativePath, const std::vector<platform::FindData>& entries);
    // Replaces the previous index by what this job recorded (unless that is the same); false when it could not be
    // written.
    bool save(const std::wstring& file) const;

    // The bytes of one folder's entries and of a whole index (for tests).
    static std::string encodeFolder(const std::wstring& relativePath, const std::vector<platform::FindData>& entries);
    static std::string encodeHeader(const std::wstring& targetRoot);

private:
    std::wstring targetRoot_;
    std::string previous_;
    // Where each folder's entries start in previous_, and how many there are.
    std::unordered_map<std::wstring, std::pair<size_t, uint32_t>> folders_;

    mutable std::mutex lock_;
    // This job's folders in path order, so that an unchanged tree gives the same bytes again and is not rewritten.
    std::map<std::wstring, std::string> next_;
    size_t nextBytes_ = 0;
};
