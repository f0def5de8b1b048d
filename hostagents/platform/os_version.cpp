/*
 * Answers Windows version queries from text files under the platform root. The calls that mirror
 * Windows functions first ask injectedFault, then take the host's version from osVersion or a
 * file's version from findVersionRecord. Nothing is cached, so an edit to those files shows at the
 * next call. For a file, callers ask for the size, have getFileVersionInfoW fill a buffer of that
 * size, and let verQueryValueW point into that same buffer.
 */
#include "hostagents/platform/os_version.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sql_server_instances.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#ifndef ZUR_PROGRAM_VERSION
// Used when the build sets no version. A value set by the build needs four numeric parts as well,
// because findVersionRecord parses it.
#define ZUR_PROGRAM_VERSION "0.0.0.0"
#endif

namespace platform {

namespace {

// Reported for a file that exists but has no version record.
constexpr uint32_t kErrorResourceTypeNotFound = 1813;
constexpr uint32_t kErrorResourceNameNotFound = 1814;

// Accepts plain digits only, without sign or blanks, and writes `out` only on success.
bool parseUnsigned(const std::string& text, uint32_t limit, uint32_t& out)
{
    // Ten digits are enough for 4294967295, the largest 32-bit value. Even 9999999999 fits the
    // 64-bit sum, so it cannot overflow before the limit is tested.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > limit)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// "a.b.c.d", each part 0 to 65535.
bool parseFourPartVersion(const std::string& text, uint16_t parts[4])
{
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = text.find('.', start);
        // The first three parts must be followed by a dot and the last must not: "1.2.3" fails at
        // the third part and "1.2.3.4.5" at the fourth.
        if ((i < 3) != (dot != std::string::npos))
            return false;
        std::string part = text.substr(start, i < 3 ? dot - start : std::string::npos);
        uint32_t value;
        if (!parseUnsigned(part, 65535, value))
            return false;
        // Parts are stored as they are parsed, so after a false return the earlier ones may
        // already be overwritten.
        parts[i] = static_cast<uint16_t>(value);
        start = dot + 1;
    }
    return true;
}

// Compares device and inode, so two paths that reach one file through links still match. False
// when either cannot be examined.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The product version text of a file's record, or false with the last error as the size query would set it.
bool findVersionRecord(const std::wstring& path, uint16_t parts[4])
{
    std::string host = hostPath(path);
    struct stat st {};
    // A path with no host counterpart is treated like a missing file.
    int err = host.empty() ? ENOENT : (::stat(host.c_str(), &st) == 0 ? 0 : errno);
    if (err != 0) {
        setLastError(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32FromErrno(err));
        return false;
    }
    // Comes before the table, so a line there cannot override the running program's own version.
    if (sameFile(host, "/proc/self/exe"))
        return parseFourPartVersion(programVersion(), parts);
    std::ifstream table(platformPath("file_versions.txt"));
    std::string line;
    std::string wanted = toUtf8(path);
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.rfind('=');
        if (equals == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, equals));
        // A line matches by its text without case, or by leading to the same host path under
        // another spelling. If its version does not parse, the search goes on to later lines.
        if (::strcasecmp(key.c_str(), wanted.c_str()) == 0 || hostPath(key) == host)
            if (parseFourPartVersion(trim(line.substr(equals + 1)), parts))
                return true;
    }
    // A SQL Server instance's executable carries the instance's version.
    for (const std::string& name : listSqlServerInstances()) {
        SqlServerInstance instance;
        std::string error;
        // Reached only when no table line gave a version, so the table takes precedence over the
        // instance. Instances that cannot be read or name no executable are passed over.
        if (readSqlServerInstance(name, instance, error) && !instance.binary.empty() &&
            (::strcasecmp(instance.binary.c_str(), wanted.c_str()) == 0 || hostPath(instance.binary) == host) &&
            sqlServerProductVersion(instance, parts))
            return true;
    }
    setLastError(kErrorResourceTypeNotFound);
    return false;
}

} // namespace

OsVersion osVersion()
{
    OsVersion version;
    std::ifstream file(platformPath("os_version.txt"));
    std::string line;
    while (std::getline(file, line)) {
        // Splits at the first equals sign, so the value may contain others.
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, equals));
        std::string text = trim(line.substr(equals + 1));
        uint32_t value;
        // A value that does not parse or is over its limit changes nothing: "Build=96x0" keeps the
        // build set so far, 0 by default. When a key is repeated, the last usable line wins.
        if (::strcasecmp(key.c_str(), "Major") == 0 && parseUnsigned(text, UINT32_MAX, value))
            version.major = value;
        else if (::strcasecmp(key.c_str(), "Minor") == 0 && parseUnsigned(text, UINT32_MAX, value))
            version.minor = value;
        else if (::strcasecmp(key.c_str(), "Build") == 0 && parseUnsigned(text, UINT32_MAX, value))
            version.build = value;
        else if (::strcasecmp(key.c_str(), "ServicePackMajor") == 0 && parseUnsigned(text, 65535, value))
            version.servicePackMajor = static_cast<uint16_t>(value);
        else if (::strcasecmp(key.c_str(), "ServicePackMinor") == 0 && parseUnsigned(text, 65535, value))
            version.servicePackMinor = static_cast<uint16_t>(value);
        else if (::strcasecmp(key.c_str(), "ServicePack") == 0)
            version.servicePack = fromUtf8(text).substr(0, 127); // szCSDVersion holds 128 with its NUL
        else if (::strcasecmp(key.c_str(), "ProductType") == 0 && parseUnsigned(text, 255, value))
            version.productType = static_cast<uint8_t>(value);
        else if (::strcasecmp(key.c_str(), "ServerR2") == 0 && parseUnsigned(text, 1, value))
            version.serverR2 = value != 0;
    }
    return version;
}

uint32_t rtlGetVersion(OsVersion& version)
{
    // The fault is returned as the status itself; unlike the other calls here, this one leaves the
    // last error alone, and `version` stays unchanged.
    if (auto fault = injectedFault("RtlGetVersion"))
        return *fault;
    version = osVersion();
    return 0;
}

bool verifyVersionAtLeast(uint32_t major, uint32_t minor, uint16_t servicePackMajor)
{
    if (auto fault = injectedFault("VerifyVersionInfoW")) {
        setLastError(*fault);
        return false;
    }
    OsVersion host = osVersion();
    // Tuples compare from the left, and the first difference decides. Host 6.3 without a service
    // pack satisfies a request for 6.1 with service pack 1, since 3 is above 1; host 6.1 without
    // one does not.
    bool atLeast = std::tie(host.major, host.minor, host.servicePackMajor) >= std::tie(major, minor, servicePackMajor);
    if (!atLeast)
        setLastError(1150); // ERROR_OLD_WIN_VERSION
    return atLeast;
}

std::string programVersion() { return ZUR_PROGRAM_VERSION; }

uint32_t getFileVersionInfoSizeW(const std::wstring& path)
{
    if (auto fault = injectedFault("GetFileVersionInfoSizeW")) {
        setLastError(*fault);
        return 0;
    }
    uint16_t parts[4];
    // findVersionRecord has looked up the version only to learn whether there is one; the parts
    // are dropped.
    if (!findVersionRecord(path, parts))
        return 0;
    // The same for each file with a record: 13 fields of 4 bytes, 52 in all.
    return sizeof(FixedFileInfo);
}

bool getFileVersionInfoW(const std::wstring& path, uint32_t size, void* data)
{
    if (auto fault = injectedFault("GetFileVersionInfoW")) {
        setLastError(*fault);
        return false;
    }
    // Tested before the lookup, so a buffer that is too small is reported even when the file does
    // not exist.
    if (!data || size < sizeof(FixedFileInfo)) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    uint16_t parts[4];
    if (!findVersionRecord(path, parts))
        return false;
    FixedFileInfo info;
    info.productVersionMS = info.fileVersionMS = (uint32_t(parts[0]) << 16) | parts[1];
    info.productVersionLS = info.fileVersionLS = (uint32_t(parts[2]) << 16) | parts[3];
    std::memcpy(data, &info, sizeof info);
    return true;
}

// Copies nothing: *value points at the caller's buffer and is valid only as long as that is. The
// buffer's size is not passed, so it must have been filled by getFileVersionInfoW.
bool verQueryValueW(const void* data, const std::wstring& subBlock, const void** value, uint32_t* length)
{
    if (auto fault = injectedFault("VerQueryValueW")) {
        setLastError(*fault);
        return false;
    }
    if (!data || !value || subBlock != L"\\") {
        setLastError(kErrorResourceNameNotFound);
        return false;
    }
    *value = data;
    // The length is optional; a null pointer just skips it.
    if (length)
        *length = sizeof(FixedFileInfo);
    return true;
}

} // namespace platform
