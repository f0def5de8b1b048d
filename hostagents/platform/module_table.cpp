/*
 * Plays the loader for libraries opened at run time, from a static table with a load count per
 * module. load finds the row for a name, requires the file in the system folder and raises the
 * count; the handle it returns is the row's address. freeLibrary lowers the count, and
 * getProcAddress and formatModuleMessageA accept a handle only while the count is above zero. One
 * mutex guards the counts; the rest of a row stays unchanged, so it is read without the lock.
 */
#include "hostagents/platform/module_table.h"

#include "hostagents/platform/cluster_shared_volumes.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/hba_library.h"
#include "hostagents/platform/iscsi_initiator.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/module_messages.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/virtual_disk_api.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <dirent.h>
#include <iterator>
#include <mutex>
#include <sys/stat.h>

namespace platform {

namespace {

// The pointer has lost its type, so the caller must cast it back to the function's exact signature
// before calling.
struct ModuleFunction {
    const char* name;
    void* entry;
};

// A row's address is the handle callers hold, so rows must stay where they are. fileName has to be
// lower case, because findModule lowers only the name it is given.
struct TableModule {
    const wchar_t* fileName;
    // Entry points of the functions the layer stands in for; grown as the callers of each library are built.
    const ModuleFunction* functions;
    size_t functionCount;
    // Loads not yet freed; at 0 a handle to the row is refused.
    unsigned loads;
};

// Lets one table hold functions of differing signatures. Casting a function pointer to void*
// depends on the platform; POSIX systems allow it, as dlsym relies on it.
template <typename Function>
void* entry(Function function)
{
    return reinterpret_cast<void*>(function);
}

const ModuleFunction iscsiFunctions[] = {
    {"GetIScsiInitiatorNodeNameA", entry(&getIScsiInitiatorNodeNameA)},
    {"GetIScsiSessionListA", entry(&getIScsiSessionListA)},
    {"LogoutIScsiTarget", entry(&logoutIScsiTarget)},
    {"AddIScsiSendTargetPortalA", entry(&addIScsiSendTargetPortalA)},
    {"LoginIScsiTargetA", entry(&loginIScsiTargetA)},
};

const ModuleFunction hbaFunctions[] = {
    {"HBA_GetNumberOfAdapters", entry(&hbaGetNumberOfAdapters)},
    {"HBA_GetAdapterName", entry(&hbaGetAdapterName)},
    {"HBA_OpenAdapter", entry(&hbaOpenAdapter)},
    {"HBA_CloseAdapter", entry(&hbaCloseAdapter)},
    {"HBA_GetAdapterAttributes", entry(&hbaGetAdapterAttributes)},
    {"HBA_GetAdapterPortAttributes", entry(&hbaGetAdapterPortAttributes)},
};

// The cluster's resource utility library.
const ModuleFunction resutilsFunctions[] = {
    {"ClusterIsPathOnSharedVolume", entry(&clusterIsPathOnSharedVolume)},
};

// The virtual disk library.
const ModuleFunction virtdiskFunctions[] = {
    {"OpenVirtualDisk", entry(&openVirtualDisk)},
    {"GetVirtualDiskInformation", entry(&getVirtualDiskInformation)},
};

TableModule modules[] = {
    {L"iscsidsc.dll", iscsiFunctions, std::size(iscsiFunctions), 0},
    {L"hbaapi.dll", hbaFunctions, std::size(hbaFunctions), 0},
    {L"resutils.dll", resutilsFunctions, std::size(resutilsFunctions), 0},
    {L"virtdisk.dll", virtdiskFunctions, std::size(virtdiskFunctions), 0},
    // VSS's trace library: no function the agent calls, only its message table (module_messages.h).
    {L"vsstrace.dll", nullptr, 0, 0},
};

std::mutex moduleTableMutex;

// Only A to Z change, so the result does not depend on the process's locale.
std::wstring lowerModuleName(std::wstring text)
{
    for (auto& c : text)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

TableModule* findModule(const std::wstring& fileName)
{
    std::wstring lower = lowerModuleName(fileName);
    for (auto& module : modules)
        if (lower == module.fileName)
            return &module;
    return nullptr;
}

// Whether the system folder holds the file, its name compared without regard to case as Windows compares it.
bool moduleInstalled(const std::wstring& fileName)
{
    std::string folder = hostPath(getWindowsDirectoryW() + L"\\System32");
    // An empty folder name or a folder that cannot be opened counts as not installed.
    DIR* listing = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!listing)
        return false;
    std::wstring wanted = lowerModuleName(fileName);
    bool found = false;
    // The host may tell case apart, so the folder is listed and the entry's own spelling goes to
    // stat. stat follows links: a link to a regular file counts, a folder of that name does not.
    while (dirent* entry = ::readdir(listing)) {
        struct stat st {};
        if (lowerModuleName(fromUtf8(entry->d_name)) == wanted &&
            ::stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// The handle is only compared with known addresses, not dereferenced, so a stale or foreign
// pointer is simply not found. The caller must hold moduleTableMutex, as loads is read here.
TableModule* loadedModule(HMODULE handle)
{
    for (auto& module : modules)
        if (handle == &module && module.loads > 0)
            return &module;
    return nullptr;
}

HMODULE load(const std::wstring& fileName, const char* call)
{
    // `call` names the fault point, so the A and W forms can be made to fail separately.
    if (auto fault = injectedFault(call)) {
        setLastError(*fault);
        return nullptr;
    }
    // A bare file name, or the file in the system folder named by its whole path: both find the system's copy.
    std::wstring bareName = fileName;
    // With C:\Windows as the Windows folder, "C:\Windows\System32\HbaApi.dll" is cut to
    // "HbaApi.dll", while "D:\x\HbaApi.dll" becomes an empty name that no row matches.
    size_t separator = fileName.find_last_of(L"\\/");
    if (separator != std::wstring::npos) {
        const std::wstring systemFolder = lowerModuleName(getWindowsDirectoryW() + L"\\System32");
        bareName =
            lowerModuleName(fileName.substr(0, separator)) == systemFolder ? fileName.substr(separator + 1) : L"";
    }
    // "C:HbaApi.dll" has no separator to cut at, so its colon is caught here.
    TableModule* module = bareName.find_first_of(L"\\/:") == std::wstring::npos ? findModule(bareName) : nullptr;
    // The file is looked for at each load, even of a module already loaded: once it is gone new
    // loads fail, while earlier handles keep working.
    if (!module || !moduleInstalled(bareName)) {
        setLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Taken only now, so that the folder is not listed under the lock.
    std::lock_guard<std::mutex> lock(moduleTableMutex);
    ++module->loads;
    return module;
}

} // namespace

// The narrow name is taken as UTF-8.
HMODULE loadLibraryA(const std::string& fileName) { return load(fromUtf8(fileName), "LoadLibraryA"); }

HMODULE loadLibraryW(const std::wstring& fileName) { return load(fileName, "LoadLibraryW"); }

bool freeLibrary(HMODULE handle)
{
    // Check and decrement share one lock; otherwise two threads could both see a count of 1, and
    // the second would wrap the unsigned count below zero.
    std::lock_guard<std::mutex> lock(moduleTableMutex);
    TableModule* module = loadedModule(handle);
    if (!module) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    --module->loads;
    return true;
}

void* getProcAddress(HMODULE handle, const char* functionName)
{
    if (auto fault = injectedFault("GetProcAddress")) {
        setLastError(*fault);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(moduleTableMutex);
    TableModule* module = loadedModule(handle);
    if (!module) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A null name ends the loop before the first comparison and is reported as
    // ERROR_PROC_NOT_FOUND. A module without functions has count 0, so its null list is not read.
    for (size_t i = 0; functionName && i < module->functionCount; ++i)
        if (std::string(module->functions[i].name) == functionName)
            return module->functions[i].entry;
    setLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

uint32_t formatModuleMessageA(HMODULE handle, uint32_t messageId, uint32_t languageId, char* buffer,
                              uint32_t bufferSize)
{
    if (auto fault = injectedFault("FormatMessageA")) {
        setLastError(*fault);
        return 0;
    }
    const char* text = nullptr;
    {
        // The lock can end with this block because the text is a literal that outlives any unload.
        std::lock_guard<std::mutex> lock(moduleTableMutex);
        TableModule* module = loadedModule(handle);
        if (!module) {
            setLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        text = moduleMessageText(module->fileName, messageId);
    }
    if (!text) {
        setLastError(317); // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    // The id is checked before the language, so an unknown id gives 317 in whatever language it is
    // asked for. 1033 is US English.
    if (languageId != 0 && languageId != LANG_USER_DEFAULT && languageId != 1033) {
        setLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }
    const std::string message = text;
    // The terminator needs room too: "The specified object was not found." with its line break is
    // 37 characters, so it takes a buffer of 38 and returns 37. A buffer that is too small is left
    // untouched.
    if (!buffer || message.size() + 1 > bufferSize) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    message.copy(buffer, message.size());
    // std::string::copy writes no terminator.
    buffer[message.size()] = '\0';
    return static_cast<uint32_t>(message.size());
}

unsigned loadedModuleCount(const std::wstring& fileName)
{
    std::lock_guard<std::mutex> lock(moduleTableMutex);
    // Looked up by name without checking the file, so a module whose file has been removed still
    // shows its count. An unknown library gives 0, like one that is not loaded.
    TableModule* module = findModule(fileName);
    return module ? module->loads : 0;
}

} // namespace platform
