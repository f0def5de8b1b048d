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
#include "hostagents/platform/boot_sector.h"
#include "hostagents/platform/disk_layout_writer.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/guid.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/process_launcher.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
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

// Works byte by byte, so the result is as long as the input; callers rely on this when they use a
// position found in the lowered text to cut the original. The cast to unsigned char is needed
// because tolower is undefined for negative char values.
std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit, so a caller tests for a
// negative result before it combines two digits. Either case is taken: 'B' is lowered to 'b' and
// gives 'b' - 'a' + 10 = 11.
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
    // With the length fixed at 36 and dashes required at these four places, 32 characters are
    // left, which make exactly the 16 bytes the reordering below reads. The layout also keeps i +
    // 1 inside the text: the last pair begins at 34.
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
    // GPT stores the first three groups little-endian and the last two as written, so
    // C12A7328-F81F-11D2 at the front of a text becomes the bytes 28 73 2A C1 1F F8 D2 11. The
    // output is written only here, after the checks, so refused text leaves it untouched.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        out[i] = plain[static_cast<size_t>(order[i])];
    return true;
}

// Raw access to one disk's image file by byte offset, for patching a few bytes while the partition
// entries stay as they are. Only the path is kept: each read or write opens the file for itself,
// so no call depends on an earlier one.
class Disk {
public:
    explicit Disk(uint32_t number) : path_(platform::platformPath("disks/" + std::to_string(number) + ".img")) {}

    bool read(uint64_t offset, void* buffer, size_t size)
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
        // A read that ends before the wanted size sets the stream's fail bit, as does a file that
        // could not be opened, so true means the whole buffer was filled.
        return in.good();
    }
    bool write(uint64_t offset, const void* buffer, size_t size)
    {
        // Without O_CREAT a missing image makes the write fail and no new file appears.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // A short write counts as failure. Both results are collected first and close is called
        // before they are tested, so the descriptor is closed whatever happened, and an error from
        // fsync or close is reported too.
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
        // The header states its own length, and the CRC covers just that many bytes. Below 92 it
        // could not hold the standard fields, and above 512 the checksum would read past the
        // buffer.
        uint32_t size = static_cast<uint32_t>(platform::loadLe(header + 12, 4));
        if (size < 92 || size > 512)
            return false;
        std::memcpy(header + 56, guid, 16);
        // The checksum is defined over the header with its own field at zero, so the field is
        // cleared before the sum is made. The GUID has to be in place by then, as it is part of
        // the summed bytes.
        platform::storeLe(header + 16, 0, 4);
        platform::storeLe(header + 16, ::crc32(0, header, size), 4);
        return write(lba * 512, header, sizeof header);
    }

private:
    std::string path_;
};

// Prints the message and hands the code back, so a command can report and return in one statement.
// The code becomes the program's exit code unless the script line ends in noerr.
int fail(int code, const std::string& message)
{
    std::fprintf(stderr, "diskpart: %s\n", message.c_str());
    return code;
}

// Gives the disk a new identifier by patching it in place, in the form its partition style asks
// for. The record is checked before the layout, so a missing disk (4) is told apart from one whose
// table cannot be read (6).
int uniqueId(uint32_t number, const std::string& id)
{
    platform::SimDiskRecord record;
    if (!platform::readSimDiskRecord(number, record) || !record.present)
        return fail(4, "there is no disk " + std::to_string(number));
    // The pointer found below goes into this vector, which has to stay alive and unchanged until
    // the function ends.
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
        // Eight digits are at most FFFFFFFF, so the value fits the 4 bytes, and the check on the
        // characters keeps out a sign or a 0x prefix that stoul would accept.
        if (id.size() != 8 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail(5, "an MBR disk takes an identifier of 8 hexadecimal digits");
        uint8_t signature[4];
        // The signature lies at byte 440 of the first sector, low byte first: 1A2B3C4D is written
        // as 4D 3C 2B 1A.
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
        // The primary header, in sector 1, names the sector of its backup copy at byte 32. Both
        // have to carry the same GUID, but each gets its own CRC: a header also stores its own
        // position, so the two sums differ.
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
    // A failed open leaves INVALID_HANDLE_VALUE here, so users ask open() before they pass the
    // handle on, and the destructor closes only a handle that was obtained.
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

// The result points into the caller's vector, which has to outlive it. A disk whose record says it
// is not present is treated like one that does not exist, and both give null.
const platform::SimDisk* findSimDisk(const std::vector<platform::SimDisk>& disks, uint32_t number)
{
    for (const auto& disk : disks)
        if (disk.number == number && disk.record.present)
            return &disk;
    return nullptr;
}

// The GPT type of an EFI system partition: C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
GUID efiSystemPartitionGuid()
{
    GUID guid{};
    guid.Data1 = 0xC12A7328;
    guid.Data2 = 0xF81F;
    guid.Data3 = 0x11D2;
    // Data1 to Data3 are held as numbers, while Data4 holds its bytes in the order of the text.
    // This is the form guidOfBytes produces too, so the value can be compared with a type read
    // from a disk.
    const uint8_t tail[8] = {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    std::memcpy(guid.Data4, tail, 8);
    return guid;
}

// Turns the 16 bytes of a GPT field into a GUID: the first three parts are little-endian numbers
// and the last eight bytes are copied. Bytes 28 73 2A C1 give a Data1 of 0xC12A7328.
GUID guidOfBytes(const uint8_t bytes[16])
{
    GUID guid{};
    guid.Data1 = static_cast<uint32_t>(platform::loadLe(bytes, 4));
    guid.Data2 = static_cast<uint16_t>(platform::loadLe(bytes + 4, 2));
    guid.Data3 = static_cast<uint16_t>(platform::loadLe(bytes + 6, 2));
    std::memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

// The device is opened for this command alone and closed on return. A failed open and a failed
// clean give the same message and code.
int clean(uint32_t number)
{
    DiskDevice disk(number);
    if (!disk.open() || !platform::cleanDisk(disk.handle()))
        return fail(7, "cannot clean disk " + std::to_string(number));
    std::printf("DiskPart succeeded in cleaning the disk.\n");
    return 0;
}

// Writes an empty table of the wanted style, which is the whole job for mbr; gpt then gets a
// reserved partition in a second write. A disk that still lists partitions is refused before it is
// opened, so converting cannot discard them.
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
        // The new table needs a signature of its own, so a random one is drawn, and nothing is
        // written when the system cannot supply it.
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
    // The same disk GUID that createDisk was given is repeated, so both writes name one identity.
    layout.diskId = request.diskId;
    layout.startingUsableOffset = platform::kGptFirstUsableOffset;
    // The size is rounded down to whole sectors, then loses the backup table at the end and the
    // area before the first usable offset. What is left is a length, not an end position.
    layout.usableLength = found->size / 512 * 512 - platform::kGptBackupBytes - platform::kGptFirstUsableOffset;
    layout.maxPartitionCount = 128;
    platform::PartitionInformationEx reserved;
    reserved.style = platform::PARTITION_STYLE_GPT;
    reserved.startingOffset = 1ull << 20;
    // The limit is 16 GiB: a disk below it gets a reserved partition of 32 MiB, and one of 16 GiB
    // or more gets 128 MiB. It begins at 1 MiB, which is also where createPartition puts the first
    // partition of an empty disk.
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

// The disk's table as the entries of a layout that writes it again unchanged.
platform::DriveLayoutInformationEx currentLayout(const platform::SimDisk& disk)
{
    const platform::DriveLayout& table = disk.layout;
    // Commands that change the table start from this copy, edit its entries and hand it to
    // writeLayout, so the partitions they do not touch keep their place, type and identity.
    platform::DriveLayoutInformationEx layout;
    layout.style = table.style;
    layout.signature = static_cast<uint32_t>(platform::loadLe(table.mbrSignature, 4));
    layout.diskId = guidOfBytes(table.gptDiskId);
    layout.startingUsableOffset = platform::kGptFirstUsableOffset;
    layout.usableLength = disk.size / 512 * 512 - platform::kGptBackupBytes - platform::kGptFirstUsableOffset;
    layout.maxPartitionCount = 128;
    for (const auto& entry : table.partitions) {
        platform::PartitionInformationEx kept;
        kept.style = entry.style;
        kept.startingOffset = entry.startingOffset;
        kept.partitionLength = entry.length;
        kept.partitionNumber = entry.number;
        kept.partitionType = entry.mbrType;
        kept.bootIndicator = entry.bootIndicator;
        kept.recognizedPartition = true;
        kept.gptType = guidOfBytes(entry.gptType);
        kept.gptId = guidOfBytes(entry.gptId);
        // The name is chosen by the type GUID: reserved and EFI system partitions get their own,
        // and every other type gets the basic data name.
        kept.name = kept.gptType == platform::msftReservedPartitionGuid() ? L"Microsoft reserved partition"
                    : kept.gptType == efiSystemPartitionGuid()            ? L"EFI system partition"
                                                                          : L"Basic data partition";
        layout.entries.push_back(kept);
    }
    layout.partitionCount = static_cast<uint32_t>(layout.entries.size());
    return layout;
}

// The entries go into the table in the order of their places on the disk, as a partition made into a free slot
// before another one is numbered before it.
int writeLayout(uint32_t number, platform::DriveLayoutInformationEx& layout)
{
    // With partitions at 1 MiB and 50 MiB, a new one at 20 MiB moves from the end of the list to
    // the middle. The caller's layout itself is reordered, and its count is then set to match what
    // the caller added or removed.
    std::stable_sort(layout.entries.begin(), layout.entries.end(),
                     [](const auto& a, const auto& b) { return a.startingOffset < b.startingOffset; });
    layout.partitionCount = static_cast<uint32_t>(layout.entries.size());
    DiskDevice disk(number);
    if (!disk.open() || !platform::setDriveLayoutEx(disk.handle(), layout))
        return fail(7, "cannot write the partition table of disk " + std::to_string(number));
    return 0;
}

// Both styles leave the last 33 sectors free (an MBR disk stays convertible to GPT); an MBR entry reaches no
// further than 2^32 sectors.
uint64_t usableEnd(const platform::SimDisk& disk)
{
    // The size is first cut to whole sectors. An MBR disk is then capped at 2^32 * 512 bytes,
    // which is 2 TiB, so a 3 TiB disk offers space up to 2 TiB as MBR and nearly all of it as GPT.
    const uint64_t end = disk.size / 512 * 512 - platform::kGptBackupBytes;
    return disk.layout.style == platform::PARTITION_STYLE_GPT ? end : std::min<uint64_t>(end, (1ull << 32) * 512);
}

// Where the free space that begins at `start` ends: the next partition, else the usable end.
uint64_t freeEnd(const platform::SimDisk& disk, uint64_t start, uint64_t skippedOffset = UINT64_MAX)
{
    // Takes the nearest partition that begins at or after `start`: with partitions at 1 MiB and 40
    // MiB and a start of 20 MiB, the answer is 40 MiB.
    uint64_t end = usableEnd(disk);
    for (const auto& entry : disk.layout.partitions)
        if (entry.startingOffset != skippedOffset && entry.startingOffset >= start)
            end = std::min(end, entry.startingOffset);
    return end;
}

// What a create partition command asked for, filled in from its words. The offset is optional so
// that createPartition can tell a place the script chose from no wish at all.
struct PartitionWish {
    std::string kind = "primary"; // primary, msr, efi
    uint64_t sizeMb = 0;          // 0: to the end of the free space
    std::optional<uint64_t> offsetKb;
};

// The new partition's starting offset into `created`.
int createPartition(uint32_t number, const PartitionWish& wish, uint64_t& created)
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
    if (!gpt && wish.kind != "primary")
        return fail(6, "an " + wish.kind + " partition needs a GPT disk");
    uint64_t start = kMiB;
    if (wish.offsetKb) {
        start = *wish.offsetKb * 1024;
    } else {
        // Without a wished offset the partition goes behind the last one, rounded up to a whole
        // MiB: an end at 11.5 MiB gives a start at 12 MiB. An earlier gap is used only when the
        // script gives an offset in it.
        for (const auto& entry : table.partitions)
            start = std::max(start, (entry.startingOffset + entry.length + kMiB - 1) / kMiB * kMiB);
    }
    // An offset inside a partition has to be caught here, since freeEnd looks only at partitions
    // that begin at or after the start and would not notice one that covers it.
    for (const auto& entry : table.partitions)
        if (start >= entry.startingOffset && start < entry.startingOffset + entry.length)
            return fail(6, "the offset lies inside another partition");
    const uint64_t end = freeEnd(*found, start);
    // A size of 0 takes everything up to the end. The start < end test keeps the unsigned
    // subtraction from wrapping when the start lies at or behind the end.
    const uint64_t length = wish.sizeMb ? wish.sizeMb * kMiB : (start < end ? end - start : 0);
    // A wished size has to fit as a whole: start 20 MiB and size 30 with the next partition at 40
    // MiB is refused, not shortened. An MBR table has four entries, so a fifth partition is
    // refused as well.
    if (start >= end || length == 0 || start + length > end || (!gpt && table.partitions.size() >= 4))
        return fail(6, "there is not enough usable space for this operation");

    platform::DriveLayoutInformationEx layout = currentLayout(*found);
    platform::PartitionInformationEx added;
    added.style = table.style;
    added.startingOffset = start;
    added.partitionLength = length;
    added.partitionType = 0x07;
    added.recognizedPartition = true;
    added.gptType = wish.kind == "msr"   ? platform::msftReservedPartitionGuid()
                    : wish.kind == "efi" ? efiSystemPartitionGuid()
                                         : platform::basicDataPartitionGuid();
    added.name = wish.kind == "msr"   ? L"Microsoft reserved partition"
                 : wish.kind == "efi" ? L"EFI system partition"
                                      : L"Basic data partition";
    layout.entries.push_back(added);
    if (int code = writeLayout(number, layout))
        return code;
    // Set only once the table is written. Script passes its own selection here, so a failed create
    // leaves the partition selected before as it was.
    created = start;
    std::printf("DiskPart succeeded in creating the specified partition.\n");
    return 0;
}

// The entry of the selected partition (by its offset), or none.
const platform::PartitionEntry* selectedEntry(const platform::SimDisk& disk, uint64_t offset)
{
    // A partition is known by its starting offset and not by its number, because numbers can shift
    // when another partition is added or removed before it. An offset where no partition begins
    // gives null.
    for (const auto& entry : disk.layout.partitions)
        if (entry.startingOffset == offset)
            return &entry;
    return nullptr;
}

// Forgets the volume that the partition at the offset was, so a partition made there later is a new volume.
void forgetVolumeAt(uint32_t number, uint64_t offset)
{
    // Disk and offset both have to match, because partitions on different disks can begin at the
    // same offset. Both are compared as decimal text, and the GUID of the element found then says
    // what to remove.
    for (const std::string& element : platform::readVolumeElements())
        if (platform::volumeAttribute(element, "disk") == std::to_string(number) &&
            platform::volumeAttribute(element, "offset") == std::to_string(offset))
            platform::removeVolumeElements("guid", platform::volumeAttribute(element, "guid"));
}

// Writes the table without the entry that begins at the offset. The volume is forgotten only after
// that write, so when the write fails the partition and its volume both stay known.
int deletePartition(uint32_t number, uint64_t offset)
{
    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    const platform::SimDisk* found = findSimDisk(disks, number);
    if (!found || !selectedEntry(*found, offset))
        return fail(5, "there is no partition selected");
    platform::DriveLayoutInformationEx layout = currentLayout(*found);
    layout.entries.erase(std::remove_if(layout.entries.begin(), layout.entries.end(),
                                        [offset](const auto& e) { return e.startingOffset == offset; }),
                         layout.entries.end());
    if (int code = writeLayout(number, layout))
        return code;
    forgetVolumeAt(number, offset);
    std::printf("DiskPart successfully deleted the selected partition.\n");
    return 0;
}

// Each entry's flag is set anew, true for the selected one and false for the others, so a
// partition that was active before loses the mark in the same write.
int markActive(uint32_t number, uint64_t offset)
{
    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    const platform::SimDisk* found = findSimDisk(disks, number);
    if (!found || !selectedEntry(*found, offset))
        return fail(5, "there is no partition selected");
    if (found->layout.style != platform::PARTITION_STYLE_MBR)
        return fail(6, "only a partition of an MBR disk can be marked active");
    platform::DriveLayoutInformationEx layout = currentLayout(*found);
    for (auto& entry : layout.entries)
        entry.bootIndicator = entry.startingOffset == offset;
    if (int code = writeLayout(number, layout))
        return code;
    std::printf("DiskPart marked the current partition as active.\n");
    return 0;
}

// The written ranges of a file (its data, not its holes) copied from one descriptor to another, with the offsets
// of the two sides.
bool copyData(int from, uint64_t fromOffset, int to, uint64_t toOffset, uint64_t length)
{
    std::vector<char> buffer(1 << 20);
    for (uint64_t done = 0; done < length;) {
        // SEEK_DATA gives the next position that holds data, counted from the start of the file.
        // ENXIO means there is none up to the end of the file, so the copy is complete; another
        // error is a failure.
        off_t data = ::lseek(from, static_cast<off_t>(fromOffset + done), SEEK_DATA);
        if (data < 0)
            return errno == ENXIO;
        // From here on positions are counted from the start of the range: with fromOffset at 1
        // MiB, data found at 3 MiB gives 2 MiB. Data that begins behind the range means the rest
        // of it is a hole.
        uint64_t at = static_cast<uint64_t>(data) - fromOffset;
        if (at >= length)
            return true;
        // The end of the file counts as a hole, so data that reaches it has an end too. Holes are
        // passed over and not written as zeros: the target keeps what it holds there, and a new
        // scratch file reads as zeros.
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        uint64_t stop = std::min<uint64_t>(length, static_cast<uint64_t>(hole) - fromOffset);
        while (at < stop) {
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(stop - at, buffer.size()));
            ssize_t got = ::pread(from, buffer.data(), chunk, static_cast<off_t>(fromOffset + at));
            // A short read is fine, as the loop goes on behind the bytes received, but a read that
            // gives nothing or a short write fails the copy.
            if (got <= 0 ||
                ::pwrite(to, buffer.data(), static_cast<size_t>(got), static_cast<off_t>(toOffset + at)) != got)
                return false;
            at += static_cast<uint64_t>(got);
        }
        done = stop;
    }
    return true;
}

// Grows the NTFS file system of the partition to its new length, as diskpart's extend does: the partition is
// copied into a sparse scratch file, ntfsresize grows it there, and the written ranges go back.
int growNtfs(uint32_t number, uint64_t offset, uint64_t length)
{
    const std::string imagePath = platform::platformPath("disks/" + std::to_string(number) + ".img");
    // mkstemp replaces the six X in place, so after it scratch holds the real path that ntfsresize
    // and unlink are given.
    std::string scratch = platform::platformPath("extend-XXXXXX");
    int image = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    int file = ::mkstemp(scratch.data());
    // The chain stops at the first failure, so the image is written to only after ntfsresize has
    // succeeded on the copy. The scratch file gets the new length first, since the file system can
    // grow only as far as the file it lies in. The fsync comes before success is reported.
    bool grown = image >= 0 && file >= 0 && ::ftruncate(file, static_cast<off_t>(length)) == 0 &&
                 copyData(image, offset, file, 0, length) &&
                 platform::runSystemTool({"ntfsresize", "-f", "-f", "-s", std::to_string(length), scratch}) &&
                 copyData(file, 0, image, offset, length) && ::fsync(image) == 0;
    // The cleanup runs after success and failure alike. Each half has its own guard, because
    // either of the two opens may have failed alone.
    if (file >= 0) {
        ::close(file);
        ::unlink(scratch.c_str());
    }
    if (image >= 0)
        ::close(image);
    return grown ? 0 : fail(7, "cannot extend the file system of the selected volume");
}

// Lengthens the selected partition over the free space that directly follows it, then grows an
// NTFS file system to match. The start of the partition and the other entries stay as they are.
int extendPartition(uint32_t number, uint64_t offset)
{
    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    const platform::SimDisk* found = findSimDisk(disks, number);
    const platform::PartitionEntry* entry = found ? selectedEntry(*found, offset) : nullptr;
    if (!entry)
        return fail(5, "there is no volume selected");
    // Asking from one byte behind the start keeps the partition itself out of the search. A
    // partition from 1 MiB to 51 MiB with the next one at 80 MiB gives an end of 80 MiB and a new
    // length of 79 MiB.
    const uint64_t end = freeEnd(*found, offset + 1);
    if (end <= entry->startingOffset + entry->length)
        return fail(6, "there is not enough usable free space on the disk to extend the volume");
    const uint64_t length = end - entry->startingOffset;
    uint8_t sector[512];
    platform::BootSectorFacts facts;
    const bool ntfs = platform::readSimDiskBytes(number, offset, sector, sizeof sector) &&
                      platform::readBootSector(sector, facts) && facts.fileSystem == "NTFS";
    // A file system that is recognised but is not NTFS is refused before the table changes, while
    // a partition with none recognised has only its entry lengthened.
    if (!ntfs && platform::readBootSector(sector, facts))
        return fail(6, "the file system of the volume cannot be extended here");
    platform::DriveLayoutInformationEx layout = currentLayout(*found);
    for (auto& e : layout.entries)
        if (e.startingOffset == offset)
            e.partitionLength = length;
    // The table is written before the file system grows, so the partition already covers the whole
    // range when the larger file system is put into it.
    if (int code = writeLayout(number, layout))
        return code;
    if (ntfs)
        if (int code = growNtfs(number, offset, length))
            return code;
    std::printf("DiskPart successfully extended the volume.\n");
    return 0;
}

// "format [quick] fs=<type> [label=\"<text>\"]" on the selected partition, as written (the label keeps its case).
int formatPartition(uint32_t number, uint64_t offset, const std::string& line)
{
    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    const platform::SimDisk* found = findSimDisk(disks, number);
    const platform::PartitionEntry* entry = found ? selectedEntry(*found, offset) : nullptr;
    if (!entry)
        return fail(5, "there is no volume selected");
    platform::VolumeFormatRequest request;
    request.quick = false;
    // Cuts off the six characters of the word format, which Script has matched as the first word.
    // The line still has its original case here, so a quoted label is taken as written.
    std::string rest = trim(line.substr(6));
    while (!rest.empty()) {
        std::string word;
        // A quoted label is handled before the split at blanks because it may contain some. Its
        // text starts at position 7, behind the opening quote, and parsing goes on behind the
        // closing one.
        if (lower(rest.substr(0, 7)) == "label=\"") {
            size_t close = rest.find('"', 7);
            if (close == std::string::npos)
                return fail(5, "the label has no closing quote");
            request.label = platform::fromUtf8(rest.substr(7, close - 7));
            rest = trim(rest.substr(close + 1));
            continue;
        }
        size_t blank = rest.find_first_of(" \t");
        word = lower(rest.substr(0, blank));
        rest = blank == std::string::npos ? std::string() : trim(rest.substr(blank));
        // For unit= the word may be 6 to 14 characters long, so it has 1 to 9 digits, which fit 32
        // bits. A word that matches none of the forms ends the command before anything is
        // formatted.
        if (word == "quick")
            request.quick = true;
        else if (word.rfind("fs=", 0) == 0)
            request.fileSystem = platform::fromUtf8(word.substr(3));
        else if (word.rfind("label=", 0) == 0)
            request.label = platform::fromUtf8(word.substr(6));
        else if (word.rfind("unit=", 0) == 0 && word.size() > 5 && word.size() < 15 &&
                 word.find_first_not_of("0123456789", 5) == std::string::npos)
            request.unitSize = static_cast<uint32_t>(std::stoul(word.substr(5)));
        else
            return fail(5, "format does not take " + word);
    }
    if (request.fileSystem.empty())
        request.fileSystem = L"NTFS";
    std::string words;
    uint32_t error = 0;
    std::wstring volume;
    // When a volume is known at this place the format goes through its GUID path; otherwise the
    // partition is addressed by disk, offset and length. Both calls leave their text in words for
    // the error message.
    for (const platform::SimVolume& v : platform::listSimVolumes())
        if (v.disk == number && v.offset == offset)
            volume = v.guidPath;
    error = volume.empty() ? platform::formatSimPartition(number, offset, entry->length, request, &words)
                           : platform::formatSimVolume(volume, request, &words);
    if (error != 0)
        return fail(7, "the format failed: " + words);
    std::printf("DiskPart successfully formatted the volume.\n");
    return 0;
}

// The volume is found by the disk and offset of its partition, so a partition that is selected but
// has no volume ends in the error at the bottom.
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

// Carries out script lines one at a time and keeps the selection between them: a disk number and
// the offset of a partition on it. The order of the tests in run matters: select disk and uniqueid
// come first, the latter with its own check, then a guard for the commands that need a disk, then
// one for those that also need a partition.
class Script {
public:
    int run(const std::string& line)
    {
        // Only this lowered copy is matched; the line itself is kept for the parts whose case may
        // count, such as a label.
        std::string command = lower(trim(line));
        if (command.empty() || command[0] == '#' || command.rfind("rem", 0) == 0)
            return 0;
        std::istringstream words(command);
        std::string verb, object;
        words >> verb >> object;
        if (verb == "select" && object == "disk") {
            std::string number;
            words >> number;
            // Digits alone keep stoul from throwing, and at most 9 of them keep the number within
            // 32 bits.
            if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
                return fail(5, "select disk needs a disk number");
            platform::SimDiskRecord record;
            if (!platform::readSimDiskRecord(static_cast<uint32_t>(std::stoul(number)), record) || !record.present)
                return fail(4, "the disk you specified is not valid: " + number);
            // The selection changes only after the disk was found, so a failed select keeps the
            // former one. The partition selection is dropped because its offset was a place on the
            // disk selected before.
            selected_ = std::stol(number);
            partitionSelected_ = false;
            std::printf("Disk %ld is now the selected disk.\n", selected_);
            return 0;
        }
        if (verb == "uniqueid" && object == "disk") {
            std::string rest;
            words >> rest;
            if (rest.rfind("id=", 0) != 0)
                return fail(5, "uniqueid disk needs id=");
            if (selected_ < 0)
                return fail(5, "there is no disk selected");
            // The identifier as written (the command was lowered only to match it).
            std::string original = trim(line);
            // Lowering keeps the length, so the position of id= in the lowered text holds for the
            // original too, and adding 3 skips those characters. The end of the word uniqueid does
            // not match, as no equals sign follows it.
            return uniqueId(disk(), trim(original.substr(lower(original).find("id=") + 3)));
        }
        // The commands below need a disk, so without one even an unknown command gets this message
        // and not the one at the end.
        if (selected_ < 0)
            return fail(5, "there is no disk selected");
        // The partition selection goes before the disk is changed, whether or not the change
        // succeeds, because the offset may not name a partition afterwards.
        if (verb == "clean" && object.empty()) {
            partitionSelected_ = false;
            return clean(disk());
        }
        // rest reads the stream to its end, so it stands last in the condition: it is called only
        // when verb and object match, and the words stay unread for the commands tested further
        // down.
        if (verb == "convert" && (object == "gpt" || object == "mbr") && rest(words).empty()) {
            partitionSelected_ = false;
            return convert(disk(), object);
        }
        if (verb == "select" && object == "partition") {
            std::string number;
            words >> number;
            if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
                return fail(5, "select partition needs a partition number");
            std::vector<platform::SimDisk> disks = platform::listSimDisks();
            const platform::SimDisk* found = findSimDisk(disks, disk());
            if (found)
                for (const auto& entry : found->layout.partitions)
                    if (entry.number == std::stoul(number)) {
                        partitionOffset_ = entry.startingOffset;
                        partitionSelected_ = true;
                        std::printf("Partition %s is now the selected partition.\n", number.c_str());
                        return 0;
                    }
            return fail(5, "the partition you specified is not valid: " + number);
        }
        if (verb == "create" && object == "partition") {
            PartitionWish wish;
            // When the line ends after the word partition, nothing is read and the default,
            // primary, stays.
            words >> wish.kind;
            if (wish.kind != "primary" && wish.kind != "msr" && wish.kind != "efi")
                return fail(5, "create partition takes primary, msr or efi");
            for (std::string word; words >> word;) {
                // Without an equals sign find gives npos, and npos + 1 wraps to 0, so value is the
                // whole word and the next test refuses it. At most 12 digits keep the later
                // products within 64 bits: 10^12 MiB is about 10^18 bytes.
                std::string value = word.substr(word.find('=') + 1);
                if (word.find('=') == std::string::npos || value.empty() || value.size() > 12 ||
                    value.find_first_not_of("0123456789") != std::string::npos)
                    return fail(5, "create partition does not take " + word);
                if (word.rfind("size=", 0) == 0)
                    wish.sizeMb = std::stoull(value);
                else if (word.rfind("offset=", 0) == 0)
                    wish.offsetKb = std::stoull(value);
                else
                    return fail(5, "create partition does not take " + word);
            }
            if (int code = createPartition(disk(), wish, partitionOffset_))
                return code;
            // The new partition is selected at once, so a format on the next line works on it
            // without a select partition.
            partitionSelected_ = true;
            return 0;
        }
        // From here on commands act on partitionOffset_, which means something only while this
        // flag is set.
        if (!partitionSelected_)
            return fail(5, "there is no partition selected");
        if (verb == "delete" && object == "partition" && rest(words) == "override") {
            // Only the flag is cleared; the offset keeps its value and still says what to delete.
            partitionSelected_ = false;
            return deletePartition(disk(), partitionOffset_);
        }
        if (verb == "online" && object == "volume" && rest(words).empty())
            return onlineVolume(disk(), partitionOffset_);
        if (verb == "format")
            return formatPartition(disk(), partitionOffset_, trim(line));
        if (verb == "active" && object.empty())
            return markActive(disk(), partitionOffset_);
        if (verb == "extend" && object.empty())
            return extendPartition(disk(), partitionOffset_);
        if (verb == "attrib" && object == "volume" && rest(words) == "clear nodefaultdriveletter") {
            // The partitions this stand-in writes carry no attribute bits: the attribute is clear already.
            std::printf("Volume attributes cleared successfully.\n");
            return 0;
        }
        return fail(5, "unknown command: " + trim(line));
    }

private:
    // Called only behind a check that selected_ is not negative, since -1 would turn into a very
    // large disk number.
    uint32_t disk() const { return static_cast<uint32_t>(selected_); }
    // Gives what is left of the stream, trimmed, or empty text when nothing is left. The text is
    // consumed, so a second call on the same stream gives nothing.
    static std::string rest(std::istringstream& words)
    {
        std::string text;
        std::getline(words, text);
        return trim(text);
    }

    // -1 stands for no disk; a selected number cannot equal it, as select disk accepts digits
    // only.
    long selected_ = -1;
    bool partitionSelected_ = false;
    uint64_t partitionOffset_ = 0;
};

} // namespace

// Runs the script line by line and ends with the code of the first failure that is not waived;
// what earlier lines did stays done. One Script serves the whole run, as it carries the selection
// from line to line.
int main(int argc, char** argv)
{
    if (argc != 3 || lower(argv[1]) != "/s")
        return fail(2, "usage: diskpart /s <script>");
    // The agent names the script by its Windows path.
    std::ifstream script(platform::launchPath(argv[2]));
    if (!script)
        return fail(3, std::string("cannot read the script ") + argv[2]);
    Script runner;
    std::string line;
    while (std::getline(script, line)) {
        // "noerr" at the end of a command lets the script go on when that command fails.
        std::string command = trim(line);
        bool goOn = false;
        // The blank is part of the match, so noerr has to be a word of its own, and the length
        // test leaves at least one character before it. The word is cut off so that run does not
        // see it: select disk 3 noerr runs as select disk 3.
        if (lower(command).size() > 6 && lower(command).compare(command.size() - 6, 6, " noerr") == 0) {
            command = trim(command.substr(0, command.size() - 6));
            goOn = true;
        }
        // With noerr the failure's message has still been printed, but its code is dropped, so the
        // script can end with 0.
        if (int code = runner.run(command); code != 0 && !goOn)
            return code;
    }
    return 0;
}
