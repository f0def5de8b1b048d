/*
 * Mounts simulated volumes with the host's own tools and reads the kernel's mount table to learn
 * what is mounted. loopMount probes the file system, attaches the partition, mounts it and hands
 * the device name to the caller; passing that name in again turns later mounts into binds. Undoing
 * runs the other way round: loopUnmount for each folder, then loopDetach. No state is kept here,
 * only in the kernel and in the caller's device string.
 */
#include "hostagents/platform/loop_tier.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/process_launcher.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/win32_errors.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// mountinfo writes blanks and a few other characters in paths as octal escapes.
std::string unescapedMountPath(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // For "\040" the three digits are read in base 8 and give 32, a blank; i += 3 and the
        // loop's own step then pass the whole escape.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct MountEntry {
    std::string mountPoint;
    std::string source;
};

std::vector<MountEntry> mountTable()
{
    std::vector<MountEntry> entries;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, word;
        fields >> id >> parent >> device >> root >> mountPoint;
        // Optional fields end with "-"; then the type and the source.
        while (fields >> word && word != "-") {}
        std::string type, source;
        fields >> type >> source;
        // Unescaping waits until the line is split, since a decoded blank would cut a path in two.
        entries.push_back({unescapedMountPath(mountPoint), unescapedMountPath(source)});
    }
    return entries;
}

} // namespace

bool loopTierEnabled()
{
    // Checked afresh at each call, so creating or removing the file takes effect at once.
    struct stat st {};
    return ::geteuid() == 0 && ::stat(platformPath("loop-tier").c_str(), &st) == 0;
}

std::string loopMountType(uint32_t disk, uint64_t offset)
{
    // 2048 bytes reach both signatures: the NTFS name at bytes 3 to 10 and the ext magic at 1080
    // and 1081, low byte first. A partition that cannot be read counts as one the tier does not
    // mount.
    uint8_t sector[2048] = {};
    if (!readSimDiskBytes(disk, offset, sector, sizeof sector))
        return {};
    if (std::memcmp(sector + 3, "NTFS    ", 8) == 0)
        return "ntfs-3g";
    // The ext2/3/4 superblock lies 1024 bytes in, its magic 0xEF53 at 56.
    if (sector[1024 + 56] == 0x53 && sector[1024 + 57] == 0xEF)
        return "ext4";
    return {};
}

bool isHostMountPoint(const std::string& hostFolder)
{
    // Compared as plain text, so the folder must be spelled as the kernel lists it: absolute,
    // links resolved, no slash at the end.
    for (const MountEntry& entry : mountTable())
        if (entry.mountPoint == hostFolder)
            return true;
    return false;
}

std::vector<std::string> hostMountsOf(const std::string& loopDevice)
{
    std::vector<std::string> folders;
    for (const MountEntry& entry : mountTable())
        if (!loopDevice.empty() && entry.source == loopDevice)
            folders.push_back(entry.mountPoint);
    return folders;
}

bool loopMount(uint32_t disk, uint64_t offset, uint64_t length, const std::string& hostFolder, std::string& loopDevice,
               const std::string& boundFrom)
{
    // A second loop device over the same bytes would be a second, uncoordinated mount of one file
    // system; a bind shares the mounted one.
    if (!loopDevice.empty()) {
        if (!runSystemTool({"mount", "--bind", boundFrom, hostFolder}))
            return failWith(ERROR_NOT_READY);
        return true;
    }
    std::string type = loopMountType(disk, offset);
    if (type.empty())
        return true;
    std::string image = platformPath("disks/" + std::to_string(disk) + ".img");
    std::string device;
    // -f takes a free device and --show prints its name, which is how it reaches `device`. Offset
    // and size limit keep the device to this partition's bytes.
    if (!runSystemTool(
            {"losetup", "-f", "--show", "-o", std::to_string(offset), "--sizelimit", std::to_string(length), image},
            &device))
        return failWith(ERROR_NOT_READY);
    // The printed name ends in a line break, which would otherwise become part of the argument to
    // mount.
    device = trimmed(device);
    // "acl" keeps owner, mode and POSIX ACLs in the NTFS security descriptors and "user_xattr" keeps extended
    // attributes, so a copy onto a staging volume carries what the files on the live volume carry.
    bool mounted = type == "ntfs-3g" ? runMountServingTool({"ntfs-3g", "-o", "acl,user_xattr", device, hostFolder})
                                     : runSystemTool({"mount", "-t", type, device, hostFolder});
    if (!mounted) {
        // The caller's string is set only after a successful mount, so a device left attached here
        // would have nobody who knows its name.
        runSystemTool({"losetup", "-d", device});
        return failWith(ERROR_NOT_READY);
    }
    loopDevice = device;
    return true;
}

bool loopUnmount(const std::string& hostFolder)
{
    // umount fails on a folder with nothing mounted; asking first makes a repeated call succeed.
    if (!isHostMountPoint(hostFolder))
        return true;
    if (!runSystemTool({"umount", hostFolder}))
        return failWith(ERROR_BUSY);
    return true;
}

bool loopDetach(const std::string& loopDevice)
{
    if (loopDevice.empty())
        return true;
    if (!runSystemTool({"losetup", "-d", loopDevice}))
        return failWith(ERROR_BUSY);
    return true;
}

} // namespace platform
