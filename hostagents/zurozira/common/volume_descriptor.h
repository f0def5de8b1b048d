#pragma once
// What identifies a volume apart from its drive letter or mount point: its disk's partition style and identity, its
// file system, serial number and label, the partition it starts in, and the disk's whole partition table. Its
// one-line text form ("volume=...|pt=...|diskid=...|...") is written by the file-system scanners after "VOLUME: "
// and read back by file-level restore to find the scanned volume among those mounted from a backup image.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A copy of text in which every "|" is written twice.
std::string escapePipes(const std::string& text);

class VolumeDescriptor {
public:
    VolumeDescriptor() = default;
    // Parses the text form; a malformed text throws std::invalid_argument with the reason (see parse).
    explicit VolumeDescriptor(const std::string& text);

    // Parses the text form into this descriptor. False, with the reason in error, for a number field that is not
    // an unsigned decimal number or does not fit, a "diskid" that is not whole hexadecimal bytes, or a partition
    // entry that is not "offset/length". Fields of unknown names are ignored.
    bool parse(const std::string& text, std::string& error);

    std::string toString() const;
    // Same style, file system, serial, label, starting partition and partition table; the path, the disk identity
    // and the dynamic flag are not compared.
    bool matches(const VolumeDescriptor& other) const;

    std::string volume;
    std::string pt;
    std::vector<uint8_t> diskId;
    std::string fsType;
    uint32_t serial = 0;
    std::string label;
    uint32_t part = 0;
    bool dynamic = false;
    std::vector<std::pair<uint64_t, uint64_t>> partitions; // (starting offset, length) in bytes, in table order
};

// Fills descriptor (when given) for the volume mounted at path (a drive root or a mount-point folder); true when
// every query succeeded. Each failure is logged once (WARN).
bool getVolumeId(const std::wstring& path, VolumeDescriptor* descriptor = nullptr);
