// The stand-in of diskpart over simstore's disk images: "diskpart /s <script>" runs the script's commands, one a
// line, on the disks of the platform root (ZUROZIRA_PLATFORM_ROOT). It knows the commands the agent writes:
//   select disk <n>
//   uniqueid disk id=<8 hexadecimal digits>      (MBR: the disk signature)
//   uniqueid disk id=<GUID without braces>       (GPT: the disk GUID, in both headers, CRC-32s made again)
// Commands are matched without regard to case, as diskpart matches them. Exit code 0 when every command was done;
// otherwise a message and the code of the first failure (2 usage, 3 script, 4 no such disk, 5 bad command,
// 6 the disk's table does not allow it, 7 the image cannot be written).
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/disk_layout_writer.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/guid.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/process_launcher.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/wide_text.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes of a GUID text (8-4-4-4-12) as GPT stores them; false for anything else.
bool guidBytes(const std::string& text, uint8_t out[16])
{
    static const size_t dashes[] = {8, 13, 18, 23};
    if (text.size() != 36)
        return false;
    std::vector<uint8_t> plain;
    for (size_t i = 0; i < text.size();) {
        if (std::find(std::begin(dashes), std::end(dashes), i) != std::end(dashes)) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        plain.push_back(static_cast<uint8_t>(high * 16 + low));
        i += 2;
    }
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        out[i] = plain[static_cast<size_t>(order[i])];
    return true;
}

class Disk {
public:
    explicit Disk(uint32_t number) : path_(platform::platformPath("disks/" + std::to_string(number) + ".img")) {}

    bool read(uint64_t offset, void* buffer, size_t size)
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
        return in.good();
    }
    bool write(uint64_t offset, const void* buffer, size_t size)
    {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool written = ::pwrite(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        bool synced = ::fsync(fd) == 0;
        return ::close(fd) == 0 && written && synced;
    }

    // Writes the GUID into the GPT header at the LBA and makes its CRC-32 again; the entries are left as they are.
    bool setGptHeaderGuid(uint64_t lba, const uint8_t guid[16])
    {
        uint8_t header[512];
        if (!read(lba * 512, header, sizeof header) || std::memcmp(header, "EFI PART", 8) != 0)
            return false;
        uint32_t size = static_cast<uint32_t>(platform::loadLe(header + 12, 4));
        if (size < 92 || size > 512)
            return false;
        std::memcpy(header + 56, guid, 16);
        platform::storeLe(header + 16, 0, 4);
        platform::storeLe(header + 16, ::crc32(0, header, size), 4);
        return write(lba * 512, header, sizeof header);
    }

private:
    std::string path_;
};

int fail(int code, const std::string& message)
{
    std::fprintf(stderr, "diskpart: %s\n", message.c_str());
    return code;
}

int uniqueId(uint32_t number, const std::string& id)
{
    platform::SimDiskRecord record;
    if (!platform::readSimDiskRecord(number, record) || !record.present)
        return fail(4, "there is no disk " + std::to_string(number));
    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    const platform::SimDisk* disk = nullptr;
    for (const auto& d : disks)
        if (d.number == number)
            disk = &d;
    if (!disk || !disk->layoutError.empty())
        return fail(6, "the partition table of disk " + std::to_string(number) + " cannot be read" +
                           (disk ? ": " + disk->layoutError : std::string()));
    Disk image(number);
    if (disk->layout.style == platform::PARTITION_STYLE_MBR) {
        if (id.size() != 8 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail(5, "an MBR disk takes an identifier of 8 hexadecimal digits");
        uint8_t signature[4];
        platform::storeLe(signature, std::stoul(id, nullptr, 16), 4);
        if (!image.write(440, signature, 4))
            return fail(7, "cannot write disk " + std::to_string(number));
        std::printf("DiskPart successfully changed the disk identifier.\n");
        return 0;
    }
    if (disk->layout.style == platform::PARTITION_STYLE_GPT) {
        uint8_t guid[16];
        if (!guidBytes(id, guid))
            return fail(5, "a GPT disk takes a GUID identifier");
        uint8_t primary[512];
        if (!image.read(512, primary, sizeof primary))
            return fail(7, "cannot read disk " + std::to_string(number));
        uint64_t backup = platform::loadLe(primary + 32, 8);
        if (!image.setGptHeaderGuid(1, guid) || !image.setGptHeaderGuid(backup, guid))
            return fail(7, "cannot write the GPT headers of disk " + std::to_string(number));
        std::printf("DiskPart successfully changed the disk identifier.\n");
        return 0;
    }
    return fail(6, "disk " + std::to_string(number) + " is not initialized");
}

// The selected disk opened as the agent opens it, closed when done.
class DiskDevice {
public:
    explicit DiskDevice(uint32_t number)
        : handle_(platform::createFileW(platform::simDiskName(number), platform::GENERIC_READ | platform::GENERIC_WRITE,
                                        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
                                        0))
    {}
    ~DiskDevice()
    {
        if (handle_ != platform::INVALID_HANDLE_VALUE)
            platform::closeHandle(handle_);
    }
    platform::HANDLE handle() const { return handle_; }
    bool open() const { return handle_ != platform::INVALID_HANDLE_VALUE; }

private:
    platform::HANDLE handle_;
};

const platform::SimDisk* findSimDisk(const std::vector<platform::SimDisk>& disks, uint32_t number)
{
    for (const auto& disk : disks)
        if (disk.number == number && disk.record.present)
            return &disk;
    return nullptr;
}

GUID guidOfBytes(const uint8_t bytes[16])
{
    GUID guid{};
    guid.Data1 = static_cast<uint32_t>(platform::loadLe(bytes, 4));
    guid.Data2 = static_cast<uint16_t>(platform::loadLe(bytes + 4, 2));
    guid.Data3 = static_cast<uint16_t>(platform::loadLe(bytes + 6, 2));
    std::memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

int clean(uint32_t number)
{
    DiskDevice disk(number);
    if (!disk.open() || !platform::cleanDisk(disk.handle()))
        return fail(7, "cannot clean disk " + std::to_string(number));
    std::printf("DiskPart succeeded in cleaning the disk.\n");
    return 0;
}

int convert(uint32_t number, const std::string& style)
{
    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    const platform::SimDisk* found = findSimDisk(disks, number);
    if (!found)
        return fail(4, "there is no disk " + std::to_string(number));
    if (!found->layout.partitions.empty())
        return fail(6, "the disk is not empty: clean it first");
    DiskDevice disk(number);
    if (!disk.open())
        return fail(7, "cannot open disk " + std::to_string(number));
    platform::CreateDiskRequest request;
    if (style == "mbr") {
        request.style = platform::PARTITION_STYLE_MBR;
        if (::getentropy(&request.signature, sizeof request.signature) != 0)
            return fail(7, "no random signature");
        if (!platform::createDisk(disk.handle(), request))
            return fail(7, "cannot write disk " + std::to_string(number));
        std::printf("DiskPart successfully converted the selected disk to MBR format.\n");
        return 0;
    }
    if (style != "gpt")
        return fail(5, "convert takes gpt or mbr");
    request.style = platform::PARTITION_STYLE_GPT;
    if (platform::coCreateGuid(request.diskId) != 0 || !platform::createDisk(disk.handle(), request))
        return fail(7, "cannot write disk " + std::to_string(number));
    platform::DriveLayoutInformationEx layout;
    layout.style = platform::PARTITION_STYLE_GPT;
    layout.partitionCount = 1;
    layout.diskId = request.diskId;
    layout.startingUsableOffset = platform::kGptFirstUsableOffset;
    layout.usableLength = found->size / 512 * 512 - platform::kGptBackupBytes - platform::kGptFirstUsableOffset;
    layout.maxPartitionCount = 128;
    platform::PartitionInformationEx reserved;
    reserved.style = platform::PARTITION_STYLE_GPT;
    reserved.startingOffset = 1ull << 20;
    reserved.partitionLength = found->size < 0x400000000ull ? 32ull << 20 : 128ull << 20;
    reserved.partitionNumber = 1;
    reserved.gptType = platform::msftReservedPartitionGuid();
    reserved.name = L"Microsoft reserved partition";
    layout.entries.push_back(reserved);
    if (!platform::setDriveLayoutEx(disk.handle(), layout))
        return fail(7, "cannot write the reserved partition of disk " + std::to_string(number));
    std::printf("DiskPart successfully converted the selected disk to GPT format.\n");
    return 0;
}

// The new partition's starting offset into `created`.
int createPrimary(uint32_t number, uint64_t& created)
{
    constexpr uint64_t kMiB = 1ull << 20;
    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    const platform::SimDisk* found = findSimDisk(disks, number);
    if (!found)
        return fail(4, "there is no disk " + std::to_string(number));
    const platform::DriveLayout& table = found->layout;
    if (table.style == platform::PARTITION_STYLE_RAW || !found->layoutError.empty())
        return fail(6, "the disk is not initialized");
    const bool gpt = table.style == platform::PARTITION_STYLE_GPT;
    // Both styles leave the last 33 sectors free (an MBR disk stays convertible to GPT); an MBR entry reaches no
    // further than 2^32 sectors.
    const uint64_t usableEnd = found->size / 512 * 512 - platform::kGptBackupBytes;
    const uint64_t end = gpt ? usableEnd : std::min<uint64_t>(usableEnd, (1ull << 32) * 512);
    uint64_t start = kMiB;
    for (const auto& entry : table.partitions)
        start = std::max(start, (entry.startingOffset + entry.length + kMiB - 1) / kMiB * kMiB);
    if (start >= end || (!gpt && table.partitions.size() >= 4))
        return fail(6, "there is not enough usable space for this operation");

    platform::DriveLayoutInformationEx layout;
    layout.style = table.style;
    uint32_t signature = static_cast<uint32_t>(platform::loadLe(table.mbrSignature, 4));
    layout.signature = signature;
    layout.diskId = guidOfBytes(table.gptDiskId);
    layout.startingUsableOffset = platform::kGptFirstUsableOffset;
    layout.usableLength = found->size / 512 * 512 - platform::kGptBackupBytes - platform::kGptFirstUsableOffset;
    layout.maxPartitionCount = 128;
    for (const auto& entry : table.partitions) {
        platform::PartitionInformationEx kept;
        kept.style = entry.style;
        kept.startingOffset = entry.startingOffset;
        kept.partitionLength = entry.length;
        kept.partitionType = entry.mbrType;
        kept.bootIndicator = entry.bootIndicator;
        kept.gptType = guidOfBytes(entry.gptType);
        kept.gptId = guidOfBytes(entry.gptId);
        kept.name = kept.gptType == platform::msftReservedPartitionGuid() ? L"Microsoft reserved partition"
                                                                          : L"Basic data partition";
        layout.entries.push_back(kept);
    }
    platform::PartitionInformationEx added;
    added.style = table.style;
    added.startingOffset = start;
    added.partitionLength = end - start;
    added.partitionType = 0x07;
    added.gptType = platform::basicDataPartitionGuid();
    added.name = L"Basic data partition";
    layout.entries.push_back(added);
    layout.partitionCount = static_cast<uint32_t>(layout.entries.size());
    DiskDevice disk(number);
    if (!disk.open() || !platform::setDriveLayoutEx(disk.handle(), layout))
        return fail(7, "cannot write the partition table of disk " + std::to_string(number));
    created = start;
    std::printf("DiskPart succeeded in creating the specified partition.\n");
    return 0;
}

int onlineVolume(uint32_t number, uint64_t offset)
{
    for (const platform::SimVolume& volume : platform::listSimVolumes()) {
        if (volume.disk != number || volume.offset != offset)
            continue;
        if (!platform::setVolumeOffline(volume.guidPath, false))
            return fail(7, "cannot bring the volume online");
        std::printf("DiskPart successfully onlined the selected volume.\n");
        return 0;
    }
    return fail(6, "there is no volume selected");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || lower(argv[1]) != "/s")
        return fail(2, "usage: diskpart /s <script>");
    // The agent names the script by its Windows path.
    std::ifstream script(platform::launchPath(argv[2]));
    if (!script)
        return fail(3, std::string("cannot read the script ") + argv[2]);
    std::string line;
    long selected = -1;
    bool partitionSelected = false;
    uint64_t partitionOffset = 0;
    while (std::getline(script, line)) {
        std::string command = lower(trim(line));
        if (command.empty() || command[0] == '#' || command.rfind("rem", 0) == 0)
            continue;
        std::istringstream words(command);
        std::string verb, object;
        words >> verb >> object;
        if (verb == "select" && object == "disk") {
            std::string number;
            words >> number;
            if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
                return fail(5, "select disk needs a disk number");
            platform::SimDiskRecord record;
            if (!platform::readSimDiskRecord(static_cast<uint32_t>(std::stoul(number)), record) || !record.present)
                return fail(4, "the disk you specified is not valid: " + number);
            selected = std::stol(number);
            partitionSelected = false;
            std::printf("Disk %ld is now the selected disk.\n", selected);
            continue;
        }
        if (verb == "uniqueid" && object == "disk") {
            std::string rest;
            words >> rest;
            if (rest.rfind("id=", 0) != 0)
                return fail(5, "uniqueid disk needs id=");
            if (selected < 0)
                return fail(5, "there is no disk selected");
            // The identifier as written (the command was lowered only to match it).
            std::string original = trim(line);
            std::string id = trim(original.substr(lower(original).find("id=") + 3));
            if (int code = uniqueId(static_cast<uint32_t>(selected), id))
                return code;
            continue;
        }
        if (verb == "clean" && object.empty()) {
            if (selected < 0)
                return fail(5, "there is no disk selected");
            if (int code = clean(static_cast<uint32_t>(selected)))
                return code;
            partitionSelected = false;
            continue;
        }
        if (verb == "convert" && (object == "gpt" || object == "mbr")) {
            if (selected < 0)
                return fail(5, "there is no disk selected");
            if (int code = convert(static_cast<uint32_t>(selected), object))
                return code;
            continue;
        }
        if (verb == "create" && object == "partition") {
            std::string kind, extra;
            words >> kind >> extra;
            if (kind != "primary" || !extra.empty())
                return fail(5, "only create partition primary is known");
            if (selected < 0)
                return fail(5, "there is no disk selected");
            if (int code = createPrimary(static_cast<uint32_t>(selected), partitionOffset))
                return code;
            partitionSelected = true;
            continue;
        }
        if (verb == "online" && object == "volume") {
            if (selected < 0 || !partitionSelected)
                return fail(5, "there is no volume selected");
            if (int code = onlineVolume(static_cast<uint32_t>(selected), partitionOffset))
                return code;
            continue;
        }
        return fail(5, "unknown command: " + trim(line));
    }
    return 0;
}
