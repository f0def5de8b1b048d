#pragma once
// Lists one folder once, entry by entry, for the walk's loading loop. A folder that does not exist lists as empty:
// the walk meets such target folders for everything new. One whose path is too long to reach fails to list.
#include "hostagents/platform/file_system.h"
#include "hostagents/velmor/src/op_timer.h"

#include <string>

class DirectoryEnumerator {
public:
    explicit DirectoryEnumerator(std::wstring directory);
    ~DirectoryEnumerator();
    DirectoryEnumerator(const DirectoryEnumerator&) = delete;
    DirectoryEnumerator& operator=(const DirectoryEnumerator&) = delete;

    // True with data() holding the next entry ("." and ".." skipped). False at the end (last error 0) or when the
    // listing could not start (last error set to the failure's code). The timer measures the listing calls. A
    // failure in the middle of the listing throws VL_ExcT<2> "FindNextFile".
    bool next(OpTimer& timer);
    // Closes the search when one is open and forgets the folder.
    void close();

    const platform::FindData& data() const { return findData_; }
    const std::wstring& directory() const { return directory_; }

private:
    std::wstring directory_;
    std::wstring pattern_;
    platform::HANDLE search_ = platform::INVALID_HANDLE_VALUE;
    platform::FindData findData_;
};
