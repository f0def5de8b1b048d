#include "hostagents/velmor/src/directory_enumerator.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/win32.h"

#include <utility>

namespace {

bool isDotEntry(const std::wstring& name) { return name == L"." || name == L".."; }

// A folder that is not there lists as empty. This file system reports a missing last folder as "path not found"
// where Windows may say "file not found"; both mean the same here. A path too long to reach is no empty folder:
// what it holds would be lost without a word.
bool listsAsEmpty(uint32_t error)
{
    return error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND;
}

} // namespace

DirectoryEnumerator::DirectoryEnumerator(std::wstring directory) : directory_(std::move(directory)) {}

DirectoryEnumerator::~DirectoryEnumerator() { close(); }

void DirectoryEnumerator::close()
{
    if (search_ != platform::INVALID_HANDLE_VALUE)
        platform::findClose(search_);
    search_ = platform::INVALID_HANDLE_VALUE;
    directory_.clear();
}

bool DirectoryEnumerator::next(OpTimer& timer)
{
    bool first = search_ == platform::INVALID_HANDLE_VALUE;
    if (first) {
        timer.begin();
        pattern_ = directory_;
        if (pattern_.empty() || (pattern_.back() != L'\\' && pattern_.back() != L'/'))
            pattern_ += L'\\';
        pattern_ += L'*';
        uint32_t error = 0;
        platform::HANDLE search = findFirstFile(pattern_, findData_, &error);
        timer.stop();
        if (search == platform::INVALID_HANDLE_VALUE) {
            platform::setLastError(listsAsEmpty(error) ? 0 : error);
            return false;
        }
        search_ = search;
        if (!isDotEntry(findData_.name))
            return true;
    }
    for (;;) {
        timer.begin();
        bool more = findNextFile(pattern_, search_, findData_);
        timer.stop();
        if (!more) {
            platform::findClose(search_);
            search_ = platform::INVALID_HANDLE_VALUE;
            platform::setLastError(0);
            return false;
        }
        if (!isDotEntry(findData_.name))
            return true;
    }
}
