/*
 * Fills the identity from two sources: uname supplies only the machine field, while the other
 * fields come from the platform's own computer name and version.
 */
#include "hostagents/platform/system_identity.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/utsname.h>

namespace platform {

void setIdentityField(char (&field)[SystemIdentity::kFieldSize], const std::string& text)
{
    // The limit counts bytes, not characters; one byte is held back for the terminator.
    size_t length = std::min(text.size(), SystemIdentity::kFieldSize - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

int systemIdentity(SystemIdentity& identity)
{
    // Reset before anything can fail, so a -1 leaves empty strings and not an earlier caller's
    // data.
    identity = SystemIdentity();
    struct utsname kernel {};
    if (::uname(&kernel) != 0) {
        setLastError(win32FromErrno(errno));
        return -1;
    }
    OsVersion version = osVersion();
    std::string computer;
    computerNameNetBios(computer);
    std::string build = "Build " + std::to_string(version.build);
    // Build 7601 with the service pack text "Service Pack 1" gives "Build 7601 Service Pack 1";
    // without one no blank trails the number.
    if (!version.servicePack.empty())
        build += " " + toUtf8(version.servicePack);
    setIdentityField(identity.sysname, "Win32");
    setIdentityField(identity.nodename, computer);
    setIdentityField(identity.release,
                     "Windows NT " + std::to_string(version.major) + "." + std::to_string(version.minor));
    setIdentityField(identity.version, build);
    setIdentityField(identity.machine, kernel.machine);
    return 0;
}

} // namespace platform
