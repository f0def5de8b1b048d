#include "hostagents/velmor/src/plain_folder_check.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/path_rules.h"

std::wstring PlainFolderCheck::firstLinkBetween(const std::wstring& root, const std::wstring& path)
{
    const std::wstring base = tidyPath(root);
    const std::wstring full = tidyPath(path);
    if (full.size() <= base.size())
        return std::wstring();
    // From the root down, one folder at a time.
    for (size_t at = full.find_first_of(L"\\/", base.size() + 1); at != std::wstring::npos;
         at = full.find_first_of(L"\\/", at + 1)) {
        const std::wstring folder = full.substr(0, at);
        if (plainFolders_.count(folder) != 0)
            continue;
        const uint32_t attributes = platform::getFileAttributesW(folder);
        if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
            // Missing: every call below it fails with "not found". Unreadable: it cannot be shown to be plain.
            const uint32_t error = platform::getLastError();
            if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
                return std::wstring();
            return folder;
        }
        // A file on the way fails every call below it the same way.
        if (!(attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
            return std::wstring();
        if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT)
            return folder;
        plainFolders_.insert(folder);
    }
    return std::wstring();
}
