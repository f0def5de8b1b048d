/*
 * Opens a VHDX disk image, checks its structures and translates virtual disk offsets into file
 * offsets. Opening runs in a fixed order: the header rules out a pending log, the region table
 * locates the metadata and the block allocation table, the metadata supplies the sizes, and the
 * table is then read into memory. Lookups work on that in-memory table and read the file again
 * just for sector bitmaps. The reads and writes share one handle and its file pointer, so each
 * seeks first and calls on one object must not overlap. The sizes must come from a successful open
 * before block arithmetic is used, because it divides by them.
 */
#include "hostagents/zurozira/hyperv/vhdx.h"

#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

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
    // The index points at the first of two hex digits; the callers below pass positions that step
    // over the dashes at 8, 13, 18 and 23.
    auto byteAt = [&](int i) -> uint8_t {
        return static_cast<uint8_t>(hexDigitValue(t[i]) << 4 | hexDigitValue(t[i + 1]));
    };
    Guid g{};
    // Text positions of each field's bytes, last byte first, which gives the little-endian order.
    // "2DC27766-F623-4200-9D64..." becomes 66 77 C2 2D, 23 F6, 00 42, and then 9D 64 in text
    // order.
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

// These identifiers are built at compile time in on-disk byte order, so table entries can be
// compared with them by a plain memcmp.
constexpr Guid kBatRegion = guidFromText("2DC27766-F623-4200-9D64-115E9BFD4A08");
constexpr Guid kMetadataRegion = guidFromText("8B7CA206-4790-4B9A-B8FE-575F050F886E");
constexpr Guid kFileParameters = guidFromText("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
constexpr Guid kVirtualDiskSize = guidFromText("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
constexpr Guid kLogicalSectorSize = guidFromText("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
constexpr Guid kParentLocator = guidFromText("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");

// Both are 64-bit, so products such as 256 * kMiB and kib * kKiB are computed in 64 bits.
constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;
constexpr uint32_t kRegionSignature = 0x69676572; // "regi"
// Entries that fit in a 64 KiB region table after its 16-byte header.
constexpr uint32_t kMaxRegionEntries = 2047;
// One past the largest offset a file can have: a block whose data would reach past it has a damaged entry.
constexpr uint64_t kFileOffsetLimit = uint64_t(INT64_MAX) + 1;
// The fixed-size metadata items' lengths.
constexpr uint32_t kFileParametersLength = 8, kVirtualDiskSizeLength = 8, kLogicalSectorSizeLength = 4;
// The largest parent locator this reader takes: far more than two paths of 32767 characters need.
constexpr uint32_t kMaxLocatorLength = 1024 * 1024;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 72 65 67 69 give 0x69676572. The caller must have sizeof(T) readable bytes at
// p.
template <typename T>
T readLe(const uint8_t* p)
{
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

// The checksum of a header or table, computed with its own checksum field as zero.
uint32_t computedChecksum(std::vector<uint8_t> data)
{
    // The parameter is a copy, so clearing bytes 4 to 7 leaves the caller's stored checksum intact
    // for the comparison. The buffer must hold at least 8 bytes.
    std::memset(data.data() + 4, 0, 4);
    return vhdxCrc32c(data.data(), data.size());
}

bool checksumValid(const std::vector<uint8_t>& data)
{
    // The checksum covers the whole buffer, so callers must pass exactly the span it was computed
    // over: 4 KiB for a header.
    return computedChecksum(data) == readLe<uint32_t>(data.data() + 4);
}

// A GUID's on-disk bytes as the usual text, upper case.
std::string guidText(const uint8_t* g)
{
    static const char digits[] = "0123456789ABCDEF";
    // Byte indices in printing order, with -1 standing for a dash. The first three fields run
    // backwards to undo the little-endian storage.
    const int order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    std::string text;
    for (int i : order) {
        if (i < 0) {
            text += '-';
            continue;
        }
        text += digits[g[i] >> 4];
        text += digits[g[i] & 15];
    }
    return text;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool fileExists(const std::wstring& path)
{
    // A failed attribute query counts as "does not exist", whatever the reason, and a directory is
    // refused too.
    uint32_t attributes = platform::getFileAttributesW(path);
    return attributes != platform::INVALID_FILE_ATTRIBUTES && !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
}

// The folder that holds a file: the path without its last component, runs of separators collapsed (a leading
// "\\" kept) and no trailing separator.
std::wstring folderOf(const std::wstring& path)
{
    // After this loop end sits just past the last separator, or at 0 when the path has none, which
    // yields an empty folder.
    size_t end = path.size();
    while (end > 0 && !isSeparator(path[end - 1]))
        --end;
    std::wstring folder;
    // The i > 1 test keeps a second leading separator, so a "\\server" prefix survives while later
    // runs collapse. Forward slashes become backslashes, which folderAbove relies on.
    for (size_t i = 0; i < end; ++i) {
        if (isSeparator(path[i]) && !folder.empty() && folder.back() == L'\\' && i > 1)
            continue;
        folder += isSeparator(path[i]) ? L'\\' : path[i];
    }
    // "C:\disk.vhdx" gives "C:" here, without the backslash; resolveParent adds one when it joins.
    // The size test keeps a lone "\" from being emptied.
    while (folder.size() > 1 && folder.back() == L'\\')
        folder.pop_back();
    return folder;
}

// The folder one component up ("C:\\a" for "C:\\a\\b"); a drive ("C:") stays as it is.
std::wstring folderAbove(const std::wstring& folder)
{
    // A last backslash at index 0 or 1 belongs to a leading "\" or "\\", so cutting there would
    // destroy the root; such a folder is returned unchanged.
    size_t cut = folder.find_last_of(L'\\');
    return cut == std::wstring::npos || cut < 2 ? folder : folder.substr(0, cut);
}

} // namespace

// No file is touched until open(). The invalid handle value marks the closed state that close()
// tests.
Vhdx::Vhdx(std::wstring path) : path_(std::move(path)), handle_(platform::INVALID_HANDLE_VALUE) {}

Vhdx::~Vhdx() { close(); }

void Vhdx::close()
{
    // The test makes repeated calls harmless, which matters because open() may close twice and the
    // destructor closes again.
    if (handle_ != platform::INVALID_HANDLE_VALUE)
        platform::closeHandle(handle_);
    handle_ = platform::INVALID_HANDLE_VALUE;
    // An empty table makes findOffset fail after closing. The parent path must be cleared as well,
    // since resolveParent tries the absolute path only while it is empty. The sizes keep their
    // last values.
    bat_.clear();
    parentPath_.clear();
}

bool Vhdx::open(int mode)
{
    close();
    // Any mode other than 0 or 1 is refused before the file is touched.
    openResult_ = mode == 0 || mode == 1 ? openFile(mode) : kVhdxNotSupported;
    // A failure part of the way through may leave an open handle or a resolved parent path behind,
    // so both are dropped. openResult_ survives for the caller to inspect.
    if (openResult_ != kVhdxSuccess)
        close();
    return openResult_ == kVhdxSuccess;
}

int Vhdx::openFile(int mode)
{
    mode_ = mode;
    const uint32_t access = mode == 1 ? platform::GENERIC_READ | platform::GENERIC_WRITE : platform::GENERIC_READ;
    // Sharing is fully permissive, so other handles may read, write or delete the file meanwhile.
    // The backup flag lets a process with the backup and restore privileges open files that their
    // access rights would deny it.
    handle_ = platform::createFileW(
        path_, access, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    if (handle_ == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("Vhdx::open: Unable to open %s with %s access: %s", path_, mode == 1 ? "write" : "read", error);
        return kVhdxError;
    }
    // A file shorter than the identifier reads short; its signature is then whatever bytes it has.
    static const uint8_t kSignature[8] = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};
    uint8_t ident[8] = {};
    uint64_t size = 0;
    // A size that cannot be determined is treated as an empty file, which then fails the signature
    // check.
    if (!fileSize(size))
        size = 0;
    // load() fails on a short read, so the request is cut to what the file holds; a 3-byte file
    // can then still be reported with its 3 bytes.
    const uint32_t have = static_cast<uint32_t>(std::min<uint64_t>(size, sizeof ident));
    if (have != 0 && !load(0, ident, have))
        return kVhdxError;
    if (have < sizeof ident || std::memcmp(ident, kSignature, sizeof ident) != 0) {
        LOG_WARN("Vhdx::open: File %s does not appear to be a VHDX file: signature is %s but must be %s", path_,
                 bytesToHex(ident, have), bytesToHex(kSignature, sizeof kSignature));
        return kVhdxError;
    }
    // The order matters: the header check comes before any table is used, loadRegions finds the
    // metadata, and loadMetadata provides the sizes the chunk ratio needs. A non-zero result is
    // passed on unchanged, keeping "error" and "not supported" apart.
    if (int rc = loadHeader())
        return rc;
    if (int rc = loadRegions())
        return rc;
    if (int rc = loadMetadata())
        return rc;
    // Sector bitmap entries sit after every chunkRatio payload entries of the table.
    chunkRatio_ = (uint64_t(1) << 23) * logicalSectorSize_ / blockSize_;
    // The whole table is held in memory: a length past what any disk of the largest size needs is damage.
    if (chunkRatio_ == 0 || batLength_ > 256 * kMiB) {
        LOG_WARN("Vhdx::open: The BAT region of %s is %u bytes long, more than this reader takes", path_, batLength_);
        return kVhdxError;
    }
    if (!readAt(batOffset_, batLength_, bat_)) {
        LOG_WARN("Vhdx::getBatEntries: Failed loading BAT entries from disk");
        return kVhdxError;
    }
    return kVhdxSuccess;
}

uint64_t Vhdx::blocksInTable() const
{
    uint64_t entries = bat_.size() / 8;
    // Each chunk is chunkRatio_ payload entries followed by one sector bitmap entry.
    uint64_t chunk = chunkRatio_ + 1;
    // With a ratio of 128, a table of 300 entries holds 300 / 129 = 2 full chunks, or 256 payload
    // entries, plus 42 more: 298 payload blocks and 2 bitmap entries.
    uint64_t blocks = entries / chunk * chunkRatio_ + std::min(entries % chunk, chunkRatio_);
    // The table may have more entries than the disk has blocks, so the count is capped.
    return std::min(blocks, blockCount());
}

bool Vhdx::payloadEntry(uint64_t block, uint64_t& entry) const
{
    // One bitmap entry is skipped for each full chunk before the block. With 512-byte sectors and
    // 32 MiB blocks the ratio is 2^23 * 512 / 32 MiB = 128, so block 127 is at index 127, block
    // 128 at 129 and block 300 at 302.
    uint64_t index = block + block / chunkRatio_;
    // The entry's last byte must lie inside the table as read, because the disk size may promise
    // more blocks than the table covers. On false, entry is left untouched.
    if (block >= blockCount() || (index + 1) * 8 > bat_.size())
        return false;
    entry = readLe<uint64_t>(bat_.data() + index * 8);
    return true;
}

bool Vhdx::sectorBitmapEntry(uint64_t chunk, uint64_t& entry) const
{
    // The chunk's own payload entries and those of earlier chunks come first, plus one bitmap
    // entry per earlier chunk. With a ratio of 128, chunk 0 gives 128 and chunk 1 gives 2 * 128 +
    // 1 = 257.
    uint64_t index = (chunk + 1) * chunkRatio_ + chunk;
    if (chunk * chunkRatio_ >= blockCount() || (index + 1) * 8 > bat_.size())
        return false;
    entry = readLe<uint64_t>(bat_.data() + index * 8);
    return true;
}

bool Vhdx::readAt(uint64_t offset, uint64_t size, std::vector<uint8_t>& out)
{
    // The full size is allocated before anything is read, so callers must bound sizes that come
    // from the file. After a failure the buffer keeps this size, with zeros where nothing was
    // read.
    out.assign(size, 0);
    if (!platform::setFilePointerEx(handle_, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
        return false;
    uint64_t done = 0;
    while (done < size) {
        uint32_t got = 0;
        // The transfer count is 32-bit, so large requests go in pieces of at most 1 GiB.
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1u << 30));
        // Zero bytes read means the end of the file: the request cannot be completed, and without
        // this test the loop would not end. A short but non-zero read simply continues.
        if (!platform::readFile(handle_, out.data() + done, chunk, &got) || got == 0)
            return false;
        done += got;
    }
    return true;
}

bool Vhdx::writeAt(uint64_t offset, const uint8_t* data, uint64_t size)
{
    // No system call has failed here, so the last error is set by hand to give the caller a
    // reason.
    if (mode_ != 1) {
        platform::setLastError(platform::ERROR_ACCESS_DENIED);
        return false;
    }
    if (!platform::setFilePointerEx(handle_, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN))
        return false;
    // A failure midway leaves the earlier pieces written. Nothing is flushed here; callers that
    // need durability call flush(), as setPayloadEntry does.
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
    // Seeking to the end moves the shared file pointer, which is harmless because the transfers
    // here seek to their own offset first.
    if (!platform::setFilePointerEx(handle_, 0, &end, platform::FILE_END))
        return false;
    size = static_cast<uint64_t>(end);
    return true;
}

bool Vhdx::setPayloadEntry(uint64_t block, uint64_t entry)
{
    // Same index rule as payloadEntry, so the slot written is the one later lookups read. The
    // entry's state and offset are stored as given, without a check.
    uint64_t index = block + block / chunkRatio_;
    if (block >= blockCount() || (index + 1) * 8 > bat_.size()) {
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(entry >> (8 * i));
    // The file is written and flushed before the copy in memory changes, so after a failure
    // lookups still use the old entry, although the file may already hold the new one.
    if (!writeAt(batOffset_ + index * 8, bytes, 8) || !flush())
        return false;
    std::memcpy(bat_.data() + index * 8, bytes, 8);
    return true;
}

VhdxOffsetLookup Vhdx::findOffset(uint64_t virtualOffset, uint64_t& fileOffset)
{
    fileOffset = 0;
    auto failed = [&] {
        LOG_WARN("Vhdx::findOffset: Unable to find the VHDX offset for virtual offset %u", virtualOffset);
        return VhdxOffsetLookup::Failed;
    };
    uint64_t entry = 0;
    // The empty-table and zero-size tests come first because they keep the divisions here and in
    // payloadEntry from running on an object that is not open. Offset 33 MiB with 32 MiB blocks
    // falls in block 1.
    if (bat_.empty() || blockSize_ == 0 || !payloadEntry(virtualOffset / blockSize_, entry))
        return failed();
    // The low three bits hold the block's state; the file offset is in the upper bits.
    switch (entry & 7) {
    case 0:
    case 1: return VhdxOffsetLookup::NotPresent;
    case 2:
    case 3: return VhdxOffsetLookup::Zero;
    case kVhdxPayloadFullyPresent:
    case kVhdxPayloadPartiallyPresent: break;
    default: return failed(); // 4 and 5: the format gives them no meaning
    }
    // Data at the start of the file would be the file's own headers; data past the largest offset cannot exist.
    const uint64_t start = vhdxEntryFileOffset(entry);
    // The limit is compared by subtraction because start + blockSize_ is what must be kept in
    // range. It guarantees that the whole block, not just this byte, has representable offsets.
    if (start == 0 || start > kFileOffsetLimit - blockSize_)
        return failed();
    fileOffset = start + virtualOffset % blockSize_;
    if ((entry & 7) == kVhdxPayloadFullyPresent)
        return VhdxOffsetLookup::Found;
    uint64_t bitmapEntry = 0;
    // A partially present block cannot answer by itself, so the lookup goes on to the bitmap entry
    // of the chunk that contains it.
    if (!sectorBitmapEntry(virtualOffset / blockSize_ / chunkRatio_, bitmapEntry))
        return failed();
    // State 0 means the chunk has no bitmap, so no sector is marked as held in this file.
    if ((bitmapEntry & 7) == 0)
        return VhdxOffsetLookup::NotPresent;
    const uint64_t bitmap = vhdxEntryFileOffset(bitmapEntry);
    // A bitmap has 2^23 bits, which is 1 MiB, so that much room must remain below the offset
    // limit.
    if ((bitmapEntry & 7) != kVhdxSectorBitmapPresent || bitmap == 0 || bitmap > kFileOffsetLimit - kMiB)
        return failed();
    // One bit per logical sector of the chunk, bit n in bit n mod 8 of byte n / 8.
    const uint64_t sector = virtualOffset / logicalSectorSize_ % (uint64_t(1) << 23);
    uint8_t bits = 0;
    // load() logs its own warning, so this path returns directly instead of going through
    // failed(). Just the one byte that holds the bit is read.
    if (!load(bitmap + sector / 8, &bits, 1))
        return VhdxOffsetLookup::Failed;
    // With 512-byte sectors, virtual offset 4 GiB + 5120 is sector 10 of chunk 1, so bit 2 of
    // bitmap byte 1 decides.
    return (bits >> (sector % 8)) & 1 ? VhdxOffsetLookup::Found : VhdxOffsetLookup::NotPresent;
}

bool Vhdx::load(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    // An offset at or above the limit would turn negative in the signed cast, so it is refused
    // before the seek.
    if (offset >= kFileOffsetLimit ||
        !platform::setFilePointerEx(handle_, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN)) {
        SystemError error;
        LOG_WARN("Vhdx::load: Seek(%s, %u) failed: %s", path_, offset, error);
        return false;
    }
    uint32_t got = 0;
    if (!platform::readFile(handle_, buffer, length, &got)) {
        SystemError error;
        LOG_WARN("Vhdx::load: Reading %d bytes from %s at offset %u failed: %s", length, path_, offset, error);
        return false;
    }
    // Unlike readAt, one call must deliver everything, so a request that crosses the end of the
    // file fails.
    if (got != length) {
        LOG_WARN("Vhdx::load: Reading %d bytes from %s at offset %u read %u bytes instead", length, path_, offset, got);
        return false;
    }
    return true;
}

bool Vhdx::save(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    if (offset >= kFileOffsetLimit ||
        !platform::setFilePointerEx(handle_, static_cast<int64_t>(offset), nullptr, platform::FILE_BEGIN)) {
        SystemError error;
        LOG_WARN("Vhdx::save: Seek(%s, %u) failed: %s", path_, offset, error);
        return false;
    }
    uint32_t put = 0;
    // The refusal shares the failure branch below, so the last error is set first; the || then
    // skips the write itself.
    if (mode_ != 1)
        platform::setLastError(platform::ERROR_ACCESS_DENIED);
    if (mode_ != 1 || !platform::writeFile(handle_, buffer, length, &put)) {
        SystemError error;
        LOG_WARN("Vhdx::save: Writing %d bytes to %s at offset %u failed: %s", length, path_, offset, error);
        return false;
    }
    if (put != length) {
        LOG_WARN("Vhdx::save: Writing %d bytes to %s at offset %u wrote %u bytes instead", length, path_, offset, put);
        return false;
    }
    // Success is reported only once the flush has succeeded. When it fails, the bytes may already
    // have reached the file.
    if (!platform::flushFileBuffers(handle_)) {
        SystemError error;
        LOG_WARN("Vhdx::save: FlushFileBuffers(%s) failed: %s", path_, error);
        return false;
    }
    return true;
}

int Vhdx::loadHeader()
{
    bool haveHeader = false;
    uint64_t bestSequence = 0;
    std::vector<uint8_t> best;
    // The header is stored twice. A copy that cannot be read is passed over like one with a bad
    // signature or checksum, so one good copy is enough.
    for (uint64_t offset : {64 * kKiB, 128 * kKiB}) {
        std::vector<uint8_t> header;
        if (!readAt(offset, 4 * kKiB, header) || std::memcmp(header.data(), "head", 4) != 0 || !checksumValid(header))
            continue;
        uint64_t sequence = readLe<uint64_t>(header.data() + 8);
        // The higher sequence number is the current header: 7 and 8 select 8, but 7 is used if the
        // copy with 8 fails its checksum. On a tie the first copy stays.
        if (!haveHeader || sequence > bestSequence) {
            haveHeader = true;
            bestSequence = sequence;
            best = header;
        }
    }
    if (!haveHeader) {
        LOG_WARN("Vhdx::open: Neither header of %s is valid", path_);
        return kVhdxError;
    }
    // A log that still has to be replayed may hold newer table contents than the file's own.
    static const uint8_t zeroGuid[16] = {};
    if (std::memcmp(best.data() + 48, zeroGuid, 16) != 0) {
        LOG_WARN("Vhdx::open: %s has a log that must be replayed first", path_);
        return kVhdxNotSupported;
    }
    if (uint16_t version = readLe<uint16_t>(best.data() + 66); version != 1) {
        LOG_WARN("Vhdx::open: %s has version %u, this reader knows version 1", path_, version);
        return kVhdxNotSupported;
    }
    return kVhdxSuccess;
}

int Vhdx::loadRegions()
{
    // The second copy is tried when the first is invalid or incomplete. A read failure or an
    // unsupported required region ends the search at once.
    for (uint32_t kib : {192u, 256u}) {
        std::vector<uint8_t> table;
        if (!readAt(kib * kKiB, 64 * kKiB, table)) {
            SystemError error;
            LOG_WARN("Vhdx::loadOffsets: Failed to load Region Table from offset %dK: %s", kib, error);
            return kVhdxError;
        }
        const uint32_t signature = readLe<uint32_t>(table.data());
        if (signature != kRegionSignature) {
            LOG_WARN("Vhdx::loadOffsets: Signature is invalid for region header at offset %dK in %s: expected "
                     "0x%08x but found 0x%08x",
                     kib, path_, kRegionSignature, signature);
            continue;
        }
        const uint32_t stored = readLe<uint32_t>(table.data() + 4), computed = computedChecksum(table);
        if (stored != computed) {
            LOG_WARN("Vhdx::loadOffsets: Invalid checksum for region header at offset %dK in %s: expected 0x%08x but "
                     "calculated 0x%08x",
                     kib, path_, stored, computed);
            continue;
        }
        const uint32_t count = readLe<uint32_t>(table.data() + 8);
        // The bound keeps the entry loop inside the buffer: 16 + 32 * 2047 = 65520, within the
        // table's 65536 bytes.
        if (count > kMaxRegionEntries) {
            LOG_WARN("Vhdx::loadOffsets: Region header at offset %dK in %s counts %u entries, more than fit", kib,
                     path_, count);
            continue;
        }
        uint64_t batOffset = 0, metadataOffset = 0;
        uint32_t batLength = 0, metadataLength = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // Each 32-byte entry holds the GUID, the file offset at 16, the length at 24 and the
            // required flag in bit 0 of the field at 28. If a GUID appears twice, the later entry
            // wins.
            const uint8_t* entry = table.data() + 16 + 32 * i;
            const uint64_t fileOffset = readLe<uint64_t>(entry + 16);
            const uint32_t length = readLe<uint32_t>(entry + 24);
            const bool required = readLe<uint32_t>(entry + 28) & 1;
            if (std::memcmp(entry, kBatRegion.data(), 16) == 0) {
                batOffset = fileOffset;
                batLength = length;
            } else if (std::memcmp(entry, kMetadataRegion.data(), 16) == 0) {
                metadataOffset = fileOffset;
                metadataLength = length;
            } else if (required) {
                // A region the disk needs and this reader cannot interpret: reading around it would give wrong data.
                LOG_WARN("Vhdx::loadOffsets: Unsupported but required region %s found in %s", guidText(entry), path_);
                return kVhdxNotSupported;
            }
        }
        // Zero doubles as "not found", so all four values must be set. The members are assigned
        // together, so an incomplete copy cannot mix its values with those of the next.
        if (batOffset && batLength && metadataOffset && metadataLength) {
            batOffset_ = batOffset;
            batLength_ = batLength;
            metadataOffset_ = metadataOffset;
            metadataLength_ = metadataLength;
            return kVhdxSuccess;
        }
    }
    LOG_WARN("Vhdx::loadOffsets: Unable to find BAT and Metadata offsets in the Region Tables for %s", path_);
    return kVhdxError;
}

int Vhdx::loadMetadata()
{
    std::vector<uint8_t> table;
    // The metadata region starts with a 64 KiB table; a region shorter than that cannot hold it.
    if (metadataLength_ < 64 * kKiB || !readAt(metadataOffset_, 64 * kKiB, table) ||
        std::memcmp(table.data(), "metadata", 8) != 0) {
        LOG_WARN("Vhdx::loadMetadata: No metadata table at offset %u (%u bytes) in %s", metadataOffset_,
                 metadataLength_, path_);
        return kVhdxError;
    }
    const uint16_t count = readLe<uint16_t>(table.data() + 10);
    // The same limit suits this table with its 32-byte header: 32 + 32 * 2047 = 65536, exactly its
    // size.
    if (count > kMaxRegionEntries) {
        LOG_WARN("Vhdx::loadMetadata: The metadata table of %s counts %u entries, more than fit", path_, count);
        return kVhdxError;
    }
    // Flags record what this file supplied, because the size members may still hold values from an
    // earlier open.
    bool haveParameters = false, haveSize = false, haveSector = false;
    std::wstring relativePath, absolutePath;
    // A fixed-size item of another length is still read from its start; one too short for its fields is not
    // taken, so the file then lacks it.
    auto fixedItem = [&](uint32_t offset, uint32_t length, uint32_t expected, const char* name,
                         std::vector<uint8_t>& item) {
        if (length != expected)
            LOG_WARN("Vhdx::loadMetadata: sizeof(%s) [%u] doesn't match the entry length [%u]", name, expected, length);
        // 1 means the item was read, 0 that it is too short and is ignored, and -1 that reading
        // failed, which aborts the load further down.
        return length < expected ? 0 : readAt(metadataOffset_ + offset, expected, item) ? 1 : -1;
    };
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = table.data() + 32 + 32 * i;
        const uint32_t offset = readLe<uint32_t>(entry + 16);
        const uint32_t length = readLe<uint32_t>(entry + 20);
        // Item offsets count from the start of the metadata region. The sum is taken in 64 bits so
        // that a large offset cannot wrap and pass; an item that is empty or sticks out is
        // skipped.
        if (length == 0 || uint64_t(offset) + length > metadataLength_)
            continue;
        std::vector<uint8_t> item;
        int got = 0;
        if (std::memcmp(entry, kFileParameters.data(), 16) == 0) {
            if ((got = fixedItem(offset, length, kFileParametersLength, "VHDX_FILE_PARAMETERS", item)) == 1) {
                blockSize_ = readLe<uint32_t>(item.data());
                // Bit 1 of the flags field marks a differencing disk, one that relies on a parent.
                hasParent_ = (readLe<uint32_t>(item.data() + 4) & 2) != 0;
                haveParameters = true;
            }
        } else if (std::memcmp(entry, kVirtualDiskSize.data(), 16) == 0) {
            if ((got = fixedItem(offset, length, kVirtualDiskSizeLength, "VHDX_VIRTUAL_DISK_SIZE", item)) == 1) {
                virtualSize_ = readLe<uint64_t>(item.data());
                haveSize = true;
            }
        } else if (std::memcmp(entry, kLogicalSectorSize.data(), 16) == 0) {
            if ((got = fixedItem(offset, length, kLogicalSectorSizeLength, "VHDX_VIRTUAL_DISK_LOGICAL_SECTOR_SIZE",
                                 item)) == 1) {
                logicalSectorSize_ = readLe<uint32_t>(item.data());
                haveSector = true;
            }
        } else if (std::memcmp(entry, kParentLocator.data(), 16) == 0 && length >= 20 && length <= kMaxLocatorLength) {
            if (!readAt(metadataOffset_ + offset, length, item))
                got = -1;
            // The pair count sits at byte 18 and the pairs start at byte 20, which is why the item
            // must have at least 20 bytes.
            const uint16_t pairs = got < 0 ? 0 : readLe<uint16_t>(item.data() + 18);
            // The count is not enough on its own; each 12-byte pair must also fit the item. A
            // length of 44 admits two pairs (20 + 24), whatever the count says.
            for (uint32_t k = 0; k < pairs && 20 + 12 * (k + 1) <= length; ++k) {
                const uint8_t* pair = item.data() + 20 + 12 * k;
                uint32_t keyOffset = readLe<uint32_t>(pair), valueOffset = readLe<uint32_t>(pair + 4);
                uint16_t keyLength = readLe<uint16_t>(pair + 8), valueLength = readLe<uint16_t>(pair + 10);
                // A pair that points outside its item is skipped rather than read past the buffer.
                if (uint64_t(keyOffset) + keyLength > length || uint64_t(valueOffset) + valueLength > length)
                    continue;
                // Clearing the lowest bit drops an odd trailing byte, so whole UTF-16 units are
                // converted.
                std::wstring key = platform::fromUtf16Le(item.data() + keyOffset, keyLength & ~1u);
                std::wstring value = platform::fromUtf16Le(item.data() + valueOffset, valueLength & ~1u);
                if (key == L"relative_path")
                    relativePath = value;
                else if (key == L"absolute_win32_path")
                    absolutePath = value;
            }
        }
        if (got < 0) {
            SystemError error;
            LOG_WARN("Vhdx::loadMetadata: Reading a metadata item of %s at offset %u failed: %s", path_,
                     metadataOffset_ + offset, error);
            return kVhdxError;
        }
    }
    if (!haveParameters || !haveSize || !haveSector) {
        LOG_WARN("Vhdx::loadMetadata: %s lacks its file parameters, virtual disk size or logical sector size", path_);
        return kVhdxError;
    }
    // The counts divide by the block size and the sector size: only the sizes the format allows are taken.
    const bool powerOfTwo = blockSize_ && (blockSize_ & (blockSize_ - 1)) == 0;
    // These bounds also keep the chunk ratio a whole number, from 2^23 * 512 / 256 MiB = 16 up to
    // 2^23 * 4096 / 1 MiB = 32768.
    if (!powerOfTwo || blockSize_ < kMiB || blockSize_ > 256 * kMiB ||
        (logicalSectorSize_ != 512 && logicalSectorSize_ != 4096)) {
        LOG_WARN("Vhdx::loadMetadata: %s has block size %u and logical sector size %u, which the format does not allow",
                 path_, blockSize_, logicalSectorSize_);
        return kVhdxError;
    }
    // A parent that cannot be found does not fail the open; the parent path just stays empty.
    resolveParent(relativePath, absolutePath);
    return kVhdxSuccess;
}

void Vhdx::resolveParent(const std::wstring& relativePath, const std::wstring& absolutePath)
{
    if (!relativePath.empty()) {
        std::wstring folder = folderOf(path_);
        std::wstring rest = relativePath;
        // Each leading "..\" moves the folder up one component. For "C:\vm\snap\child.vhdx" and
        // "..\base\parent.vhdx" the folder goes from "C:\vm\snap" to "C:\vm", giving
        // "C:\vm\base\parent.vhdx".
        for (;;) {
            if (rest.rfind(L".\\", 0) == 0)
                rest.erase(0, 2);
            if (rest.rfind(L"..\\", 0) != 0)
                break;
            rest.erase(0, 3);
            folder = folderAbove(folder);
        }
        // The folder is empty when the disk was opened by a bare file name; the candidate then
        // stays relative to the current directory.
        std::wstring candidate = folder.empty() ? rest : folder + L"\\" + rest;
        if (fileExists(candidate))
            parentPath_ = candidate;
    }
    // The stored absolute path is a fallback, so a parent found through the relative path takes
    // precedence.
    if (parentPath_.empty() && !absolutePath.empty() && fileExists(absolutePath))
        parentPath_ = absolutePath;
}

// Dropping the low 20 bits removes the state. Entry 0x500006 has state 6 and 0x500006 >> 20 = 5,
// so its data starts at 5 MiB.
uint64_t vhdxEntryFileOffset(uint64_t entry) { return (entry >> 20) * kMiB; }

bool vhdxEntryHasData(uint64_t entry)
{
    // A present state with offset 0 does not count as data, matching findOffset, which rejects
    // such an entry.
    uint64_t state = entry & 7;
    return (state == kVhdxPayloadFullyPresent || state == kVhdxPayloadPartiallyPresent) && (entry >> 20) != 0;
}

uint32_t vhdxCrc32c(const uint8_t* data, size_t size)
{
    // The table is built on the first call and reused; initialisation of a local static is
    // thread-safe in C++.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            // Entry i is the effect of shifting the byte i through eight single-bit steps. The
            // constant is the Castagnoli polynomial in reversed bit order, which fits the right
            // shifts.
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones makes leading zero bytes count, and the result is inverted at the
    // end. Empty input gives 0, and the ASCII digits "123456789" give 0xE3069283.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
