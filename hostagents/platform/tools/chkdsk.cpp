// The stand-in of chkdsk over simstore's disk images: "chkdsk <volume> /F" checks and repairs the file system of a
// volume on a disk image of the platform root (ZUROZIRA_PLATFORM_ROOT) with the real checker of that file system,
// run on the partition's range attached as a loop device (root only): ntfsfix for NTFS (which also clears its
// dirty flag), fsck.fat for FAT. The volume is named as chkdsk takes it: a drive ("E:"), a volume GUID path
// without its trailing backslash, or a mount-point folder. It writes progress lines as chkdsk does and exits as
// chkdsk does: 0 no errors, 1 errors found and fixed, 2 bad usage, 3 the volume could not be checked or its
// errors were not fixed.
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/volume_dirty_flag.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kNoErrors = 0;
constexpr int kFixed = 1;
constexpr int kUsage = 2;
constexpr int kNotFixed = 3;

std::string trimmedLine(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

void say(const std::string& line) { std::printf("%s\r\n", line.c_str()); }

void progress(int stage, int percent)
{
    say("Progress: " + std::to_string(percent) + " of 100 done; Stage: " + std::to_string(percent) +
        "%; Total: " + std::to_string(percent) + "%; ETA:   0:00:00");
    say(std::to_string(percent) + " percent complete. (Stage " + std::to_string(stage) + " of 3)");
}

// The simstore volume a chkdsk target names.
bool findVolume(const std::string& target, platform::SimVolume& found)
{
    std::wstring path = platform::fromUtf8(target);
    if (path.empty())
        return false;
    if (path.back() != L'\\')
        path += L'\\';
    std::wstring guidPath;
    if (!platform::getVolumeNameForVolumeMountPointW(path, guidPath))
        return false;
    for (const platform::SimVolume& volume : platform::listSimVolumes())
        if (platform::upperAscii(volume.guidPath) == platform::upperAscii(guidPath)) {
            found = volume;
            return true;
        }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::string target;
    bool fix = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "/F" || argument == "/f")
            fix = true;
        else if (target.empty())
            target = argument;
        else {
            say("Invalid parameter - " + argument);
            return kUsage;
        }
    }
    if (target.empty() || !fix) {
        say("Usage: chkdsk <volume> /F");
        return kUsage;
    }
    platform::SimVolume volume;
    if (!findVolume(target, volume)) {
        say("Cannot open volume for direct access.");
        return kNotFixed;
    }
    std::string fileSystem;
    uint32_t error = 0;
    std::optional<bool> dirty =
        platform::simVolumeDirtyFlag(volume.disk, volume.offset, volume.length, fileSystem, error);
    if (fileSystem.empty()) {
        say("The type of the file system is RAW.");
        say("CHKDSK is not available for RAW drives.");
        return kNotFixed;
    }
    say("The type of the file system is " + fileSystem + ".");
    std::vector<std::string> checker;
    if (fileSystem == "NTFS")
        checker = {"ntfsfix", "-d"};
    else if (fileSystem == "FAT" || fileSystem == "FAT32")
        checker = {"fsck.fat", "-a", "-w"};
    else {
        say("CHKDSK cannot check " + fileSystem + " volumes here.");
        return kNotFixed;
    }
    progress(1, 0);

    std::string attached;
    std::string text;
    const std::string image = platform::simDiskImagePath(volume.disk);
    if (::geteuid() != 0 || image.empty() ||
        platform::runSystemToolForExitCode({"losetup", "-f", "--show", "-o", std::to_string(volume.offset),
                                            "--sizelimit", std::to_string(volume.length), image},
                                           attached) != 0) {
        say("Cannot open volume for direct access.");
        return kNotFixed;
    }
    const std::string device = trimmedLine(attached);
    checker.push_back(device);
    std::string checked;
    const int exitCode = platform::runSystemToolForExitCode(checker, checked);
    std::string detached;
    platform::runSystemToolForExitCode({"losetup", "-d", device}, detached);
    progress(2, 50);
    size_t start = 0;
    while (start < checked.size()) {
        size_t end = checked.find('\n', start);
        std::string line =
            trimmedLine(checked.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty())
            say(line);
        start = end == std::string::npos ? checked.size() : end + 1;
    }
    progress(3, 100);

    // fsck.fat: 0 nothing wrong, 1 errors corrected; ntfsfix: 0 when the volume is fit to mount (dirty flag cleared).
    std::optional<bool> after =
        platform::simVolumeDirtyFlag(volume.disk, volume.offset, volume.length, fileSystem, error);
    if (exitCode < 0 || exitCode > 1 || !after || *after) {
        say("Windows found problems with the file system that could not be fixed.");
        return kNotFixed;
    }
    if (exitCode == 1 || (dirty && *dirty)) {
        say("Windows has made corrections to the file system.");
        say("No further action is required.");
        return kFixed;
    }
    say("Windows has scanned the file system and found no problems.");
    say("No further action is required.");
    return kNoErrors;
}
