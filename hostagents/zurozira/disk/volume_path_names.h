#pragma once
// A volume's mount points as GetVolumePathNamesForVolumeNameW lists them (drive root first, then its folders,
// each with a trailing backslash), the buffer grown as often as the call asks for more.
#include <cstdint>
#include <string>
#include <vector>

// 0 with the mount points, or the Win32 error of the call.
uint32_t readVolumePathNames(const std::string& volumeName, std::vector<std::string>& paths);
