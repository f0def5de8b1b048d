/*
 * Keeps a text table from disk numbers to Linux paths and, on top of it, image files with small
 * records for attached virtual disks. Table lookups read the file afresh; changes read it whole,
 * alter one entry and write it back under one mutex. There are two views: the full table, used for
 * edits and for finding free numbers, and a filtered one that hides block devices from processes
 * not running as root. An attached disk is made in the order image, record, table line, and taken
 * away starting with the line.
 */
#include "hostagents/platform/physical_drives.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Guards the read, change and write of the table between threads. It is not recursive, so a holder
// must not call setPhysicalDrive or removePhysicalDrive.
std::mutex& tableMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string tablePath() { return platformPath("disks/physical-drives.txt"); }

bool isBlockDevice(const std::string& path)
{
    // stat follows symbolic links, so a link to a block device counts as one; a path that cannot
    // be examined does not.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Every line of the table, whoever may use it.
std::map<uint32_t, std::string> readAllLines()
{
    std::map<uint32_t, std::string> table;
    std::string text;
    if (!readWholeFile(tablePath(), text))
        return table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // At most nine digits are taken, so the largest number is 999999999 and fits in uint32_t.
        // Malformed lines are skipped without an error, and of two lines with the same number the
        // later one wins.
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos || equals == 0 || equals > 9)
            continue;
        std::string number = line.substr(0, equals);
        if (number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string path = line.substr(equals + 1);
        if (!path.empty() && path[0] == '/')
            table[static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10))] = path;
    }
    return table;
}

bool writeAllLines(const std::map<uint32_t, std::string>& table)
{
    // The file is built anew from the map: entries come out sorted by number, and other comment
    // lines are not carried over.
    std::string text = "# disk number=Linux path of its image file or block device\n";
    for (const auto& [number, path] : table)
        text += std::to_string(number) + "=" + path + "\n";
    if (int err = writeFileAtomically(tablePath(), text, 0644)) {
        setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

} // namespace

std::map<uint32_t, std::string> readPhysicalDriveTable()
{
    std::map<uint32_t, std::string> table = readAllLines();
    if (::geteuid() != 0) {
        for (auto it = table.begin(); it != table.end();)
            it = isBlockDevice(it->second) ? table.erase(it) : std::next(it);
    }
    return table;
}

std::string physicalDriveBacking(uint32_t number)
{
    std::map<uint32_t, std::string> table = readPhysicalDriveTable();
    auto it = table.find(number);
    if (it != table.end())
        return it->second;
    // The full table tells a hidden line from no line. With "3=/dev/loop0" present, a non-root
    // caller gets an empty string for 3; with no line for 3 the result is disks/3.img, whether or
    // not that image exists.
    std::map<uint32_t, std::string> all = readAllLines();
    if (all.count(number))
        return {}; // a block device this process may not use
    return platformPath("disks/" + std::to_string(number) + ".img");
}

bool setPhysicalDrive(uint32_t number, const std::string& linuxPath)
{
    // A newline in the path would split the entry in two when the table is read back.
    if (linuxPath.empty() || linuxPath[0] != '/' || linuxPath.find('\n') != std::string::npos) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (isBlockDevice(linuxPath) && ::geteuid() != 0) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::lock_guard<std::mutex> lock(tableMutex());
    ::mkdir(platformPath("disks").c_str(), 0755);
    // Read unfiltered, so that a write by a non-root process keeps the block device lines it may
    // not use.
    std::map<uint32_t, std::string> table = readAllLines();
    table[number] = linuxPath;
    return writeAllLines(table);
}

bool removePhysicalDrive(uint32_t number)
{
    std::lock_guard<std::mutex> lock(tableMutex());
    std::map<uint32_t, std::string> table = readAllLines();
    if (table.erase(number) == 0)
        return true;
    return writeAllLines(table);
}

uint32_t freePhysicalDriveNumber(uint32_t first)
{
    // The full table is used so that a number whose line is hidden from this process still counts
    // as taken. With a line for 1 and an image disks/2.img, a search from 1 gives 3.
    std::map<uint32_t, std::string> table = readAllLines();
    for (uint32_t n = first;; ++n) {
        struct stat st {};
        std::string image = platformPath("disks/" + std::to_string(n) + ".img");
        if (!table.count(n) && ::stat(image.c_str(), &st) != 0)
            return n;
    }
}

namespace {

std::string attachedPath(uint32_t number, const char* suffix)
{
    return platformPath("disks/attached/" + std::to_string(number) + suffix);
}

} // namespace

bool createAttachedDiskImage(const std::wstring& source, uint64_t size, bool readOnly, uint32_t& number)
{
    // Held from choosing the number until its table line is written, so two threads cannot pick
    // the same one. It is separate from tableMutex, which setPhysicalDrive locks below.
    static std::mutex creating;
    std::lock_guard<std::mutex> lock(creating);
    ::mkdir(platformPath("disks").c_str(), 0755);
    ::mkdir(platformPath("disks/attached").c_str(), 0700);
    number = freePhysicalDriveNumber(1);
    const std::string image = attachedPath(number, ".img");
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // Growing the empty file with ftruncate sets its size without writing data. errno is saved
    // before close can change it.
    bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    int err = errno;
    ::close(fd);
    std::string record = "source=" + toUtf8(source) + "\nreadonly=" + (readOnly ? "1" : "0") + "\n";
    // The table line comes last, so a disk is listed only once its image and record exist. On
    // success err becomes 0 here; if setPhysicalDrive then fails, err stays 0 and the last error
    // it set is left alone.
    if (!sized || (err = writeFileAtomically(attachedPath(number, ".conf"), record, 0600)) != 0 ||
        !setPhysicalDrive(number, image)) {
        ::unlink(image.c_str());
        ::unlink(attachedPath(number, ".conf").c_str());
        if (!sized || err)
            setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

std::vector<AttachedDiskImage> listAttachedDiskImages()
{
    std::vector<AttachedDiskImage> images;
    for (const auto& [number, path] : readAllLines()) {
        std::string record;
        // A line counts as an attached disk only if it names exactly the image path for its own
        // number and the record can be read; ordinary drives in the table are passed over.
        if (path != attachedPath(number, ".img") || !readWholeFile(attachedPath(number, ".conf"), record))
            continue;
        // Without a readonly line the default of true stays, and a value other than "0" also means
        // read-only.
        AttachedDiskImage image;
        image.number = number;
        std::istringstream lines(record);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("source=", 0) == 0)
                image.source = fromUtf8(line.substr(7));
            else if (line.rfind("readonly=", 0) == 0)
                image.readOnly = line.substr(9) != "0";
        }
        images.push_back(image);
    }
    return images;
}

bool setAttachedDiskReadOnly(uint32_t number)
{
    std::string record;
    if (!readWholeFile(attachedPath(number, ".conf"), record)) {
        setLastErrorFromErrno(errno);
        return false;
    }
    std::istringstream lines(record);
    std::string line, text;
    // Other lines, such as the source, are copied unchanged. A record with no readonly line gains
    // none, which refusedAsReadOnlyDisk still treats as read-only.
    while (std::getline(lines, line))
        text += (line.rfind("readonly=", 0) == 0 ? "readonly=1" : line) + "\n";
    if (int err = writeFileAtomically(attachedPath(number, ".conf"), text, 0600)) {
        setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

bool refusedAsReadOnlyDisk(const std::string& linuxPath)
{
    // Every file opened for writing asks: the path is compared in place.
    size_t from = 0;
    if (!underPlatformPath(linuxPath, "disks/attached/", &from))
        return false;
    std::string name = linuxPath.substr(from);
    // At least one character must precede ".img": "7.img" gives number 7, while "7.conf" or
    // "sub/7.img" is not an attached image and is not refused.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".img") != 0)
        return false;
    std::string number = name.substr(0, name.size() - 4);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // A disk whose record cannot be read, or does not say it is writable, is taken as read-only: writing is
    // refused rather than risked.
    std::string record;
    bool writable = false;
    if (readWholeFile(attachedPath(static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10)), ".conf"),
                      record)) {
        std::istringstream lines(record);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("readonly=", 0) == 0)
                writable = line == "readonly=0";
    }
    if (writable)
        return false;
    setLastError(ERROR_WRITE_PROTECT);
    errno = EROFS;
    return true;
}

bool removeAttachedDiskImage(uint32_t number)
{
    // If the table cannot be written, the image and record stay, so the remaining line does not
    // point at a deleted file.
    if (!removePhysicalDrive(number))
        return false;
    ::unlink(attachedPath(number, ".img").c_str());
    ::unlink(attachedPath(number, ".conf").c_str());
    return true;
}

} // namespace platform
