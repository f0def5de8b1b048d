#pragma once
// The Windows version that the host runs and the version records of its executable files.
//
// The host's version is the file "os_version.txt" under the platform root, "key=value" lines (keys in any case):
//   Major=6  Minor=3  Build=9600  ServicePackMajor=0  ServicePackMinor=0
//   ServicePack=Service Pack 2  ProductType=3  ServerR2=1
// A missing file or key gives Windows Server 10.0 (build 0, no service pack, not R2). ProductType is Windows' own
// number: 1 workstation, 2 domain controller, 3 server.
//
// Version records of files are the lines of "file_versions.txt" under the platform root, "<Windows path>=<a.b.c.d>"
// (paths compared without case), for files that exist on the simulated drives; the program's own executable
// carries the program's version, and a SQL Server instance's executable (sql_server_instances.h: `binary`) its
// instance's.
#include <cstdint>
#include <string>

namespace platform {

struct OsVersion {
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    // The service pack's text (szCSDVersion), empty without one.
    std::wstring servicePack;
    uint8_t productType = 3; // VER_NT_SERVER
    // GetSystemMetrics(SM_SERVERR2): the Windows Server 2003 R2 release.
    bool serverR2 = false;
};

OsVersion osVersion();

// RtlGetVersion: the host's version; 0 (STATUS_SUCCESS) or the NT status of a failure (fault point
// "RtlGetVersion"). Reached by name through loaded_modules.h as Windows code does.
uint32_t rtlGetVersion(OsVersion& version);

// Whether the host's (major, minor, service-pack major) is at least the one given, compared in that order, as
// VerifyVersionInfoW with VER_GREATER_EQUAL on those three fields answers.
bool verifyVersionAtLeast(uint32_t major, uint32_t minor, uint16_t servicePackMajor);

// The fixed part of a version resource, as VerQueryValueW(L"\\") returns it.
struct FixedFileInfo {
    uint32_t signature = 0xFEEF04BD;
    uint32_t structVersion = 0x00010000;
    uint32_t fileVersionMS = 0;
    uint32_t fileVersionLS = 0;
    uint32_t productVersionMS = 0;
    uint32_t productVersionLS = 0;
    uint32_t fileFlagsMask = 0x3F;
    uint32_t fileFlags = 0;
    uint32_t fileOS = 0x00040004; // VOS_NT_WINDOWS32
    uint32_t fileType = 1;        // VFT_APP
    uint32_t fileSubtype = 0;
    uint32_t fileDateMS = 0;
    uint32_t fileDateLS = 0;
};

// GetFileVersionInfoSizeW: the size of the file's version information, or 0 with the last error set
// (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, or ERROR_RESOURCE_TYPE_NOT_FOUND for a file without a record).
uint32_t getFileVersionInfoSizeW(const std::wstring& path);
// GetFileVersionInfoW: copies the version information into data (size bytes); false with the last error set.
bool getFileVersionInfoW(const std::wstring& path, uint32_t size, void* data);
// VerQueryValueW: only the root block "\" is known; points *value into data at the fixed record.
bool verQueryValueW(const void* data, const std::wstring& subBlock, const void** value, uint32_t* length);

// The program's own version ("9.0.0.0").
std::string programVersion();

} // namespace platform
