#include "hostagents/zurozira/hyperv/vhdx.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"
#include "rux/common/utils/hex_text.h"

#include <algorithm>
#include <array>
#include <cstring>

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
constexpr Guid kParentLocator = guidFromText("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");

constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;
// The largest parent locator this reader takes: far more than two paths of 32767 characters need.
constexpr uint32_t kMaxLocatorLength = 1024 * 1024;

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

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool fileExists(const std::wstring& path)
{
    uint32_t attributes = platform::getFileAttributesW(path);
    return attributes != platform::INVALID_FILE_ATTRIBUTES && !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
}

// The folder that holds a file: the path without its last component, runs of separators collapsed (a leading
// "\\" kept) and no trailing separator.
std::wstring folderOf(const std::wstring& path)
{
    size_t end = path.size();
    while (end > 0 && !isSeparator(path[end - 1]))
        --end;
    std::wstring folder;
    for (size_t i = 0; i < end; ++i) {
        if (isSeparator(path[i]) && !folder.empty() && folder.back() == L'\\' && i > 1)
            continue;
        folder += isSeparator(path[i]) ? L'\\' : path[i];
    }
    while (folder.size() > 1 && folder.back() == L'\\')
        folder.pop_back();
    return folder;
}

// The folder one component up ("C:\\a" for "C:\\a\\b"); a drive ("C:") stays as it is.
std::wstring folderAbove(const std::wstring& folder)
{
    size_t cut = folder.find_last_of(L'\\');
    return cut == std::wstring::npos || cut < 2 ? folder : folder.substr(0, cut);
}

} // namespace

Vhdx::Vhdx(std::wstring path) : path_(std::move(path)), handle_(platform::INVALID_HANDLE_VALUE) {}

Vhdx::~Vhdx() { close(); }

void Vhdx::close()
{
    if (handle_ != platform::INVALID_HANDLE_VALUE)
        platform::closeHandle(handle_);
    handle_ = platform::INVALID_HANDLE_VALUE;
    bat_.clear();
    parentPath_.clear();
}

bool Vhdx::open(int mode)
{
    close();
    openResult_ = mode == 0 || mode == 1 ? load(mode) : kVhdxNotSupported;
    if (openResult_ != kVhdxSuccess)
        close();
    return openResult_ == kVhdxSuccess;
}

int Vhdx::load(int mode)
{
    mode_ = mode;
    const uint32_t access = mode == 1 ? platform::GENERIC_READ | platform::GENERIC_WRITE : platform::GENERIC_READ;
    handle_ = platform::createFileW(
        path_, access, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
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

uint64_t Vhdx::blocksInTable() const
{
    uint64_t entries = bat_.size() / 8;
    // Each chunk is chunkRatio_ payload entries followed by one sector bitmap entry.
    uint64_t chunk = chunkRatio_ + 1;
    uint64_t blocks = entries / chunk * chunkRatio_ + std::min(entries % chunk, chunkRatio_);
    return std::min(blocks, blockCount());
}

bool Vhdx::payloadEntry(uint64_t block, uint64_t& entry) const
{
    uint64_t index = block + block / chunkRatio_;
    if (block >= blockCount() || (index + 1) * 8 > bat_.size())
        return false;
    entry = readLe<uint64_t>(bat_.data() + index * 8);
    return true;
}

bool Vhdx::sectorBitmapEntry(uint64_t chunk, uint64_t& entry) const
{
    uint64_t index = (chunk + 1) * chunkRatio_ + chunk;
    if (chunk * chunkRatio_ >= blockCount() || (index + 1) * 8 > bat_.size())
        return false;
    entry = readLe<uint64_t>(bat_.data() + index * 8);
    return true;
}

bool Vhdx::readAt(uint64_t offset, uint64_t size, std::vector<uint8_t>& out)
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

bool Vhdx::writeAt(uint64_t offset, const uint8_t* data, uint64_t size)
{
    if (mode_ != 1) {
        platform::setLastError(platform::ERROR_ACCESS_DENIED);
        return false;
    }
    if (!platform::setFilePointerEx(handle_, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
        return false;
    uint64_t done = 0;
    while (done < size) {
        uint32_t put = 0;
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1u << 30));
        if (!platform::writeFile(handle_, data + done, chunk, &put) || put == 0)
            return false;
        done += put;
    }
    return true;
}

bool Vhdx::flush() { return platform::flushFileBuffers(handle_); }

bool Vhdx::fileSize(uint64_t& size)
{
    int64_t end = 0;
    if (!platform::setFilePointerEx(handle_, 0, &end, platform::FILE_END))
        return false;
    size = static_cast<uint64_t>(end);
    return true;
}

bool Vhdx::setPayloadEntry(uint64_t block, uint64_t entry)
{
    uint64_t index = block + block / chunkRatio_;
    if (block >= blockCount() || (index + 1) * 8 > bat_.size()) {
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(entry >> (8 * i));
    if (!writeAt(batOffset_ + index * 8, bytes, 8) || !flush())
        return false;
    std::memcpy(bat_.data() + index * 8, bytes, 8);
    return true;
}

int Vhdx::loadHeader()
{
    bool haveHeader = false;
    uint64_t bestSequence = 0;
    std::vector<uint8_t> best;
    for (uint64_t offset : {64 * kKiB, 128 * kKiB}) {
        std::vector<uint8_t> header;
        if (!readAt(offset, 4 * kKiB, header) || std::memcmp(header.data(), "head", 4) != 0 || !checksumValid(header))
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

int Vhdx::loadRegions()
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

int Vhdx::loadMetadata()
{
    std::vector<uint8_t> table;
    if (metadataLength_ < 64 * kKiB || !readAt(metadataOffset_, 64 * kKiB, table) ||
        std::memcmp(table.data(), "metadata", 8) != 0)
        return kVhdxError;
    uint16_t count = readLe<uint16_t>(table.data() + 10);
    if (count > 2047)
        return kVhdxError;
    bool haveParameters = false, haveSize = false, haveSector = false;
    std::wstring relativePath, absolutePath;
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
            hasParent_ = (readLe<uint32_t>(item.data() + 4) & 2) != 0;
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
        } else if (std::memcmp(entry, kParentLocator.data(), 16) == 0 && length >= 20 && length <= kMaxLocatorLength) {
            if (!readAt(metadataOffset_ + offset, length, item))
                return kVhdxError;
            uint16_t pairs = readLe<uint16_t>(item.data() + 18);
            for (uint32_t k = 0; k < pairs && 20 + 12 * (k + 1) <= length; ++k) {
                const uint8_t* pair = item.data() + 20 + 12 * k;
                uint32_t keyOffset = readLe<uint32_t>(pair), valueOffset = readLe<uint32_t>(pair + 4);
                uint16_t keyLength = readLe<uint16_t>(pair + 8), valueLength = readLe<uint16_t>(pair + 10);
                // A pair that points outside its item is skipped rather than read past the buffer.
                if (uint64_t(keyOffset) + keyLength > length || uint64_t(valueOffset) + valueLength > length)
                    continue;
                std::wstring key = platform::fromUtf16Le(item.data() + keyOffset, keyLength & ~1u);
                std::wstring value = platform::fromUtf16Le(item.data() + valueOffset, valueLength & ~1u);
                if (key == L"relative_path")
                    relativePath = value;
                else if (key == L"absolute_win32_path")
                    absolutePath = value;
            }
        }
    }
    if (!haveParameters || !haveSize || !haveSector)
        return kVhdxError;
    bool powerOfTwo = blockSize_ && (blockSize_ & (blockSize_ - 1)) == 0;
    if (!powerOfTwo || blockSize_ < kMiB || blockSize_ > 256 * kMiB ||
        (logicalSectorSize_ != 512 && logicalSectorSize_ != 4096))
        return kVhdxError;
    resolveParent(relativePath, absolutePath);
    return kVhdxSuccess;
}

void Vhdx::resolveParent(const std::wstring& relativePath, const std::wstring& absolutePath)
{
    if (!relativePath.empty()) {
        std::wstring folder = folderOf(path_);
        std::wstring rest = relativePath;
        for (;;) {
            if (rest.rfind(L".\\", 0) == 0)
                rest.erase(0, 2);
            if (rest.rfind(L"..\\", 0) != 0)
                break;
            rest.erase(0, 3);
            folder = folderAbove(folder);
        }
        std::wstring candidate = folder.empty() ? rest : folder + L"\\" + rest;
        if (fileExists(candidate))
            parentPath_ = candidate;
    }
    if (parentPath_.empty() && !absolutePath.empty() && fileExists(absolutePath))
        parentPath_ = absolutePath;
}

uint64_t vhdxEntryFileOffset(uint64_t entry) { return (entry >> 20) * kMiB; }

bool vhdxEntryHasData(uint64_t entry)
{
    uint64_t state = entry & 7;
    return (state == kVhdxPayloadFullyPresent || state == kVhdxPayloadPartiallyPresent) && (entry >> 20) != 0;
}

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
