#include "hostagents/platform/private_temp_file.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <openssl/rand.h>

namespace platform {

FILE* temporaryFileStream()
{
    if (failsByFault("tmpfile"))
        return nullptr;
    std::wstring folder;
    if (!getTempPathW(folder))
        return nullptr;
    const int fd = ::open(hostPath(folder).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    FILE* stream = ::fdopen(fd, "w+b");
    if (!stream) {
        setLastErrorFromErrno(errno);
        ::close(fd);
    }
    return stream;
}

HANDLE createPrivateTempFile(const std::wstring& folder, const std::wstring& suffix, std::wstring& path)
{
    if (auto fault = injectedFault("CreatePrivateTempFile")) {
        setLastError(*fault);
        return INVALID_HANDLE_VALUE;
    }
    if (folder.empty()) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring base = folder;
    if (base.back() != L'\\')
        base += L'\\';
    // A clash with an existing name is possible only by chance; a few names are tried before giving up.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint8_t random[8];
        if (RAND_bytes(random, sizeof random) != 1) {
            setLastError(ERROR_GEN_FAILURE);
            return INVALID_HANDLE_VALUE;
        }
        wchar_t name[17];
        for (int i = 0; i < 8; ++i)
            std::swprintf(name + 2 * i, 3, L"%02x", random[i]);
        std::wstring candidate = base + name + suffix;
        std::string host = hostPath(candidate);
        int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path = candidate;
            return handleFromFd(fd);
        }
        if (errno != EEXIST) {
            setLastErrorFromErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
    }
    setLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

} // namespace platform
