/*
 * Builds small NTFS partitions byte by byte and puts them on a simulated disk. Values such as a
 * file name are wrapped in a resident or non-resident attribute, attributes are gathered in a
 * RecordSpec, and recordBytes turns a spec into an on-disk record. image() lays the records over
 * the table's runs behind a boot sector, and installVolume writes the result into a disk image and
 * mounts it. The listing functions at the end stand apart: they read ntfsls output and store or
 * reload a scan's result.
 */
#include "hostagents/zurozira/flr/scanfs/testing/ntfs_image.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/zurozira/common/tests/shell_output.h"
#include "rux/common/utils/encoding.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace scanfs_testing {

namespace {

using platform::storeLe;

// Adding 7 and clearing the low three bits rounds up: 26 gives 32, while 24 stays 24.
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// The buffer must already reach at + width, so callers size it before the first put.
void put(Bytes& bytes, size_t at, uint64_t value, int width) { storeLe(bytes.data() + at, value, width); }

void putName(Bytes& bytes, size_t at, const std::u16string& name)
{
    for (size_t i = 0; i < name.size(); ++i)
        put(bytes, at + 2 * i, name[i], 2);
}

// The smallest little-endian two's-complement width that holds value.
int signedWidth(int64_t value)
{
    // Width 8 is left out of the loop because its limit, 1 << 63, does not fit int64_t. One byte
    // holds -128 to 127, so 128 gives width 2.
    for (int width = 1; width < 8; ++width) {
        const int64_t limit = int64_t(1) << (8 * width - 1);
        if (value >= -limit && value < limit)
            return width;
    }
    return 8;
}

} // namespace

// The sequence number fills the top 16 bits, so ref(5) is 0x0001000000000005. It has to agree with
// the 1 that recordBytes stores at offset 16.
uint64_t ref(uint64_t record) { return record | (uint64_t(1) << 48); }

// The header takes 24 bytes, then comes the name, then the value from the next multiple of 8. The
// whole length is padded but the value's length is not: 5 unnamed bytes give a 32-byte attribute
// with 5 at offset 16.
Bytes residentAttribute(uint32_t type, const Bytes& value, uint16_t instance, const std::u16string& name)
{
    const size_t valueOffset = align8(24 + 2 * name.size());
    Bytes bytes(align8(valueOffset + value.size()), 0);
    put(bytes, 0, type, 4);
    put(bytes, 4, bytes.size(), 4);
    bytes[8] = 0;
    bytes[9] = static_cast<uint8_t>(name.size());
    put(bytes, 10, 24, 2);
    put(bytes, 14, instance, 2);
    put(bytes, 16, value.size(), 4);
    put(bytes, 20, valueOffset, 2);
    putName(bytes, 24, name);
    std::copy(value.begin(), value.end(), bytes.begin() + valueOffset);
    return bytes;
}

Bytes nonResidentAttribute(uint32_t type, uint64_t lowestVcn, uint64_t fileSize, const Bytes& pairs, uint16_t instance,
                           const std::u16string& name)
{
    const size_t pairsOffset = align8(64 + 2 * name.size());
    Bytes bytes(align8(pairsOffset + pairs.size()), 0);
    put(bytes, 0, type, 4);
    put(bytes, 4, bytes.size(), 4);
    bytes[8] = 1;
    bytes[9] = static_cast<uint8_t>(name.size());
    put(bytes, 10, 64, 2);
    put(bytes, 14, instance, 2);
    put(bytes, 16, lowestVcn, 8);
    put(bytes, 32, pairsOffset, 2);
    // Allocated space is counted in whole clusters: 5000 bytes give 8192, and 0 stays 0.
    const uint64_t allocated = (fileSize + kTestCluster - 1) / kTestCluster * kTestCluster;
    put(bytes, 40, allocated, 8);
    put(bytes, 48, fileSize, 8);
    put(bytes, 56, fileSize, 8);
    putName(bytes, 64, name);
    std::copy(pairs.begin(), pairs.end(), bytes.begin() + pairsOffset);
    return bytes;
}

Bytes standardInformation(uint64_t creation, uint64_t modification)
{
    Bytes value(48, 0);
    put(value, 0, creation, 8);
    put(value, 8, modification, 8);
    put(value, 16, modification, 8);
    put(value, 24, modification, 8);
    return value;
}

// parent is a full reference as made by ref(), not a bare record number. The times and sizes
// inside this value stay zero.
Bytes fileNameValue(uint64_t parent, const std::u16string& name, uint8_t nameSpace)
{
    Bytes value(66 + 2 * name.size(), 0);
    put(value, 0, parent, 8);
    value[64] = static_cast<uint8_t>(name.size());
    value[65] = nameSpace;
    putName(value, 66, name);
    return value;
}

Bytes reparseValue(uint32_t tag)
{
    Bytes value(8, 0);
    put(value, 0, tag, 4);
    return value;
}

// Name length and lowest VCN stay 0, so the entry describes the first piece of an unnamed
// attribute. The 26 fixed bytes are padded to 32.
Bytes listEntry(uint32_t type, uint64_t segment, uint16_t instance)
{
    Bytes entry(32, 0);
    put(entry, 0, type, 4);
    put(entry, 4, entry.size(), 2);
    entry[7] = 26;
    put(entry, 16, segment, 8);
    put(entry, 24, instance, 2);
    return entry;
}

Bytes mappingPairs(const std::vector<std::pair<uint64_t, uint64_t>>& runs)
{
    Bytes pairs;
    int64_t previous = 0;
    for (const auto& [clusters, lcn] : runs) {
        // Each run stores its distance from the one before, which is negative when the runs go
        // backwards on the volume.
        const int64_t delta = static_cast<int64_t>(lcn) - previous;
        previous = static_cast<int64_t>(lcn);
        // The length is sized as a signed number too, so 128 clusters take two bytes and cannot be
        // read as negative.
        const int lengthWidth = signedWidth(static_cast<int64_t>(clusters));
        const int deltaWidth = signedWidth(delta);
        // The high half is the width of the distance, the low half that of the length. In hex, the
        // run (16, 4) becomes 11 10 04 and a first run (1, 200) becomes 21 01 C8 00.
        pairs.push_back(static_cast<uint8_t>(deltaWidth << 4 | lengthWidth));
        platform::appendLe(pairs, clusters, lengthWidth);
        platform::appendLe(pairs, static_cast<uint64_t>(delta), deltaWidth);
    }
    pairs.push_back(0);
    return pairs;
}

Bytes recordBytes(const RecordSpec& spec, uint32_t recordSize)
{
    Bytes record(recordSize, 0);
    const uint32_t sectors = recordSize / 512;
    std::copy_n("FILE", 4, record.begin());
    put(record, 4, 48, 2);
    put(record, 6, sectors + 1, 2);
    put(record, 16, 1, 2);
    put(record, 18, 1, 2);
    // A 1024-byte record has 2 sectors and 3 array entries, so the array ends at 54 and the
    // attributes start at 56.
    const size_t first = align8(48 + 2 * (sectors + 1));
    put(record, 20, first, 2);
    put(record, 22, spec.flags, 2);
    put(record, 28, recordSize, 4);
    put(record, 32, spec.base, 8);
    size_t at = first;
    for (const Bytes& attribute : spec.attributes) {
        // The 8 bytes are kept for the end marker and its padding, which also count as used in the
        // header field at 24.
        if (at + attribute.size() + 8 > recordSize)
            throw std::length_error("the attributes do not fit the record");
        std::copy(attribute.begin(), attribute.end(), record.begin() + at);
        at += attribute.size();
    }
    put(record, at, 0xFFFFFFFFu, 4);
    put(record, 24, at + 8, 4);
    put(record, 48, kTestSequenceNumber, 2);
    // Runs last, since the bytes saved must be the final ones. In a 1024-byte record the pairs at
    // 510 and 1022 move to 50 and 52.
    for (uint32_t i = 1; i <= sectors; ++i) {
        const size_t end = i * 512 - 2;
        record[48 + 2 * i] = record[end];
        record[48 + 2 * i + 1] = record[end + 1];
        put(record, end, kTestSequenceNumber, 2);
    }
    return record;
}

NtfsTestVolume::NtfsTestVolume() { addDirectory(5, 5, u"."); }

// A number already in use has its flags and attributes replaced. The returned reference stays
// valid as more records are added, because std::map does not move its elements.
RecordSpec& NtfsTestVolume::addDirectory(uint64_t record, uint64_t parent, const std::u16string& name)
{
    RecordSpec& spec = records[record];
    spec.flags = 0x0003;
    spec.attributes = {residentAttribute(0x10, standardInformation(0, 0), 0),
                       residentAttribute(0x30, fileNameValue(ref(parent), name), 1)};
    return spec;
}

RecordSpec& NtfsTestVolume::addFile(uint64_t record, uint64_t parent, const std::u16string& name, uint64_t size)
{
    RecordSpec& spec = records[record];
    spec.flags = 0x0001;
    // Up to 512 bytes the content is in the record itself. A larger file gets mapping pairs for
    // one cluster at 200 whatever its size, so its size is told by the attribute's header alone.
    spec.attributes = {residentAttribute(0x10, standardInformation(0, 0), 0),
                       residentAttribute(0x30, fileNameValue(ref(parent), name), 1),
                       size <= 512 ? residentAttribute(0x80, Bytes(size, 'x'), 2)
                                   : nonResidentAttribute(0x80, 0, size, mappingPairs({{1, 200}}), 2)};
    return spec;
}

Bytes NtfsTestVolume::image() const
{
    Bytes partition(volumeBytes, 0);
    std::copy_n("NTFS    ", 8, partition.begin() + 3);
    put(partition, 11, 512, 2);
    // This field and recordSizeByte change the boot sector alone; the records are still laid out
    // with kTestCluster and kTestRecord.
    partition[13] = sectorsPerCluster;
    put(partition, 40, volumeBytes / 512 - 1, 8);
    put(partition, 48, mftRuns.front().second, 8);
    put(partition, 56, 2, 8);
    partition[64] = recordSizeByte;
    partition[68] = 1;
    put(partition, 72, 0x1234abcd, 8);
    partition[510] = 0x55;
    partition[511] = 0xAA;

    // Record 0 goes into a copy, so each call describes the runs as they are then.
    std::map<uint64_t, RecordSpec> all = records;
    if (!all.count(0)) {
        RecordSpec& mft = all[0];
        mft.attributes = {residentAttribute(0x10, standardInformation(0, 0), 0),
                          residentAttribute(0x30, fileNameValue(ref(5), u"$MFT"), 1),
                          nonResidentAttribute(0x80, 0, recordCount * kTestRecord, mappingPairs(mftRuns), 2)};
    }
    // Where each record of the table lies: the runs in order.
    std::vector<uint64_t> placeOf;
    // With the run (16, 4) there are 64 places, and record 5 lies at (4 + 1) * 4096 + 1024 =
    // 21504.
    for (const auto& [clusters, lcn] : mftRuns)
        for (uint64_t c = 0; c < clusters; ++c)
            for (uint64_t r = 0; r < kTestCluster / kTestRecord; ++r)
                placeOf.push_back((lcn + c) * kTestCluster + r * kTestRecord);
    for (const auto& [number, spec] : all) {
        // The runs and the partition's size set the limit, not recordCount.
        if (number >= placeOf.size() || placeOf[number] + kTestRecord > partition.size())
            throw std::out_of_range("record outside the table");
        Bytes bytes = recordBytes(spec);
        std::copy(bytes.begin(), bytes.end(), partition.begin() + placeOf[number]);
    }
    return partition;
}

std::wstring installVolume(const std::string& root, const Bytes& partition, wchar_t letter,
                           const std::string& fileSystem, uint32_t disk)
{
    const uint64_t sectors = (partition.size() + 511) / 512;
    // The 4096 extra sectors leave 2048 before the partition and 2048 after it.
    platform::testing::writeMbrDisk(root, disk, (sectors + 4096) * 512, 0x5ca40176 + disk, {{0x07, 2048, sectors}});
    {
        // Opening for reading as well keeps the file's content; out alone would truncate it and
        // lose the partition table. The block closes the stream before the volumes are listed.
        std::fstream image(root + "/disks/" + std::to_string(disk) + ".img",
                           std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(2048 * 512);
        image.write(reinterpret_cast<const char*>(partition.data()), static_cast<std::streamsize>(partition.size()));
    }
    std::wstring guidPath;
    for (const platform::SimVolume& volume : platform::listSimVolumes())
        if (volume.disk == disk)
            guidPath = volume.guidPath;
    if (guidPath.empty())
        throw std::runtime_error("the test disk has no volume");
    const std::wstring mountPoint = std::wstring(1, letter) + L":\\";
    platform::deleteVolumeMountPointW(mountPoint); // a volume installed before
    if (!platform::setVolumeMountPointW(mountPoint, guidPath))
        throw std::runtime_error("the test volume cannot be given its letter");
    const std::string guid = platform::guidOfVolumePath(guidPath);
    platform::setVolumeAttribute(guid, "fs", fileSystem);
    platform::setVolumeAttribute(guid, "serial", "305419896");
    platform::setVolumeAttribute(guid, "label", "Catalog");
    return guidPath;
}

std::set<std::wstring> ntfslsPaths(const std::string& partitionFile)
{
    int status = -1;
    const std::string out = common_testing::shellOutput("ntfsls -R '" + partitionFile + "' 2>/dev/null", &status);
    std::set<std::wstring> paths;
    if (status != 0)
        return paths;
    std::istringstream lines(out);
    std::string line, folder;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        // A heading such as "/docs:" names the folder of the lines below it. The root's "/:"
        // becomes an empty string, which gives "\name" with one backslash.
        if (line.front() == '/' && line.back() == ':') {
            folder = line == "/:" ? "" : line.substr(0, line.size() - 1);
            continue;
        }
        if (line == "." || line == "..")
            continue;
        std::string path = folder + "/" + line;
        std::replace(path.begin(), path.end(), '/', '\\');
        paths.insert(utf8ToWide(path));
    }
    return paths;
}

void writeListing(const std::string& file, const NtfsListing& listing, const std::string& counts)
{
    std::ofstream out(file);
    for (const auto& [path, fields] : listing)
        out << std::get<0>(fields) << ' ' << std::get<1>(fields) << ' ' << std::get<2>(fields) << ' '
            << std::get<3>(fields) << ' ' << wideToUtf8(path) << '\n';
    out << counts << '\n';
}

NtfsListing readListing(const std::string& file, std::string& counts)
{
    NtfsListing listing;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The counts line is known by this prefix alone, and counts keeps its old value when there
        // is none.
        if (line.rfind("INFO: ", 0) == 0) {
            counts = line;
            continue;
        }
        std::istringstream fields(line);
        char type = 0;
        uint64_t size = 0;
        int64_t created = 0, modified = 0;
        std::string path;
        fields >> type >> size >> created >> modified;
        // The path comes last and is read to the end of the line, so it may hold spaces.
        std::getline(fields >> std::ws, path);
        listing[utf8ToWide(path)] = {type, size, created, modified};
    }
    return listing;
}

} // namespace scanfs_testing
