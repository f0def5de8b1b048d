/*
 * Creates files that start with mode 0600, either without a name or under a random one. The stream
 * functions give an unnamed file in the temporary folder, optionally filled with text. The handle
 * functions share openRandomPrivateFile: one leaves the file under its random name and reports
 * that path, the other sets a security descriptor on it and then renames it to the requested path.
 */
#include "hostagents/platform/private_temp_file.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/vss_snapshot_store.h"
#include "hostagents/platform/wide_text.h"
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
    // O_TMPFILE makes a file with no folder entry, so there is nothing to unlink and the kernel
    // frees it once the last descriptor is closed.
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

FILE* temporaryFileStreamHolding(const std::string& text)
{
    FILE* stream = temporaryFileStream();
    if (!stream)
        return nullptr;
    // The flush brings out write errors, such as a full disk, while the call can still report
    // them; the caller then reads from the start.
    if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) ||
        std::fflush(stream) != 0) {
        std::fclose(stream);
        return nullptr;
    }
    std::rewind(stream);
    return stream;
}

int openRandomPrivateFile(const std::string& hostFolder, const std::string& suffix, int flags, std::string& name)
{
    // A clash with an existing name is possible only by chance; a few names are tried before giving up.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint8_t random[8];
        if (RAND_bytes(random, sizeof random) != 1) {
            errno = EIO;
            return -1;
        }
        // Eight bytes give 16 hex digits plus the terminator. Each snprintf writes two digits and
        // a null that the next one overwrites: bytes 0a, ff begin "0aff".
        char digits[17];
        for (int i = 0; i < 8; ++i)
            std::snprintf(digits + 2 * i, 3, "%02x", random[i]);
        name = digits + suffix;
        const int fd =
            ::open((hostFolder + "/" + name).c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name clash is worth another try; other failures go back at once with the errno
        // that open set.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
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
    // The separator is added only when absent, since base is also the front of the returned path:
    // folder C:\T with suffix .tmp gives C:\T\, 16 hex digits, then .tmp. path is left untouched
    // on failure.
    std::wstring base = folder;
    if (base.back() != L'\\')
        base += L'\\';
    const std::string hostFolder = hostPath(base);
    if (hostFolder.empty()) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string name;
    const int fd = openRandomPrivateFile(hostFolder, toUtf8(suffix), O_WRONLY, name);
    if (fd < 0) {
        setLastError(errno == EEXIST ? ERROR_FILE_EXISTS : win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    path = base + fromUtf8(name);
    return handleFromFd(fd);
}

HANDLE createFileWithSecurity(const std::wstring& path, uint32_t access, uint32_t disposition,
                              const std::vector<uint8_t>& descriptor)
{
    if (auto fault = injectedFault("CreateFileWithSecurity")) {
        setLastError(*fault);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != CREATE_ALWAYS && disposition != CREATE_NEW) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string host = hostPath(path);
    const size_t slash = host.rfind('/');
    if (host.empty() || slash == std::string::npos || slash + 1 == host.size()) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (refusedAsWriteProtected(host))
        return INVALID_HANDLE_VALUE;
    // The new file must be in the target's own folder, because rename cannot cross file systems.
    // For /a/b.txt the folder is /a; for /b it is the root itself.
    const std::string folder = slash == 0 ? "/" : host.substr(0, slash);
    std::string name;
    const int fd = openRandomPrivateFile(folder, ".new", (access & (GENERIC_READ | GENERIC_ALL)) ? O_RDWR : O_WRONLY,
                                         name);
    if (fd < 0) {
        setLastErrorForPath(errno, host);
        return INVALID_HANDLE_VALUE;
    }
    const std::string made = folder + "/" + name;
    HANDLE file = handleFromFd(fd);
    // The descriptor is applied while the file still has its random name, so it never stands at
    // the requested path with other security.
    bool placed = setUserObjectSecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        descriptor.data(), descriptor.size());
    if (placed) {
        // RENAME_NOREPLACE makes the existence check and the move one step, so CREATE_NEW cannot
        // overwrite a file that appeared in the meantime. A plain rename replaces the old file,
        // and whoever has that one open keeps the old content.
        const int rc = disposition == CREATE_NEW
                           ? ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, host.c_str(), RENAME_NOREPLACE)
                           : ::rename(made.c_str(), host.c_str());
        if (rc != 0) {
            if (errno == EEXIST)
                setLastError(ERROR_FILE_EXISTS);
            else
                setLastErrorForPath(errno, host);
            placed = false;
        }
    }
    if (!placed) {
        // Reached when either the descriptor or the rename failed; the file still has its random
        // name and would otherwise be left behind in the folder.
        ErrorPreserver keep;
        ::unlink(made.c_str());
        closeHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

} // namespace platform
