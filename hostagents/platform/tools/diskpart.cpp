// The stand-in of diskpart over simstore's disk images: "diskpart /s <script>" runs the script's commands, one a
// line, on the disks of the platform root (ZUROZIRA_PLATFORM_ROOT). It knows the commands the agent writes:
//   select disk <n>
//   uniqueid disk id=<8 hexadecimal digits>      (MBR: the disk signature)
//   uniqueid disk id=<GUID without braces>       (GPT: the disk GUID, in both headers, CRC-32s made again)
// Commands are matched without regard to case, as diskpart matches them. Exit code 0 when every command was done;
// otherwise a message and the code of the first failure (2 usage, 3 script, 4 no such disk, 5 bad command,
// 6 the disk's table does not allow it, 7 the image cannot be written).
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/process_launcher.h"
#include "hostagents/platform/sim_store.h"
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
        return fail(5, "unknown command: " + trim(line));
    }
    return 0;
}
