#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

#include "hostagents/platform/file_io.h"
#include "rux/common/utils/hex_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

using Guid = std::array<uint8_t, 16>;

// GUID text to its on-disk form (first three fields little-endian).
constexpr Guid guidFromText(const char (&t)[37])
{
    auto byteAt = [&](int i) -> uint8_t {
        return static_cast<uint8_t>(hexDigitValue(t[i]) << 4 | hexDigitValue(t[i + 1]));
    };
    Guid g{};
    const int data1[] = {6, 4, 2, 0}, data2[] = {11, 9}, data3[] = {16, 14};
    for (int i = 0; i < 4; ++i)
        g[i] = byteAt(data1[i]);
    for (int i = 0; i < 2; ++i)
        g[4 + i] = byteAt(data2[i]);
    for (int i = 0; i < 2; ++i)
        g[6 + i] = byteAt(data3[i]);
    const int rest[] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i)
        g[8 + i] = byteAt(rest[i]);
    return g;
}

constexpr Guid kBatRegion = guidFromText("2DC27766-F623-4200-9D64-115E9BFD4A08");
constexpr Guid kMetadataRegion = guidFromText("8B7CA206-4790-4B9A-B8FE-575F050F886E");
constexpr Guid kFileParameters = guidFromText("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
constexpr Guid kVirtualDiskSize = guidFromText("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
constexpr Guid kLogicalSectorSize = guidFromText("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");

constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;

template <typename T>
T readLe(const uint8_t* p)
{
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

bool checksumValid(std::vector<uint8_t> data)
{
    uint32_t stored = readLe<uint32_t>(data.data() + 4);
    std::memset(data.data() + 4, 0, 4);
    return vhdxCrc32c(data.data(), data.size()) == stored;
}

class VhdxFile {
public:
    ~VhdxFile()
    {
        if (handle_ != platform::INVALID_HANDLE_VALUE)
            platform::closeHandle(handle_);
    }

    int load(const std::wstring& path)
    {
        handle_ =
            platform::createFileW(path, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                  platform::OPEN_EXISTING, 0);
        if (handle_ == platform::INVALID_HANDLE_VALUE)
            return kVhdxError;
        std::vector<uint8_t> ident;
        if (!readAt(0, 8, ident) || std::memcmp(ident.data(), "vhdxfile", 8) != 0)
            return kVhdxError;
        if (int rc = loadHeader())
            return rc;
        if (int rc = loadRegions())
            return rc;
        if (int rc = loadMetadata())
            return rc;
        // Sector bitmap entries sit after every chunkRatio payload entries of the table.
        chunkRatio_ = (uint64_t(1) << 23) * logicalSectorSize_ / blockSize_;
        if (chunkRatio_ == 0 || batLength_ > 256 * kMiB)
            return kVhdxError;
        return readAt(batOffset_, batLength_, bat_) ? kVhdxSuccess : kVhdxError;
    }

    uint64_t virtualSize() const { return virtualSize_; }
    uint32_t blockSize() const { return blockSize_; }
    // Rounded up without the sum that would wrap for a virtual size near 2^64.
    uint64_t blockCount() const { return virtualSize_ / blockSize_ + (virtualSize_ % blockSize_ != 0); }
    // Payload blocks that have an entry in the table, at most blockCount(): the disk may announce far more blocks
    // than its table holds, and only the table's entries can say where data lies.
    uint64_t blocksInTable() const
    {
        uint64_t entries = bat_.size() / 8;
        // Each chunk is chunkRatio_ payload entries followed by one sector bitmap entry.
        uint64_t chunk = chunkRatio_ + 1;
        uint64_t blocks = entries / chunk * chunkRatio_ + std::min(entries % chunk, chunkRatio_);
        return std::min(blocks, blockCount());
    }

    // The table entry of payload block `block`; false when the table has none.
    bool payloadEntry(uint64_t block, uint64_t& entry) const
    {
        uint64_t index = block + block / chunkRatio_;
        if (block >= blockCount() || (index + 1) * 8 > bat_.size())
            return false;
        entry = readLe<uint64_t>(bat_.data() + index * 8);
        return true;
    }

private:
    bool readAt(uint64_t offset, uint64_t size, std::vector<uint8_t>& out)
    {
        out.assign(size, 0);
        if (!platform::setFilePointerEx(handle_, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
            return false;
        uint64_t done = 0;
        while (done < size) {
            uint32_t got = 0;
            uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1u << 30));
            if (!platform::readFile(handle_, out.data() + done, chunk, &got) || got == 0)
                return false;
            done += got;
        }
        return true;
    }

    int loadHeader()
    {
        bool haveHeader = false;
        uint64_t bestSequence = 0;
        std::vector<uint8_t> best;
        for (uint64_t offset : {64 * kKiB, 128 * kKiB}) {
            std::vector<uint8_t> header;
            if (!readAt(offset, 4 * kKiB, header) || std::memcmp(header.data(), "head", 4) != 0 ||
                !checksumValid(header))
                continue;
            uint64_t sequence = readLe<uint64_t>(header.data() + 8);
            if (!haveHeader || sequence > bestSequence) {
                haveHeader = true;
                bestSequence = sequence;
                best = header;
            }
        }
        if (!haveHeader)
            return kVhdxError;
        // A log that still has to be replayed may hold newer table contents than the file's own.
        static const uint8_t zeroGuid[16] = {};
        if (std::memcmp(best.data() + 48, zeroGuid, 16) != 0)
            return kVhdxNotSupported;
        if (readLe<uint16_t>(best.data() + 66) != 1)
            return kVhdxNotSupported;
        return kVhdxSuccess;
    }

    int loadRegions()
    {
        for (uint64_t offset : {192 * kKiB, 256 * kKiB}) {
            std::vector<uint8_t> table;
            if (!readAt(offset, 64 * kKiB, table) || std::memcmp(table.data(), "regi", 4) != 0 || !checksumValid(table))
                continue;
            uint32_t count = readLe<uint32_t>(table.data() + 8);
            if (count > 2047)
                return kVhdxError;
            bool haveBat = false, haveMetadata = false;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* entry = table.data() + 16 + 32 * i;
                uint64_t fileOffset = readLe<uint64_t>(entry + 16);
                uint32_t length = readLe<uint32_t>(entry + 24);
                bool required = readLe<uint32_t>(entry + 28) & 1;
                if (std::memcmp(entry, kBatRegion.data(), 16) == 0) {
                    batOffset_ = fileOffset;
                    batLength_ = length;
                    haveBat = true;
                } else if (std::memcmp(entry, kMetadataRegion.data(), 16) == 0) {
                    metadataOffset_ = fileOffset;
                    metadataLength_ = length;
                    haveMetadata = true;
                } else if (required) {
                    return kVhdxNotSupported;
                }
            }
            return haveBat && haveMetadata ? kVhdxSuccess : kVhdxError;
        }
        return kVhdxError;
    }

    int loadMetadata()
    {
        std::vector<uint8_t> table;
        if (metadataLength_ < 64 * kKiB || !readAt(metadataOffset_, 64 * kKiB, table) ||
            std::memcmp(table.data(), "metadata", 8) != 0)
            return kVhdxError;
        uint16_t count = readLe<uint16_t>(table.data() + 10);
        if (count > 2047)
            return kVhdxError;
        bool haveParameters = false, haveSize = false, haveSector = false;
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* entry = table.data() + 32 + 32 * i;
            uint32_t offset = readLe<uint32_t>(entry + 16);
            uint32_t length = readLe<uint32_t>(entry + 20);
            if (length == 0 || uint64_t(offset) + length > metadataLength_)
                continue;
            std::vector<uint8_t> item;
            if (std::memcmp(entry, kFileParameters.data(), 16) == 0 && length >= 8) {
                if (!readAt(metadataOffset_ + offset, 8, item))
                    return kVhdxError;
                blockSize_ = readLe<uint32_t>(item.data());
                haveParameters = true;
            } else if (std::memcmp(entry, kVirtualDiskSize.data(), 16) == 0 && length >= 8) {
                if (!readAt(metadataOffset_ + offset, 8, item))
                    return kVhdxError;
                virtualSize_ = readLe<uint64_t>(item.data());
                haveSize = true;
            } else if (std::memcmp(entry, kLogicalSectorSize.data(), 16) == 0 && length >= 4) {
                if (!readAt(metadataOffset_ + offset, 4, item))
                    return kVhdxError;
                logicalSectorSize_ = readLe<uint32_t>(item.data());
                haveSector = true;
            }
        }
        if (!haveParameters || !haveSize || !haveSector)
            return kVhdxError;
        bool powerOfTwo = blockSize_ && (blockSize_ & (blockSize_ - 1)) == 0;
        if (!powerOfTwo || blockSize_ < kMiB || blockSize_ > 256 * kMiB ||
            (logicalSectorSize_ != 512 && logicalSectorSize_ != 4096))
            return kVhdxError;
        return kVhdxSuccess;
    }

    platform::HANDLE handle_ = platform::INVALID_HANDLE_VALUE;
    uint64_t batOffset_ = 0, batLength_ = 0, metadataOffset_ = 0, metadataLength_ = 0;
    uint32_t blockSize_ = 0, logicalSectorSize_ = 0;
    uint64_t virtualSize_ = 0, chunkRatio_ = 0;
    std::vector<uint8_t> bat_;
};

uint32_t reportedState(uint64_t entry)
{
    switch (entry & 7) {
    case 0: return kVhdxBlockNotPresentState;
    case 1: return kVhdxBlockUndefined;
    case 2: return kVhdxBlockZero;
    case 3: return kVhdxBlockUnmapped;
    case 6: return kVhdxBlockFullyPresent;
    case 7: return kVhdxBlockPartiallyPresent;
    default: return kVhdxBlockUnknown;
    }
}

bool hasData(uint64_t entry)
{
    uint64_t state = entry & 7;
    return (state == 6 || state == 7) && (entry >> 20) != 0;
}

// Where the data of an entry with data starts in the file.
uint64_t dataStart(uint64_t entry) { return (entry >> 20) * kMiB; }

// A block that would reach past the largest file offset cannot be in any file: its entry is damaged, and an offset
// inside it would wrap when computed.
bool fitsInFile(uint64_t start, uint32_t blockSize)
{
    constexpr uint64_t kFileOffsetLimit = uint64_t(INT64_MAX) + 1;
    return start <= kFileOffsetLimit - blockSize;
}

} // namespace

uint32_t vhdxCrc32c(const uint8_t* data, size_t size)
{
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

int vhdxVirtualOffsetToFile(const std::wstring& path, uint64_t virtualOffset, VhdxOffsetInfo& info)
{
    info = VhdxOffsetInfo{};
    VhdxFile file;
    if (int rc = file.load(path))
        return rc;
    uint64_t entry = 0;
    if (virtualOffset >= file.virtualSize() || !file.payloadEntry(virtualOffset / file.blockSize(), entry))
        return kVhdxBlockNotPresent;
    if (hasData(entry) && !fitsInFile(dataStart(entry), file.blockSize()))
        return kVhdxError;
    info.virtualOffset = virtualOffset;
    info.found = 1;
    info.blockState = reportedState(entry);
    info.blockSize = file.blockSize();
    if (hasData(entry)) {
        info.blockFileOffset = dataStart(entry);
        info.fileOffset = info.blockFileOffset + virtualOffset % file.blockSize();
    }
    return kVhdxSuccess;
}

int vhdxFileOffsetToVirtual(const std::wstring& path, uint64_t fileOffset, VhdxOffsetInfo& info)
{
    info = VhdxOffsetInfo{};
    VhdxFile file;
    if (int rc = file.load(path))
        return rc;
    for (uint64_t block = 0; block < file.blocksInTable(); ++block) {
        uint64_t entry = 0;
        if (!file.payloadEntry(block, entry) || !hasData(entry) || !fitsInFile(dataStart(entry), file.blockSize()))
            continue;
        uint64_t start = dataStart(entry);
        if (fileOffset >= start && fileOffset - start < file.blockSize()) {
            info.fileOffset = fileOffset;
            info.virtualOffset = block * file.blockSize() + (fileOffset - start);
            info.found = 1;
            info.blockState = reportedState(entry);
            info.blockSize = file.blockSize();
            info.blockFileOffset = start;
            return kVhdxSuccess;
        }
    }
    return kVhdxBlockNotPresent;
}
