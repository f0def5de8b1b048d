/*
 * Keeps simulated disks as image files and key=value records under the platform root, and derives
 * from them the disks, identifiers and volumes that callers see. A disk's bytes may also come from
 * the physical-drive table, so existence, size and layout go through backingPath while the record
 * stays in the store. listSimDisks gathers record, size and partition layout; the rescan, the
 * volume countdown and listSimVolumes build on it. Countdowns in the records delay when a disk or
 * its volumes appear, and are written back at each step. Volume GUIDs are kept in the shared
 * volumes file, guarded by a mutex.
 */
#include "hostagents/platform/sim_store.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/block_device_partitions.h"
#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Partitions that Windows never shows as volumes, in their on-disk GPT type bytes.
constexpr uint8_t kMicrosoftReservedGuid[16] = {0x16, 0xe3, 0xc9, 0xe3, 0x5c, 0x0b, 0xb8, 0x4d,
                                                0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae};
constexpr uint8_t kLdmMetadataGuid[16] = {0xaa, 0xc8, 0x08, 0x58, 0x8f, 0x7e, 0xe0, 0x42,
                                          0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3};

// volumes.xml is shared by every disk of the store; one writer at a time in this process.
std::mutex storeVolumesFileMutex;

// Names the image inside the store, whether or not the disk's bytes are there.
// simDiskNumberOfHandle compares an open file with it; code that reads bytes uses backingPath.
std::string storeImagePath(uint32_t number) { return platformPath("disks/" + std::to_string(number) + ".img"); }
// What disk n's bytes are: its image, or what the physical-drive table names (empty: a block device this process
// may not use).
std::string backingPath(uint32_t number) { return physicalDriveBacking(number); }

// Whether disk n has bytes: an image file, or a block device.
bool diskExists(uint32_t number)
{
    struct stat st {};
    // An empty backing path counts as no disk. stat follows links, so a link to an image or to a
    // block device passes, while a directory of that name does not.
    std::string path = backingPath(number);
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}
// The record is in the store's folder even for a disk whose bytes are elsewhere, so a disk from
// the physical-drive table can have a record without an image beside it.
std::string storeRecordPath(uint32_t number) { return platformPath("disks/" + std::to_string(number) + ".conf"); }

bool readBool(const std::string& text, bool& value)
{
    // Exactly these two lower-case words are accepted: "True" or "1" makes the whole record
    // invalid. The value is left as it was on failure.
    if (text != "true" && text != "false")
        return false;
    value = text == "true";
    return true;
}

std::string trimmedLine(const std::string& text)
{
    // Carriage return is among the trimmed characters, so a record saved with CRLF line ends reads
    // the same. A line of blanks becomes empty, which the reader skips.
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Puts one key into the record; false means a value of the wrong form, and readSimDiskRecord then
// refuses the whole file. Keys are compared exactly, in lower case, and a key given twice keeps
// its last value.
bool applyKey(SimDiskRecord& record, const std::string& key, const std::string& value)
{
    uint64_t number = 0;
    if (key == "present")
        return readBool(value, record.present);
    if (key == "online")
        return readBool(value, record.online);
    if (key == "readonly")
        return readBool(value, record.readOnly);
    if (key == "page83") {
        // Two hex digits make one byte, so an odd count such as "60a" is refused. An empty value
        // passes and means no identifier. simDiskIdentifiers relies on this check when it converts
        // the pairs with std::stoul, which throws on text that is not a number.
        if (value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || value.size() % 2 != 0)
            return false;
        record.page83 = value;
        return true;
    }
    if (key == "page83descriptors") {
        if (value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || value.size() % 2 != 0)
            return false;
        record.page83Descriptors = value;
        return true;
    }
    if (key == "pendingrescans") {
        if (!readDecimal(value, UINT32_MAX, number))
            return false;
        record.pendingRescans = static_cast<uint32_t>(number);
        return true;
    }
    if (key == "pendingvolumescans") {
        if (!readDecimal(value, UINT32_MAX, number))
            return false;
        record.pendingVolumeScans = static_cast<uint32_t>(number);
        return true;
    }
    if (key == "scsiadapter") {
        record.scsiAdapter = value;
        return true;
    }
    if (key == "caption") {
        record.caption = value;
        return true;
    }
    if (key == "scsiport" || key == "scsitarget" || key == "scsilun") {
        // The limit is checked before the cast to 16 bits: 65535 is kept and 65536 is refused
        // rather than wrapping to 0. The bus number below has a 32-bit field and so a wider limit.
        if (!readDecimal(value, UINT16_MAX, number))
            return false;
        (key == "scsiport"     ? record.scsiPort
         : key == "scsitarget" ? record.scsiTarget
                               : record.scsiLun) = static_cast<uint16_t>(number);
        return true;
    }
    if (key == "scsibus") {
        if (!readDecimal(value, UINT32_MAX, number))
            return false;
        record.scsiBus = static_cast<uint32_t>(number);
        return true;
    }
    // A key not known here is no error: it is kept as it stands, and writeSimDiskRecord puts it
    // back, so a rewrite by one of the countdowns does not lose it. simDiskInstanceId reads
    // "vendor" and "product" from here.
    record.otherKeys[key] = value;
    return true;
}

// A text kept in a key=value line: no line breaks.
bool fitsOneLine(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// Parses the partition table from the disk's backing through a read callback. False comes with a
// reason in words; the last error is not set here, as listSimDisks keeps the reason with the disk.
bool readLayout(uint32_t number, uint64_t size, DriveLayout& layout, std::string& reason)
{
    int fd = ::open(backingPath(number).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::string("cannot open the image: ") + std::strerror(errno);
        return false;
    }
    DiskReader read = [fd](uint64_t offset, void* buffer, size_t length) {
        // pread takes its own offset, so the parser may ask for sectors in any order. A short read
        // counts as failure, which is how a table that points past the end of the image is
        // noticed.
        ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        return got == static_cast<ssize_t>(length);
    };
    // The callback uses the descriptor, so the parse must finish before the close. Sectors are
    // taken as 512 bytes for images and block devices alike.
    bool parsed = parseDriveLayout(read, size, 512, layout, reason);
    ::close(fd);
    return parsed;
}

std::string newVolumeGuid()
{
    uint8_t bytes[16];
    // Without random bytes the result is empty, and listSimVolumes then leaves the partition out
    // instead of recording a GUID that could repeat.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    // The high four bits of byte 6 become 4 and the top two bits of byte 8 become binary 10: 0xab
    // turns into 0x4b, and 0xff into 0xbf. The other 122 bits stay random.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40); // a random (version 4) GUID
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    char text[40];
    // The text is 32 digits, 4 hyphens and 2 braces, 38 characters, which with the ending zero
    // fits the buffer of 40.
    std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

} // namespace

std::optional<uint32_t> simDiskNumber(const std::wstring& name)
{
    static const std::wstring prefix = L"\\\\.\\PHYSICALDRIVE";
    // At least one character must follow the prefix and at most ten, the digits of the largest
    // 32-bit number. The check also keeps the loop below within the name.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 10)
        return std::nullopt;
    for (size_t i = 0; i < prefix.size(); ++i) {
        wchar_t c = name[i];
        // Only ASCII letters are folded, independent of the locale, so \\.\PhysicalDrive2 gives 2
        // just as the upper-case form does.
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        if (c != prefix[i])
            return std::nullopt;
    }
    uint64_t number = 0;
    if (!readDecimal(toUtf8(name.substr(prefix.size())), UINT32_MAX, number))
        return std::nullopt;
    return static_cast<uint32_t>(number);
}

std::wstring simDiskName(uint32_t number) { return L"\\\\.\\PHYSICALDRIVE" + std::to_wstring(number); }

std::wstring simDiskInstanceId(uint32_t number, const SimDiskRecord& record)
{
    // A part that is missing or empty takes the fallback. Blanks become underscores and letters
    // upper case: the vendor "Acme Co" gives ACME_CO. With neither key set, disk 3 is
    // SCSI\DISK&VEN_ZUROZIRA&PROD_SIMDISK\1&0&0&3.
    auto part = [&](const char* key, const char* fallback) {
        auto found = record.otherKeys.find(key);
        std::string text = found == record.otherKeys.end() || found->second.empty() ? fallback : found->second;
        for (char& c : text)
            c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return fromUtf8(text);
    };
    return L"SCSI\\DISK&VEN_" + part("vendor", "ZUROZIRA") + L"&PROD_" + part("product", "SIMDISK") + L"\\1&0&0&" +
           std::to_wstring(number);
}

// Parses into a local record and copies it out on success, so the caller's record is untouched
// when this returns false with the last error set.
bool readSimDiskRecord(uint32_t number, SimDiskRecord& record)
{
    if (!diskExists(number)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    SimDiskRecord read;
    std::string text;
    if (!readWholeFile(storeRecordPath(number), text)) {
        // A disk without a record file is valid and gets the default values. Another read error
        // must fail, or a later write would replace the existing record with defaults.
        if (errno != ENOENT) {
            setLastErrorFromErrno(errno);
            return false;
        }
        record = read;
        return true;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = trimmedLine(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        // The last line needs no line break: without one, the position moves to the end of the
        // text and the loop stops.
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // The first "=" splits the line, so a value may contain more of them: "caption=a=b" gives
        // the caption "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos ||
            !applyKey(read, trimmedLine(line.substr(0, eq)), trimmedLine(line.substr(eq + 1)))) {
            setLastError(ERROR_INVALID_DATA);
            return false;
        }
    }
    record = read;
    return true;
}

// Replaces the whole record file from the record's fields, so comment lines in the old file are
// not carried over. The text is built first and checked before the write, so a refused record
// leaves the old file as it was.
bool writeSimDiskRecord(uint32_t number, const SimDiskRecord& record)
{
    if (!diskExists(number)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string text;
    auto add = [&text](const std::string& key, const std::string& value) { text += key + "=" + value + "\n"; };
    add("present", record.present ? "true" : "false");
    add("online", record.online ? "true" : "false");
    add("readonly", record.readOnly ? "true" : "false");
    add("page83", record.page83);
    // The optional keys are left out when empty or zero, which reads back as the default provided
    // that default is empty or zero too.
    if (!record.page83Descriptors.empty())
        add("page83descriptors", record.page83Descriptors);
    if (record.pendingRescans)
        add("pendingrescans", std::to_string(record.pendingRescans));
    if (record.pendingVolumeScans)
        add("pendingvolumescans", std::to_string(record.pendingVolumeScans));
    add("scsiadapter", record.scsiAdapter);
    add("scsiport", std::to_string(record.scsiPort));
    add("scsibus", std::to_string(record.scsiBus));
    add("scsitarget", std::to_string(record.scsiTarget));
    add("scsilun", std::to_string(record.scsiLun));
    add("caption", record.caption);
    bool valid = fitsOneLine(record.page83) && fitsOneLine(record.page83Descriptors) &&
                 fitsOneLine(record.scsiAdapter) && fitsOneLine(record.caption);
    for (const auto& [key, value] : record.otherKeys) {
        // A line break in a value would start a new line and be read as another key, and an "="
        // inside a key would move the split between key and value. Either refuses the record.
        valid = valid && !key.empty() && key.find('=') == std::string::npos && fitsOneLine(key) && fitsOneLine(value);
        add(key, value);
    }
    if (!valid) {
        setLastError(ERROR_INVALID_DATA);
        return false;
    }
    if (int err = writeFileAtomically(storeRecordPath(number), text)) {
        setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

// Returns the disks in ascending number, without duplicates. A disk whose backing, size or record
// cannot be read is left out; one whose partition table cannot be parsed stays, with an empty
// layout and the reason in layoutError.
std::vector<SimDisk> listSimDisks()
{
    std::vector<SimDisk> disks;
    if (auto fault = injectedFault("SimStoreDisks")) {
        setLastError(*fault);
        return disks;
    }
    DIR* folder = ::opendir(platformPath("disks").c_str());
    if (!folder)
        return disks;
    std::vector<uint32_t> numbers;
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        uint64_t number = 0;
        // The number must print back to the same text: 7.img is disk 7, while 007.img is passed
        // over, so two image names cannot claim one number.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0 &&
            readDecimal(name.substr(0, name.size() - 4), UINT32_MAX, number) &&
            std::to_string(number) == name.substr(0, name.size() - 4))
            numbers.push_back(static_cast<uint32_t>(number));
    }
    ::closedir(folder);
    // Disks the physical-drive table names (image files elsewhere, loop devices) are disks of the host too.
    for (const auto& entry : readPhysicalDriveTable())
        numbers.push_back(entry.first);
    // A number may come from both the folder and the table. std::unique drops only equal
    // neighbours, so the sort has to come first.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (uint32_t number : numbers) {
        SimDisk disk;
        disk.number = number;
        const std::string backing = backingPath(number);
        struct stat st {};
        if (backing.empty() || ::stat(backing.c_str(), &st) != 0 || !readSimDiskRecord(number, disk.record))
            continue;
        // stat gives no usable size for a block device, so its size is asked of the device.
        if (S_ISREG(st.st_mode)) {
            disk.size = static_cast<uint64_t>(st.st_size);
        } else if (std::optional<uint64_t> size = blockDeviceSize(backing)) {
            disk.size = *size;
        } else {
            continue;
        }
        if (!readLayout(number, disk.size, disk.layout, disk.layoutError))
            disk.layout = DriveLayout{};
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<SimStorageIdentifier> simDiskIdentifiers(const SimDiskRecord& record)
{
    auto fromHex = [](const std::string& hex) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    };
    std::vector<SimStorageIdentifier> ids;
    // The single page83 identifier stands in only when no descriptors are given; when both are
    // set, the descriptors alone count.
    if (record.page83Descriptors.empty()) {
        if (!record.page83.empty())
            ids.push_back({1, 3, 0, fromHex(record.page83)});
        return ids;
    }
    // A SCSI designation descriptor: code set in the low nibble of byte 0, association and type in byte 1, the
    // length in byte 3; one that runs past the end ends the list.
    std::vector<uint8_t> page = fromHex(record.page83Descriptors);
    for (size_t at = 0; at + 4 <= page.size();) {
        // The length counts the bytes after the four-byte header. For 01 03 00 08 and eight more
        // bytes, the code set is 1, the association 0 and the type 3, and the next descriptor
        // starts at offset 12.
        size_t length = page[at + 3];
        if (at + 4 + length > page.size())
            break;
        SimStorageIdentifier id;
        id.codeSet = page[at] & 0x0f;
        id.association = (page[at + 1] >> 4) & 0x03;
        id.type = page[at + 1] & 0x0f;
        id.bytes.assign(page.begin() + static_cast<long>(at + 4), page.begin() + static_cast<long>(at + 4 + length));
        ids.push_back(std::move(id));
        at += 4 + length;
    }
    return ids;
}

std::optional<uint32_t> simDiskNumberOfHandle(HANDLE handle)
{
    int fd = fdFromHandle(handle);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        return std::nullopt;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink writes no ending zero; the string is built from the returned length.
    ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return std::nullopt;
    std::string path(target, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    uint64_t number = 0;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".img") != 0 ||
        !readDecimal(name.substr(0, name.size() - 4), UINT32_MAX, number))
        return std::nullopt;
    // The same file as the store's image of that number (the root may be reached through links).
    struct stat image {};
    if (::stat(storeImagePath(static_cast<uint32_t>(number)).c_str(), &image) != 0 || image.st_ino != opened.st_ino ||
        image.st_dev != opened.st_dev)
        return std::nullopt;
    return static_cast<uint32_t>(number);
}

// Counts one bus rescan. With pendingrescans=2 the first call stores 1, and the second stores 0
// and makes the disk present. An absent disk with a count of 0 stays absent. False means a record
// could not be written; disks handled before it keep their new count.
bool rescanSimDiskBus()
{
    for (const SimDisk& disk : listSimDisks()) {
        if (disk.record.present || disk.record.pendingRescans == 0)
            continue;
        SimDiskRecord record = disk.record;
        if (--record.pendingRescans == 0)
            record.present = true;
        if (!writeSimDiskRecord(disk.number, record))
            return false;
    }
    return true;
}

std::string simDiskImagePath(uint32_t number) { return backingPath(number); }

// Counts one volume enumeration for the disks that are present; an absent disk keeps its count
// until a rescan brings it in. listSimVolumes hides a disk's volumes while its count is above zero
// and does not lower the count itself.
bool countSimVolumeEnumeration()
{
    for (const SimDisk& disk : listSimDisks()) {
        if (!disk.record.present || disk.record.pendingVolumeScans == 0)
            continue;
        SimDiskRecord record = disk.record;
        --record.pendingVolumeScans;
        if (!writeSimDiskRecord(disk.number, record))
            return false;
    }
    return true;
}

bool readSimDiskBytes(uint32_t number, uint64_t offset, void* buffer, size_t length)
{
    int fd = ::open(backingPath(number).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    // errno is saved because close may change it before it is turned into the last error.
    int err = errno;
    ::close(fd);
    // A read that reaches past the end fails as a whole with ERROR_HANDLE_EOF, though the buffer
    // may already hold the bytes before the end.
    if (got != static_cast<ssize_t>(length)) {
        if (got < 0)
            setLastErrorFromErrno(err);
        else
            setLastError(ERROR_HANDLE_EOF);
        return false;
    }
    return true;
}

bool isDataPartition(const PartitionEntry& entry)
{
    // An MBR entry is judged by its type byte, any other by its 16 type bytes in on-disk order.
    // Both ways leave out LDM partitions, so they are not listed as plain volumes.
    if (entry.style == PARTITION_STYLE_MBR)
        return entry.mbrType != 0 && entry.mbrType != 0x05 && entry.mbrType != 0x0f && entry.mbrType != 0x85 &&
               entry.mbrType != PARTITION_LDM;
    return std::memcmp(entry.gptType, kMicrosoftReservedGuid, 16) != 0 &&
           std::memcmp(entry.gptType, kLdmMetadataGuid, 16) != 0 &&
           std::memcmp(entry.gptType, kLdmDataPartitionGuid, 16) != 0;
}

std::vector<SimVolume> listSimVolumes()
{
    std::vector<SimVolume> volumes;
    std::vector<SimDisk> disks = listSimDisks();
    // Held from reading the elements to the last append: otherwise two threads could both miss a
    // partition's element and give it two different GUIDs.
    std::lock_guard<std::mutex> lock(storeVolumesFileMutex);
    std::vector<std::string> elements = readVolumeElements();
    auto knownElement = [&elements](uint32_t disk, uint64_t offset) -> const std::string* {
        // A volume is recognised by disk number and starting offset, compared as decimal text, so
        // it keeps its GUID between calls as long as the partition starts at the same place.
        for (const std::string& element : elements)
            if (volumeAttribute(element, "disk") == std::to_string(disk) &&
                volumeAttribute(element, "offset") == std::to_string(offset))
                return &element;
        return nullptr;
    };
    for (const SimDisk& disk : disks) {
        if (!disk.record.present || disk.record.pendingVolumeScans > 0)
            continue;
        // A block device's volumes are the partitions the kernel shows for it, as they are the devices that can be
        // claimed and mounted: an entry of the table without its partition device is no volume.
        const std::string backing = backingPath(disk.number);
        const bool blockDevice = isBlockDevicePath(backing);
        const std::vector<BlockDevicePartition> known =
            blockDevice ? listBlockDevicePartitions(backing) : std::vector<BlockDevicePartition>();
        for (const PartitionEntry& entry : disk.layout.partitions) {
            if (!isDataPartition(entry))
                continue;
            if (blockDevice && std::none_of(known.begin(), known.end(), [&entry](const BlockDevicePartition& p) {
                    return p.offset == entry.startingOffset;
                }))
                continue;
            const std::string* element = knownElement(disk.number, entry.startingOffset);
            std::string guid = element ? volumeAttribute(*element, "guid") : std::string();
            // Worked out before the append below, since adding to the vector may move its strings
            // and leave this pointer dangling.
            bool placed = element && (!volumeAttribute(*element, "folder").empty() ||
                                      !volumeAttribute(*element, "letter").empty());
            if (guid.empty()) {
                guid = newVolumeGuid();
                std::string attributes = "guid=\"" + guid + "\" disk=\"" + std::to_string(disk.number) +
                                         "\" offset=\"" + std::to_string(entry.startingOffset) + "\"";
                // A GUID that could not be stored is not handed out, as the next call would give
                // the partition a different one.
                if (guid.empty() || !appendVolumeElement(attributes))
                    continue;
                elements.push_back(" " + attributes);
            }
            if (guid.front() != '{')
                guid = "{" + guid + "}";
            // A volume that is mounted nowhere still opens as a device: its folder is the one the path mapping
            // gives a bare volume GUID path.
            if (!placed) {
                // Folder names are case-sensitive here, so the GUID is lowered to give one folder
                // per volume however its element spells it. The mkdir results are ignored because
                // the folders usually exist from an earlier call.
                std::string lower = guid;
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                ::mkdir(platformPath("drives").c_str(), 0755);
                ::mkdir(platformPath("drives/Volume" + lower).c_str(), 0755);
            }
            volumes.push_back(
                SimVolume{L"\\\\?\\Volume" + fromUtf8(guid) + L"\\", disk.number, entry.startingOffset, entry.length});
        }
    }
    return volumes;
}

} // namespace platform
