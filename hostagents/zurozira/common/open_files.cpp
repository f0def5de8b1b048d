/*
 * Lists the files under given paths that processes hold open with write access. It takes a
 * snapshot of the system's handles, copies the candidates into this process, asks for each one's
 * object name and turns that device-based name back into a path. Name queries can hang, so they
 * run on an ObjectNameWorker that is replaced after a time-out. Process names are read afresh for
 * each search, while object type names are cached in the object from one search to the next.
 */
#include "hostagents/zurozira/common/open_files.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/zurozira/common/object_name_worker.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"

#include <cwctype>

namespace {

// The longest wait for one handle's name; after it, the worker and the copied handle are given up.
constexpr std::chrono::milliseconds kNameQueryLimit{1000};
using platform::kShareAll;

// Handles of these processes are skipped; the constructor adds the names from the configuration.
const wchar_t* const kBuiltInExcluded[] = {L"PSEXESVC.EXE", L"ZurOzira.exe", L"iscsiexe.exe", L"HbaHsMgr.exe",
                                           L"lsass.exe",    L"dmadmin.exe",  L"cdpmgr.exe"};

wchar_t lower(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

// Whether `path` is `folder` or lies below it, letters compared without case.
bool isAtOrBelow(const std::wstring& path, const std::wstring& folder)
{
    if (path.size() < folder.size())
        return false;
    for (size_t i = 0; i < folder.size(); ++i)
        if (lower(path[i]) != lower(folder[i]))
            return false;
    return path.size() == folder.size() || path[folder.size()] == L'\\' || (!folder.empty() && folder.back() == L'\\');
}

} // namespace

// Orders by lower-case letters, a shorter name before a longer one that starts with it.
// "LSASS.EXE" and "lsass.exe" are neither less than the other, so they count as one key.
bool OpenFiles::NoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        wchar_t x = lower(a[i]), y = lower(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

OpenFiles::OpenFiles()
{
    if (platform::ModuleHandle ntdll = platform::getModuleHandleW(L"ntdll.dll")) {
        auto query = reinterpret_cast<platform::NtQuerySystemInformationFn>(
            platform::getProcAddress(ntdll, "NtQuerySystemInformation"));
        auto object = reinterpret_cast<platform::NtQueryObjectFn>(platform::getProcAddress(ntdll, "NtQueryObject"));
        // Stored as a pair: findOpenFiles refuses to search unless both entry points were found.
        if (query && object) {
            ntQuerySystemInformation_ = query;
            ntQueryObject_ = object;
        }
    }
    for (const wchar_t* name : kBuiltInExcluded)
        excluded_.insert(name);
    // Names end at a comma or a blank; runs of them separate two names.
    const std::string ignored = ConnectorConfig::instance()->getValue(kConfigIgnoreProcess);
    // With "a.exe, b.exe" the first name is characters 0 to 4 and the next begins at 7; its end is
    // npos, so the rest of the text is taken and the loop stops.
    size_t begin = ignored.find_first_not_of(", ");
    while (begin != std::string::npos) {
        size_t end = ignored.find_first_of(", ", begin);
        excluded_.insert(toWString(ignored.substr(begin, end == std::string::npos ? end : end - begin)));
        begin = end == std::string::npos ? end : ignored.find_first_not_of(", ", end);
    }
}

// Defaulted here, where ObjectNameWorker is a complete type. Destroying an idle worker waits for
// its thread to end.
OpenFiles::~OpenFiles() = default;

void OpenFiles::refreshProcessNames()
{
    // Process ids are reused, so names from an earlier search must not survive. If the snapshot
    // fails, the map stays empty and the search goes on with no process excluded and no names to
    // report.
    processNames_.clear();
    std::vector<platform::ProcessEntry> processes;
    if (!platform::createProcessSnapshot(processes)) {
        LOG_WARN("OpenFiles: CreateToolhelp32Snapshot failed: %s\n", SystemError());
        return;
    }
    for (const auto& process : processes)
        processNames_[process.processId] = process.exeFile;
    if (processNames_.empty())
        LOG_WARN("OpenFiles: No processes found\n");
}

bool OpenFiles::isExcludedProcess(uint32_t processId)
{
    // An id missing from the snapshot, such as a process started since, gets an empty name here
    // and is not excluded.
    const std::wstring& name = processNames_[processId];
    return !name.empty() && excluded_.count(name) > 0;
}

std::wstring OpenFiles::getDeviceNameForPath(VolumeEntry& entry)
{
    std::wstring volumePathName;
    if (!platform::getVolumePathNameW(entry.requestedPath, volumePathName)) {
        LOG_WARN("OpenFiles: GetVolumePathName(%W) failed: %s\n", entry.requestedPath, SystemError());
        return {};
    }
    // Kept without its backslash because translate appends a remainder that starts with one.
    entry.mountPoint = volumePathName;
    if (!entry.mountPoint.empty() && entry.mountPoint.back() == L'\\')
        entry.mountPoint.pop_back();
    std::wstring volumeName;
    if (!platform::getVolumeNameForVolumeMountPointW(volumePathName, volumeName)) {
        LOG_WARN("OpenFiles: GetVolumeNameForVolumeMountPoint(%W) failed: %s\n", volumePathName, SystemError());
        return {};
    }
    if (!volumeName.empty() && volumeName.back() == L'\\')
        volumeName.pop_back(); // the GUID path without it names the volume device itself
    // Access 0 is enough to ask for the name and does not request reading the volume.
    platform::HANDLE volume = platform::createFileW(volumeName, 0, kShareAll, platform::OPEN_EXISTING, 0);
    if (volume == platform::INVALID_HANDLE_VALUE) {
        LOG_WARN("OpenFiles: Failed to open volume %W (%W): %s\n", entry.requestedPath, volumeName, SystemError());
        return {};
    }
    std::wstring deviceName;
    uint32_t status = ntQueryObject_(volume, platform::kObjectNameInformation, deviceName);
    platform::closeHandle(volume);
    if (status != platform::STATUS_SUCCESS) {
        LOG_WARN("OpenFiles: Failed to get device name for volume %W (%W): %s\n", entry.requestedPath, volumeName,
                 SystemError(static_cast<int32_t>(status)));
        return {};
    }
    return deviceName;
}

// False has three meanings. With neither flag set, the object has no usable name and the caller
// still closes the handle; handleTaken means the worker owns the handle and the caller must not
// close it; unanswerable means no thread could be started.
bool OpenFiles::queryObjectName(platform::HANDLE handle, std::wstring& name, bool& handleTaken, bool& unanswerable)
{
    handleTaken = false;
    unanswerable = false;
    if (!worker_)
        worker_ = std::make_unique<ObjectNameWorker>(ntQueryObject_, &platform::closeSystemHandle);
    if (!worker_->started()) {
        worker_.reset();
        unanswerable = true;
        return false;
    }
    if (!worker_->query(handle, name, kNameQueryLimit)) {
        worker_.reset(); // abandoned: it ends by itself; the next query starts a fresh one
        handleTaken = true;
        return false;
    }
    return !name.empty();
}

std::wstring OpenFiles::getObjectTypeName(platform::HANDLE handle)
{
    std::wstring typeName;
    uint32_t status = ntQueryObject_(handle, platform::kObjectTypeInformation, typeName);
    if (status != platform::STATUS_SUCCESS) {
        LOG_WARN("OpenFiles: Failed to get ObjectTypeInformation: 0x%08x\n", status);
        // findOpenFiles treats an empty cached type name as unknown and asks again at the next
        // handle of that type.
        return {};
    }
    return typeName;
}

bool OpenFiles::translate(const std::vector<VolumeEntry>& volumes, const std::wstring& objectName, std::wstring& path)
{
    // Every requested path of the object's volume is tried, so two folders of one volume are both searched; the
    // first that holds the file takes it, so a file is reported once.
    for (const VolumeEntry& volume : volumes) {
        const std::wstring& device = volume.deviceName;
        // The character after the device name must be a backslash, or HarddiskVolume1 would claim
        // files of HarddiskVolume12. With device \Device\HarddiskVolume1 mounted at D:, the object
        // \Device\HarddiskVolume1\Data\a.txt becomes D:\Data\a.txt.
        if (objectName.size() <= device.size() || objectName.compare(0, device.size(), device) != 0 ||
            objectName[device.size()] != L'\\')
            continue;
        std::wstring candidate = volume.mountPoint + objectName.substr(device.size());
        if (!isAtOrBelow(candidate, volume.requestedPath))
            continue;
        // Files under System Volume Information are left out, except those in its Dedup folder.
        if (isAtOrBelow(candidate, volume.systemVolumeInformationPath) && !isAtOrBelow(candidate, volume.dedupPath))
            continue;
        path = std::move(candidate);
        return true;
    }
    return false;
}

// Entries are gathered in found and appended to result only at the end, so a false return leaves
// result as it was. One path whose volume cannot be resolved fails the whole search.
bool OpenFiles::findOpenFiles(const std::set<std::wstring>& paths, std::vector<OpenFileInfo>& result)
{
    if (!ntQuerySystemInformation_ || !ntQueryObject_) {
        LOG_WARN("OpenFiles: ntdll.dll is not loaded\n");
        return false;
    }
    refreshProcessNames();

    std::vector<VolumeEntry> volumes;
    for (const std::wstring& path : paths) {
        VolumeEntry entry;
        entry.requestedPath = path;
        entry.deviceName = getDeviceNameForPath(entry);
        if (entry.deviceName.empty()) {
            LOG_WARN("OpenFiles: Failed to get device name or mount point for path %W\n", path);
            return false;
        }
        // Uses the mount point that getDeviceNameForPath has just filled in, so it has to follow
        // that call.
        entry.systemVolumeInformationPath = entry.mountPoint + L"\\System Volume Information";
        entry.dedupPath = entry.systemVolumeInformationPath + L"\\Dedup";
        volumes.push_back(std::move(entry));
    }

    std::vector<platform::SystemHandleEntry> handles;
    uint32_t status = ntQuerySystemInformation_(platform::kSystemExtendedHandleInformation, handles);
    if (status != platform::STATUS_SUCCESS) {
        LOG_WARN("OpenFiles: Getting list of system handles failed: 0x%08x\n", status);
        return false;
    }

    std::vector<OpenFileInfo> found;
    platform::HANDLE process = nullptr;
    uint32_t processId = 0;
    bool processSeen = false;
    auto closeProcess = [&] {
        if (process && process != platform::INVALID_HANDLE_VALUE)
            platform::closeSystemHandle(process);
        process = nullptr;
    };
    for (const platform::SystemHandleEntry& entry : handles) {
        // processSeen makes the first entry open its process even when its id is 0, the starting
        // value of processId.
        if (!processSeen || entry.processId != processId) {
            // The process handle stays open across the process's entries; an excluded process leaves it empty,
            // so all of its entries are skipped.
            closeProcess();
            processId = entry.processId;
            processSeen = true;
            if (isExcludedProcess(processId))
                continue;
            process = platform::openProcess(platform::PROCESS_DUP_HANDLE, processId);
        }
        if (!process || process == platform::INVALID_HANDLE_VALUE)
            continue;
        auto known = typeNames_.find(entry.objectTypeIndex);
        bool typeKnown = known != typeNames_.end() && !known->second.empty();
        // Handles known not to be files are dropped before the cost of copying them.
        if (typeKnown && known->second != L"File")
            continue;
        platform::HANDLE duplicate = nullptr;
        // The list is a snapshot: a handle may have been closed since, or its copying refused, so
        // a failure skips just this entry.
        if (!platform::duplicateHandleFromProcess(process, entry.handleValue, duplicate))
            continue;
        if (!typeKnown)
            typeNames_[entry.objectTypeIndex] = getObjectTypeName(duplicate);
        bool handleTaken = false;
        bool unanswerable = false;
        std::wstring name;
        // The cheap tests come first, so only writable file handles reach the name query, which
        // may wait up to its limit.
        if ((entry.grantedAccess & platform::FILE_WRITE_DATA) && typeNames_[entry.objectTypeIndex] == L"File" &&
            queryObjectName(duplicate, name, handleTaken, unanswerable)) {
            std::wstring path;
            // Each matching handle adds an entry, so a file opened twice appears twice.
            if (translate(volumes, name, path))
                found.push_back({entry.processId, processNames_[entry.processId], path, entry.grantedAccess});
        }
        // After a time-out the worker closes the copy itself; closing it here as well could hit an
        // unrelated handle that had received the same value.
        if (!handleTaken)
            platform::closeSystemHandle(duplicate);
        if (unanswerable) {
            // Without a thread to ask on, no handle can be named: the search cannot tell what is open.
            LOG_WARN("OpenFiles: No thread could be started to ask for the names of open handles: %s\n", SystemError());
            closeProcess();
            return false;
        }
    }
    // The loop closes a process only on moving to the next, so the last one is still open here.
    closeProcess();
    result.insert(result.end(), found.begin(), found.end());
    return true;
}
