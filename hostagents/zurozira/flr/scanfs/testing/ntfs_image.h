#pragma once
// Small NTFS volumes made in memory for the raw MFT reader's tests: file records with the attributes the reader
// uses, protected by their update sequence as on disk, a boot sector, and the table laid over given runs; and the
// step that puts such a volume (or a real one) on a simulated disk under a drive letter.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace scanfs_testing {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTestCluster = 4096;
constexpr uint32_t kTestRecord = 1024;
constexpr uint16_t kTestSequenceNumber = 0x1234; // the update sequence number written into the records

// A reference to record n with sequence number 1, as every record of these volumes has.
uint64_t ref(uint64_t record);

// Attribute records.
Bytes residentAttribute(uint32_t type, const Bytes& value, uint16_t instance, const std::u16string& name = u"");
Bytes nonResidentAttribute(uint32_t type, uint64_t lowestVcn, uint64_t fileSize, const Bytes& mappingPairs,
                           uint16_t instance, const std::u16string& name = u"");
// Attribute values.
Bytes standardInformation(uint64_t creation, uint64_t modification);
Bytes fileNameValue(uint64_t parent, const std::u16string& name, uint8_t nameSpace = 1);
Bytes reparseValue(uint32_t tag);
Bytes listEntry(uint32_t type, uint64_t segment, uint16_t instance);
// The mapping pairs of runs given as (clusters, cluster on the volume), ended by a 0.
Bytes mappingPairs(const std::vector<std::pair<uint64_t, uint64_t>>& runs);

struct RecordSpec {
    uint16_t flags = 0x0001; // in use
    uint64_t base = 0;
    std::vector<Bytes> attributes;
};

// The record's bytes as they lie on disk: header, attributes, end marker, and the update sequence applied (the
// last two bytes of each 512-byte stretch moved into the array and replaced by the sequence number).
Bytes recordBytes(const RecordSpec& spec, uint32_t recordSize = kTestRecord);

class NtfsTestVolume {
public:
    // Record 5 (the root) is there from the start; record 0 is made by image() unless given.
    NtfsTestVolume();

    // A folder or a file (with a resident or non-resident size) named in a folder; times in FILETIME units.
    RecordSpec& addDirectory(uint64_t record, uint64_t parent, const std::u16string& name);
    RecordSpec& addFile(uint64_t record, uint64_t parent, const std::u16string& name, uint64_t size = 0);

    // The partition's bytes: boot sector, the table over mftRuns (record 0's $DATA maps them), the rest zeros.
    Bytes image() const;

    std::map<uint64_t, RecordSpec> records;
    uint64_t volumeBytes = 4ull << 20;
    uint64_t recordCount = 64;
    // (clusters, cluster on the volume) of the table; the first run starts at the boot sector's MFT cluster.
    std::vector<std::pair<uint64_t, uint64_t>> mftRuns{{16, 4}};
    // The boot sector's bytes-per-record byte (0xF6: 2^10) and its sectors per cluster.
    uint8_t recordSizeByte = 0xF6;
    uint8_t sectorsPerCluster = 8;
};

// Puts a partition's bytes on a disk of the platform root (one MBR partition at 1 MiB), names the volume with the
// drive letter and records its file system and serial number; returns its GUID path.
std::wstring installVolume(const std::string& root, const Bytes& partition, wchar_t letter,
                           const std::string& fileSystem = "NTFS", uint32_t disk = 1);

// What a scan or a listing tells of each path from the root: type, size, creation and modification time (index
// milliseconds).
using NtfsListing = std::map<std::wstring, std::tuple<char, uint64_t, int64_t, int64_t>>;

// The paths `ntfsls -R` lists for the partition in a file, without "." and "..", rooted at "\"; empty when it fails.
std::set<std::wstring> ntfslsPaths(const std::string& partitionFile);

// The kept listing of a fixture image: a line "<type> <size> <creation> <modification> <path>" per path, then the
// scan's counts line.
void writeListing(const std::string& file, const NtfsListing& listing, const std::string& counts);
NtfsListing readListing(const std::string& file, std::string& counts);

} // namespace scanfs_testing
