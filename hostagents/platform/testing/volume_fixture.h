#pragma once
// A host with four volumes in volumes.xml under a platform root, and their folders:
//   C:  \Device\HarddiskVolume1   drives/C
//   E:  \Device\HarddiskVolume10  drives/E
//   C:\mnt\vol1 (no letter)  \Device\HarddiskVolume3  drives/C/mnt/vol1
//   R:  removable, \Device\HarddiskVolume4  drives/R
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/wide_text.h"

#include <filesystem>
#include <string>

namespace platform::testing {

inline constexpr const wchar_t* kVolumeC = L"\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
inline constexpr const wchar_t* kVolumeE = L"\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\";
inline constexpr const wchar_t* kVolumeMounted = L"\\\\?\\Volume{a1a1a1a1-0000-0000-0000-0000000000a1}\\";
inline constexpr const wchar_t* kVolumeR = L"\\\\?\\Volume{0f0f0f0f-0000-0000-0000-00000000000f}\\";

// Returns false when volumes.xml could not be written.
inline bool writeVolumeFixture(const std::filesystem::path& root)
{
    for (const char* folder : {"drives/C/mnt/vol1", "drives/E", "drives/R"})
        std::filesystem::create_directories(root / folder);
    return writeFileAtomically(
               (root / "volumes.xml").string(),
               "<volumes>\n"
               "  <volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\" device=\"1\"/>\n"
               "  <volume guid=\"{0e0e0e0e-0000-0000-0000-00000000000e}\" letter=\"E\" device=\"10\"/>\n"
               "  <volume guid=\"{a1a1a1a1-0000-0000-0000-0000000000a1}\" mountpoint=\"C:\\mnt\\vol1\" "
               "folder=\"drives/C/mnt/vol1\"/>\n"
               "  <volume guid=\"{0f0f0f0f-0000-0000-0000-00000000000f}\" letter=\"R\" type=\"removable\"/>\n"
               "</volumes>\n") == 0;
}

// Adds a volume of its own to volumes.xml (its files in drives/<name>, its GUID ending in the twelve hex digits of
// `tail`) and mounts it through the layer at the folder `mountPoint` (C:\staging\one), made when missing and to be
// empty, as a job mounts a staging volume. Returns false when either step fails.
inline bool mountVolumeOfItsOwn(const std::filesystem::path& root, const std::string& name, const std::string& tail,
                                const std::string& mountPoint)
{
    std::string volumes;
    const std::string file = (root / "volumes.xml").string();
    if (!readWholeFile(file, volumes) || volumes.find("</volumes>") == std::string::npos)
        return false;
    const std::string guid = "{5a1c0c5e-0000-4000-8000-" + tail + "}";
    volumes.insert(volumes.find("</volumes>"), "  <volume guid=\"" + guid + "\" folder=\"drives/" + name + "\"/>\n");
    std::filesystem::create_directories(root / "drives" / name);
    std::string folder = mountPoint;
    for (char& c : folder)
        if (c == '\\')
            c = '/';
    std::filesystem::create_directories(root / "drives" / std::string(1, folder[0]) / folder.substr(3));
    return writeFileAtomically(file, volumes) == 0 &&
           setVolumeMountPointW(fromUtf8(mountPoint + "\\"), fromUtf8("\\\\?\\Volume" + guid + "\\"));
}

} // namespace platform::testing
