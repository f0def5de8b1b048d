/*
 * Lists a volume with one queue of folders: a folder is taken from the front, its entries are
 * appended to the result, and its subfolders go to the back, which gives the breadth-first order.
 */
#include "hostagents/zurozira/flr/scanfs/testing/one_thread_walk.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <deque>

namespace scanfs_testing {

std::vector<std::wstring> walkedByOneThread(const std::wstring& volume)
{
    std::vector<std::wstring> paths;
    // The empty string is the root, so its entries come out as "\name".
    std::deque<std::wstring> folders{L""};
    while (!folders.empty()) {
        const std::wstring folder = folders.front();
        folders.pop_front();
        platform::FindData data;
        platform::HANDLE search = platform::findFirstFileExW(volume + folder + L"\\*", data, false);
        // EXPECT rather than ASSERT, which would need a void function.
        EXPECT_NE(search, platform::INVALID_HANDLE_VALUE)
            << "the listing of " << std::string(folder.begin(), folder.end());
        if (search == platform::INVALID_HANDLE_VALUE)
            break;
        do {
            if (data.name == L"." || data.name == L"..")
                continue;
            paths.push_back(folder + L"\\" + data.name);
            // A link is listed but not queued, so one that points back up cannot make the walk
            // endless.
            if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT))
                folders.push_back(paths.back());
        } while (platform::findNextFileW(search, data));
        platform::findClose(search);
    }
    return paths;
}

} // namespace scanfs_testing
