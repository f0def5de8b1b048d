#pragma once
// Finds the files that other processes hold open for writing on a set of volumes or folders, with the process that
// holds each, from the system-wide handle table. Object names are asked on a worker thread with a one-second limit
// (a name query can hang); a worker that misses it is abandoned and a fresh one serves the next query.
#include "hostagents/platform/loaded_modules.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ObjectNameWorker;

struct OpenFileInfo {
    uint32_t processId = 0;
    std::wstring processName; // empty when the process snapshot did not list the process
    std::wstring filePath;    // below the volume's mount point: E:\data\db.mdf, C:\mnt\vol1\db.mdf
    uint32_t grantedAccess = 0;
};

class OpenFiles {
public:
    struct VolumeEntry {
        std::wstring requestedPath;
        std::wstring mountPoint; // the volume path name without its trailing backslash: C:, C:\mnt\vol1
        std::wstring deviceName; // \Device\HarddiskVolume3
        std::wstring systemVolumeInformationPath;
        std::wstring dedupPath;
    };

    // Looks the kernel's functions up and builds the excluded process names (built-in and the IgnoreProcess key).
    OpenFiles();
    ~OpenFiles();
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // Appends what it finds below the paths. False, with `result` as it was, when the kernel's functions are
    // missing, a path's volume cannot be resolved, the handle table cannot be read or no thread can be had to ask
    // for the handles' names on.
    bool findOpenFiles(const std::set<std::wstring>& paths, std::vector<OpenFileInfo>& result);

private:
    struct NoCaseLess {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };

    std::wstring getDeviceNameForPath(VolumeEntry& entry);
    // False when there is no name: the query failed or timed out. `handleTaken` tells that an abandoned worker now
    // owns the handle; `unanswerable` that no worker could be started to ask on.
    bool queryObjectName(platform::HANDLE handle, std::wstring& name, bool& handleTaken, bool& unanswerable);
    std::wstring getObjectTypeName(platform::HANDLE handle);
    void refreshProcessNames();
    bool isExcludedProcess(uint32_t processId);
    // The path the object name stands for under the first volume entry that wants it; false when none does.
    static bool translate(const std::vector<VolumeEntry>& volumes, const std::wstring& objectName, std::wstring& path);

    std::map<uint16_t, std::wstring> typeNames_;
    std::map<uint32_t, std::wstring> processNames_;
    std::unique_ptr<ObjectNameWorker> worker_;
    platform::NtQuerySystemInformationFn ntQuerySystemInformation_ = nullptr;
    platform::NtQueryObjectFn ntQueryObject_ = nullptr;
    std::set<std::wstring, NoCaseLess> excluded_;
};
