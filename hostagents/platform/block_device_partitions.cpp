/*
 * Turns a block device path into the kernel's name for it and reads sizes and partition bounds
 * from the text files under /sys, converting sectors to bytes. The size and the partition list
 * both start from wholeDeviceName, so a path that is no whole disk ends there, with no size or an
 * empty list. Claiming stands apart: it opens the device path it is given, such as one from the
 * list, and reports failure through both errno and the last error.
 */
#include "hostagents/platform/block_device_partitions.h"

#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint64_t kSectorBytes = 512;

// The kernel's name of a whole block device ("loop3"), from its device numbers; empty for anything else.
std::string wholeDeviceName(const std::string& linuxPath)
{
    struct stat st {};
    if (::stat(linuxPath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    // /sys/dev/block/<major>:<minor> links to the device's folder; a whole disk's folder sits in /sys/block.
    char target[PATH_MAX];
    std::string link = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminator, so the length comes from its result.
    std::string path(target, static_cast<size_t>(n));
    std::string name = path.substr(path.rfind('/') + 1);
    struct stat whole {};
    // A partition's folder lies inside its disk's folder, so "loop3p1" is not found here and gives
    // an empty name.
    if (name.empty() || ::stat(("/sys/block/" + name).c_str(), &whole) != 0)
        return {};
    return name;
}

bool readSysNumber(const std::string& path, uint64_t& value)
{
    std::ifstream file(path);
    std::string text;
    if (!(file >> text))
        return false;
    // The limit keeps the later multiplication by 512 within 64 bits: the largest count, 2^55 - 1,
    // becomes 2^64 - 512 bytes.
    return readDecimal(text, UINT64_MAX / kSectorBytes, value);
}

} // namespace

bool isBlockDevicePath(const std::string& linuxPath)
{
    struct stat st {};
    return ::stat(linuxPath.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

std::optional<uint64_t> blockDeviceSize(const std::string& linuxPath)
{
    std::string name = wholeDeviceName(linuxPath);
    uint64_t sectors = 0;
    if (name.empty() || !readSysNumber("/sys/block/" + name + "/size", sectors))
        return std::nullopt;
    return sectors * kSectorBytes;
}

std::vector<BlockDevicePartition> listBlockDevicePartitions(const std::string& linuxPath)
{
    std::vector<BlockDevicePartition> partitions;
    std::string name = wholeDeviceName(linuxPath);
    if (name.empty())
        return partitions;
    const std::string folder = "/sys/block/" + name;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return partitions;
    while (dirent* entry = ::readdir(dir)) {
        std::string child = entry->d_name;
        // Partition folders are named after the disk ("loop3p1", "sda1"); each has a "partition" file.
        if (child.compare(0, name.size(), name) != 0 || child == name)
            continue;
        uint64_t number = 0, start = 0, size = 0;
        const std::string base = folder + "/" + child + "/";
        // An entry that lacks one of the three files, or vanishes during the walk, is left out
        // without ending the list.
        if (!readSysNumber(base + "partition", number) || !readSysNumber(base + "start", start) ||
            !readSysNumber(base + "size", size) || number > UINT32_MAX)
            continue;
        // A start of 2048 and a size of 4096 sectors become offset 1048576 and length 2097152.
        partitions.push_back(
            {static_cast<uint32_t>(number), start * kSectorBytes, size * kSectorBytes, "/dev/" + child});
    }
    ::closedir(dir);
    // readdir promises no order, and partition numbers need not follow the layout on disk.
    std::sort(partitions.begin(), partitions.end(),
              [](const BlockDevicePartition& a, const BlockDevicePartition& b) { return a.offset < b.offset; });
    return partitions;
}

int claimBlockDevicePartition(const std::string& device)
{
    int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since recording the last error may change errno, which the caller gets back
        // as open left it.
        int err = errno;
        setLastError(err == EBUSY ? ERROR_ACCESS_DENIED : win32FromErrno(err));
        errno = err;
    }
    return fd;
}

} // namespace platform
