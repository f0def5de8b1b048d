#pragma once
// The full path of an open file in volume-GUID form (\\?\Volume{GUID}\dir\file): GetFinalPathNameByHandleW's
// answer where the platform offers it, else built from the object manager's name of the file and a search over the
// volumes reachable from the fixed drive letters. The platform functions are looked up once per process.
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <string>

constexpr uint32_t kFileNameBufferLength = 260;

// Looks the functions up unless that has succeeded before. 0, or the last error when a module is not loaded.
uint32_t InitFileWrappers();

// `buffer` holds kFileNameBufferLength characters. Returns the path's length when it was stored, the size needed
// (with the NUL) when it does not fit (the buffer untouched), or 0 with the thread's last error set:
// ERROR_PATH_NOT_FOUND when no fixed volume holds the file.
uint32_t getFileNameFromHandle(platform::HANDLE file, wchar_t* buffer);

// The NT device name (\Device\HarddiskVolume3) of a volume named by its GUID path; false with the last error set.
bool getVolumeNtDeviceName(const std::wstring& volumeGuidPath, std::wstring& deviceName);

// Forgets the functions found, so that a test can make the next lookup see other faults.
void resetFileWrappersForTesting();
