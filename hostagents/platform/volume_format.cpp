/*
 * Makes an NTFS, FAT or FAT32 file system inside a partition's byte range of a disk image by
 * running mkntfs or mkfs.fat. formatSimVolume notes the request, finds the volume by its GUID
 * path, hands its range to formatSimPartition and, once that succeeds, brings the volume's record
 * up to date. formatSimPartition opens the image and picks makeNtfs or makeFat, and can be called
 * alone for a range that is no volume. Results travel as Win32 codes with 0 for success, not
 * through the last error, and message may be null.
 */
#include "hostagents/platform/volume_format.h"

#include "hostagents/platform/boot_sector.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/platform/xml_nodes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr uint64_t kVolumeFormatSector = 512;

// Changes ASCII letters only, so the result does not depend on the locale: "ntfs" becomes "NTFS".
std::string upperFileSystemName(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Owns the descriptor and closes it on each return path. It must not be copied, as both copies
// would close the same number.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies the written ranges of the made file system (its data, not its holes) into the image at the offset.
bool copyWrittenRanges(int from, int to, uint64_t offset, uint64_t length)
{
    std::vector<char> buffer(1 << 20);
    off_t position = 0;
    while (static_cast<uint64_t>(position) < length) {
        off_t data = ::lseek(from, position, SEEK_DATA);
        // ENXIO is how lseek says that only a hole remains up to the end of the file, which is the
        // normal way for this loop to finish.
        if (data < 0)
            return errno == ENXIO; // no data past here
        // The end of a file counts as a hole, so data that runs to the last byte still yields an
        // end position here.
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        for (off_t at = data; at < hole;) {
            size_t chunk = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
            ssize_t got = ::pread(from, buffer.data(), chunk, at);
            // A short read is fine because the position advances by what was got. Zero bytes
            // inside a data range means the file ended early, and that is a failure.
            if (got <= 0)
                return false;
            // Positions in the made file are relative to the partition, so the partition's offset
            // is added only on the writing side.
            if (::pwrite(to, buffer.data(), static_cast<size_t>(got), static_cast<off_t>(offset) + at) != got)
                return false;
            at += got;
        }
        position = hole;
    }
    return true;
}

// Writes zeros in pieces of at most 1 MiB; 2.5 MiB takes two full pieces and one of half a MiB. A
// short write counts as failure.
bool zeroRange(int fd, uint64_t offset, uint64_t length)
{
    std::vector<char> zeros(1 << 20, 0);
    for (uint64_t done = 0; done < length;) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, zeros.size()));
        if (::pwrite(fd, zeros.data(), chunk, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(chunk))
            return false;
        done += chunk;
    }
    return true;
}

// Builds the file system in a scratch file first and touches the image only after the tool has
// succeeded, so a request the tool refuses leaves the partition as it was.
uint32_t makeNtfs(const SimVolume& volume, const VolumeFormatRequest& request, int image, std::string* message)
{
    // The sector size also scales the partition start and the sector count given to the tool. An
    // offset of 1 MiB is sector 2048 with 512-byte sectors but 256 with 4096-byte ones.
    const uint64_t sector = request.largeFileRecords ? 4096 : kVolumeFormatSector;
    std::string scratch = platformPath("format-XXXXXX");
    Descriptor made;
    // mkstemp replaces the X's in scratch itself, so the name must be copied for removal and
    // passed to the tool only after this call.
    made.fd = ::mkstemp(scratch.data());
    if (made.fd < 0)
        return ERROR_WRITE_FAULT;
    // Deletes the scratch file on each way out from here on, whether the format worked or not.
    struct Removal {
        std::string path;
        ~Removal() { ::unlink(path.c_str()); }
    } removal{scratch};
    // Gives the scratch file the partition's full size without writing any data, so that
    // copyWrittenRanges later finds just what the tool wrote.
    if (::ftruncate(made.fd, static_cast<off_t>(volume.length)) != 0)
        return ERROR_WRITE_FAULT;
    std::vector<std::string> argv = {
        "mkntfs", "-Q", "-F", "-q", "-s", std::to_string(sector), "-p", std::to_string(volume.offset / sector)};
    if (request.unitSize)
        argv.insert(argv.end(), {"-c", std::to_string(request.unitSize)});
    if (!request.label.empty())
        argv.insert(argv.end(), {"-L", toUtf8(request.label)});
    argv.insert(argv.end(), {scratch, std::to_string(volume.length / sector)});
    std::string words;
    if (!runSystemTool(argv, nullptr, &words)) {
        if (message)
            *message = words;
        return ERROR_INVALID_PARAMETER;
    }
    // Zeroing has to come before the copy, or it would wipe the new file system. A quick format
    // skips it, and ranges the tool left unwritten then keep their earlier bytes.
    if (!request.quick && !zeroRange(image, volume.offset, volume.length))
        return ERROR_WRITE_FAULT;
    return copyWrittenRanges(made.fd, image, volume.offset, volume.length) && ::fsync(image) == 0 ? 0
                                                                                                  : ERROR_WRITE_FAULT;
}

// Runs the tool on the image itself, at the partition's offset, so there is no scratch copy. The
// image is opened again by the tool through its path, while the descriptor here serves for zeroing
// and the final fsync.
uint32_t makeFat(const SimVolume& volume, const VolumeFormatRequest& request, bool fat32, int image,
                 const std::string& imagePath, std::string* message)
{
    if (!request.quick && !zeroRange(image, volume.offset, volume.length))
        return ERROR_WRITE_FAULT;
    // FAT (12 or 16 bits by the count of clusters, as Windows chooses) or FAT32.
    std::string bits = "32";
    if (!fat32) {
        const uint64_t unit = request.unitSize ? request.unitSize : 4096;
        // Without a unit, 4096 bytes is assumed for the estimate. An 8 MiB partition then gives
        // 2048 clusters and FAT12; 16 MiB gives 4096 clusters, which is past the limit, and FAT16.
        bits = volume.length / unit < 4085 ? "12" : "16";
    }
    std::vector<std::string> argv = {"mkfs.fat",
                                     "-F",
                                     bits,
                                     "-S",
                                     "512",
                                     "--offset",
                                     std::to_string(volume.offset / kVolumeFormatSector),
                                     "-h",
                                     std::to_string(volume.offset / kVolumeFormatSector)};
    // A unit of 4096 bytes gives 8 sectors. A unit of 0 gives 0, which for FAT12 and FAT16 omits
    // the option and leaves the choice to the tool.
    uint64_t sectorsPerCluster = request.unitSize / kVolumeFormatSector;
    if (!request.unitSize && fat32) {
        // The largest cluster up to 4 KiB that still leaves the count of clusters FAT32 needs (an EFI partition).
        sectorsPerCluster = 8;
        // For 100 MiB, 8 sectors give 25600 clusters and 4 give 51200, both too few; 2 give
        // 102400, so the loop stops at 2. It never goes below one sector.
        while (sectorsPerCluster > 1 && volume.length / (sectorsPerCluster * kVolumeFormatSector) < 65525)
            sectorsPerCluster /= 2;
    }
    if (sectorsPerCluster)
        argv.insert(argv.end(), {"-s", std::to_string(sectorsPerCluster)});
    if (!request.label.empty())
        argv.insert(argv.end(), {"-n", toUtf8(request.label)});
    // The size argument of mkfs.fat counts blocks of 1024 bytes, unlike the offset, which counts
    // 512-byte sectors.
    argv.insert(argv.end(), {imagePath, std::to_string(volume.length / 1024)});
    std::string words;
    // The unit is tested first, so a bad one never reaches the tool and leaves words empty, which
    // selects the fixed message. 65536 bytes is 128 sectors and passes; 1000 is no multiple of 512
    // and is refused.
    if (request.unitSize % kVolumeFormatSector != 0 || request.unitSize / kVolumeFormatSector > 128 ||
        !runSystemTool(argv, nullptr, &words)) {
        if (message)
            *message = words.empty() ? "the allocation unit does not fit FAT" : words;
        return ERROR_INVALID_PARAMETER;
    }
    return ::fsync(image) == 0 ? 0 : ERROR_WRITE_FAULT;
}

void noteRequest(const std::wstring& guidPath, const VolumeFormatRequest& request)
{
    // Shared by all calls in the process, so that two formats at once append their lines one after
    // the other. A notes file that cannot be opened is skipped and does not fail the format.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (FILE* notes = std::fopen(platformPath("formats.txt").c_str(), "ae")) {
        std::fprintf(notes, "%s fs=%s label=%s unit=%u largefrs=%d quick=%d\n", toUtf8(guidPath).c_str(),
                     toUtf8(request.fileSystem).c_str(), toUtf8(request.label).c_str(), request.unitSize,
                     request.largeFileRecords ? 1 : 0, request.quick ? 1 : 0);
        std::fclose(notes);
    }
}

} // namespace

std::wstring vdsFileSystemName(int32_t type)
{
    static const wchar_t* const names[] = {L"Unknown", L"Raw", L"FAT",   L"FAT32", L"NTFS",
                                           L"CDFS",    L"UDF", L"EXFAT", L"CSVFS", L"ReFS"};
    // The type number is the index into the table, so the order of the names matters. Numbers
    // outside 0 to 9, such as -1 or 10, give "Unknown".
    return type >= 0 && type < 10 ? names[type] : L"Unknown";
}

uint32_t formatSimPartition(uint32_t disk, uint64_t offset, uint64_t length, const VolumeFormatRequest& request,
                            std::string* message)
{
    const std::string type = upperFileSystemName(toUtf8(request.fileSystem));
    // Decided before the image is opened, so an unsupported type leaves the disk alone.
    if (type != "NTFS" && type != "FAT" && type != "FAT32") {
        if (message)
            *message = "a " + toUtf8(request.fileSystem) + " file system cannot be made on this platform";
        return ERROR_NOT_SUPPORTED;
    }
    const std::string imagePath = platformPath("disks/" + std::to_string(disk) + ".img");
    Descriptor image;
    image.fd = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    if (image.fd < 0)
        return ERROR_WRITE_FAULT;
    SimVolume partition;
    partition.disk = disk;
    partition.offset = offset;
    partition.length = length;
    return type == "NTFS" ? makeNtfs(partition, request, image.fd, message)
                          : makeFat(partition, request, type == "FAT32", image.fd, imagePath, message);
}

uint32_t formatSimVolume(const std::wstring& guidPath, const VolumeFormatRequest& request, std::string* message)
{
    // Noted ahead of the injected fault and the checks, so requests that fail are on record as
    // well.
    noteRequest(guidPath, request);
    if (std::optional<uint32_t> fault = injectedFault("FormatVolume"))
        return *fault;
    std::wstring wanted = guidPath;
    // Listed GUID paths are compared with a trailing backslash, so the caller may leave it out.
    if (!wanted.empty() && wanted.back() != L'\\')
        wanted += L'\\';
    std::optional<SimVolume> found;
    for (const SimVolume& volume : listSimVolumes())
        if (equalsNoCase(volume.guidPath, wanted))
            found = volume;
    if (!found)
        return ERROR_FILE_NOT_FOUND;
    // A label the volume's record cannot carry is refused before the volume is touched.
    if (!isXmlAttributeText(toUtf8(request.label))) {
        if (message)
            *message = "the label holds a character that cannot be recorded";
        return ERROR_INVALID_PARAMETER;
    }
    // A nonzero code leaves at once, before the record is changed, so the record still describes
    // the volume as it was.
    if (uint32_t result = formatSimPartition(found->disk, found->offset, found->length, request, message))
        return result;
    const std::string guid = guidOfVolumePath(found->guidPath);
    // The serial number the tool wrote, which GetVolumeInformationW reports and a volume's identity carries.
    uint8_t sector[512];
    BootSectorFacts facts;
    // Read back from the image because the tool picked the number. If the sector cannot be read,
    // the format still succeeds and the recorded serial is left alone.
    const bool serialRead =
        readSimDiskBytes(found->disk, found->offset, sector, sizeof sector) && readBootSector(sector, facts);
    // A format whose record was not updated would report the volume's old file system and label as its own.
    if (!setVolumeAttribute(guid, "fs", upperFileSystemName(toUtf8(request.fileSystem))) ||
        !setVolumeAttribute(guid, "label", toUtf8(request.label)) ||
        (serialRead && !setVolumeAttribute(guid, "serial", std::to_string(static_cast<uint32_t>(facts.serialNumber)))))
        return ERROR_WRITE_FAULT;
    return 0;
}

} // namespace platform
