#include "hostagents/platform/private_file_stream.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FILE* createPrivateFileStream(const std::string& path)
{
    if (failsByFault("CreatePrivateFileStream"))
        return nullptr;
    const std::string host = hostPath(path);
    const size_t slash = host.rfind('/');
    if (host.empty() || slash == std::string::npos || slash + 1 == host.size()) {
        setLastError(ERROR_PATH_NOT_FOUND);
        errno = ENOENT;
        return nullptr;
    }
    // A link in the file's place is refused as opening through it would be; the rename below replaces whatever
    // stands there then and never follows it.
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        setLastErrorForPath(ELOOP, host);
        return nullptr;
    }
    // Made private under a name of its own, then put in place: a file already there is replaced, not emptied, so
    // whoever held it open never reads what is written into the new one.
    const std::string folder = slash == 0 ? "/" : host.substr(0, slash);
    std::string name;
    const int fd = openRandomPrivateFile(folder, ".new", O_RDWR, name);
    if (fd < 0) {
        setLastErrorForPath(errno, host);
        return nullptr;
    }
    const std::string made = folder + "/" + name;
    FILE* file = ::fdopen(fd, "w+");
    if (file == nullptr || ::rename(made.c_str(), host.c_str()) != 0) {
        const int err = errno;
        ::unlink(made.c_str());
        if (file != nullptr)
            std::fclose(file);
        else
            ::close(fd);
        setLastErrorForPath(err, host);
        return nullptr;
    }
    return file;
}

} // namespace platform
