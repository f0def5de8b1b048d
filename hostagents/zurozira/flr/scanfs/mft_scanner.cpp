// The scan over the master file table: every in-use base record above the file system's own, one entry per name,
// the path rebuilt from the names of its parent folders, which are read once per volume and kept.
#include "hostagents/zurozira/flr/scanfs/mft_scanner.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/windows_name_characters.h"
#include "hostagents/zurozira/common/volume_descriptor.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/index_file_format.h"
#include "hostagents/zurozira/flr/scanfs/ntfs_layout.h"
#include "rux/common/utils/encoding.h"

#include <algorithm>

namespace mft_scanning {

using ntfs::le16;
using ntfs::le32;
using ntfs::le64;

const MftScanner::TypeSet& scanTypes()
{
    // Built once and shared by all records. Types outside this set never reach visitScanAttribute,
    // so a branch added there also needs its type here.
    static const MftScanner::TypeSet types{ntfs::kStandardInformation, ntfs::kFileName, ntfs::kData,
                                           ntfs::kReparsePoint};
    return types;
}

// A FILE_NAME value whose name lies inside it; null otherwise.
const uint8_t* checkedFileName(const uint8_t* value, uint64_t length)
{
    if (value == nullptr)
        return nullptr;
    // The length is tested first so that the length byte at offset 64 is read only when the value
    // reaches it. The name then needs two bytes per character after offset 66: a five-letter name
    // needs a value of at least 76 bytes.
    if (length < ntfs::kFileNameText || ntfs::kFileNameText + 2ull * value[ntfs::kFileNameLength] > length) {
        LOG_WARN("ERROR: Malformed file name value of %u bytes\n", length);
        return nullptr;
    }
    return value;
}

// Appends a UTF-16LE name as Windows text carries it: a character no Windows name holds (a backslash, a line break,
// a colon, which a Linux program can write through ntfs-3g) as U+F000 plus its value, as the platform layer names
// the same file on a mounted volume; so it stays one component of the path and one line of the index. False for a
// name that holds NUL or "/", which no NTFS writer makes and nothing can carry (a damaged volume); the name is still
// appended whole, those two escaped the same way, for the report that names it.
bool appendName(std::wstring& path, const uint8_t* utf16le, uint32_t length)
{
    bool carried = true;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t c = le16(utf16le + 2 * i);
        // A surrogate pair is joined into one code point and takes two units of input: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate, or a high one at the
        // very end of the name, passes through as it stands.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
            const uint32_t low = le16(utf16le + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Tested apart from the other forbidden characters because these two also clear the
        // result. A "/" is appended as U+F02F, and the loop goes on so that the whole name can be
        // shown.
        if (c == 0 || c == L'/') {
            carried = false;
            c += platform::kNameEscapeBase;
        } else if (platform::isForbiddenInWindowsName(c)) {
            c += platform::kNameEscapeBase;
        }
        // One element per code point, which relies on a wchar_t wide enough for values above
        // 0xFFFF.
        path += static_cast<wchar_t>(c);
    }
    return carried;
}

// For names kept by copyName, which stores host-order units. Reading them back as little-endian
// bytes gives the same values on a little-endian host.
bool appendName(std::wstring& path, const char16_t* name, uint32_t length)
{
    return appendName(path, reinterpret_cast<const uint8_t*>(name), length);
}

// Whether every component of a path from the root is a name of its own ("." and ".." lead elsewhere).
bool isPlainPath(const std::wstring& path)
{
    size_t start = 1;
    // The bound includes the size itself so that an empty last component is seen: in "\a\" the
    // second round starts at 3, finds an empty name and returns false. For "\a" the next start is
    // 3, past the size of 2, and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring::npos)
            end = path.size();
        const std::wstring_view name(path.data() + start, end - start);
        if (name.empty() || name == L"." || name == L"..")
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace mft_scanning

using mft_scanning::appendName;
using mft_scanning::checkedFileName;
using mft_scanning::isPlainPath;
using mft_scanning::scanTypes;
using ntfs::le16;
using ntfs::le32;
using ntfs::le64;

// What one record's visit gathers: its entry, its names' paths (and whether each could be carried) and whether it
// is listed at all.
struct MftScanner::RecordVisit {
    uint64_t reference = 0;
    Entry entry;
    // The two vectors outlive the visit, so their strings keep their capacity from record to
    // record. Only the first "names" elements belong to this record; those beyond hold leftovers
    // of earlier ones.
    std::vector<std::wstring>& paths;
    std::vector<uint8_t>& carried;
    size_t names = 0;
    // Cleared for the file system's own records and for anything at or below the $Extend folder.
    // Such a record is still visited in full, so damage in it still fails the scan.
    bool emit = true;
    std::vector<const DirectoryEntry*>& chain;
};

MftScanner::MftScanner() = default;

MftScanner::~MftScanner() { reset(); }

void MftScanner::reset()
{
    mftStartOffset_ = 0;
    bytesPerFileRecord_ = 0;
    bytesPerCluster_ = 0;
    mftSize_ = 0;
    volumeSize_ = 0;
    volume_.clear();
    if (volumeHandle_ != nullptr && volumeHandle_ != platform::INVALID_HANDLE_VALUE)
        platform::closeHandle(volumeHandle_);
    volumeHandle_ = nullptr;
    mftMap_.clear();
    bufferOffset_ = 0;
    scanBufferSize_ = 0;
    scanBuffer_.reset();
    bytesInWindow_ = 0;
    // The cached folders point into this pool, so pool and cache must be emptied together.
    names_.reset();
    directoryCache_.clear();
}

int MftScanner::scan(const std::wstring& volume, const std::wstring& snapshotDevice, EntryCallback entryCallback,
                     ReportCallback reportCallback)
{
    reset();
    volume_ = volume;
    (void)enableBackupPrivilege(); // the command required it before any scan
    VolumeDescriptor descriptor;
    if (!getVolumeId(volume, &descriptor))
        return 1;
    // Decided before the device is opened: a volume that is not NTFS needs no raw access.
    if (descriptor.fsType != "NTFS")
        return FilesystemScanner::scan(volume, snapshotDevice, entryCallback, reportCallback);
    reportCallback("VOLUME: " + descriptor.toString());
    // The bytes come from the snapshot when there is one, while reports go on naming the volume
    // itself.
    if (!openVolume(snapshotDevice.empty() ? volume : snapshotDevice) || !loadMftMapping())
        return 1;

    // A whole number of records per window, so that every window starts at a record.
    const uint32_t window = kScanBufferSize / bytesPerFileRecord_ * bytesPerFileRecord_;
    scanBuffer_.reset(new uint8_t[window]);
    scanBufferSize_ = window;
    uint64_t uniqueFiles = 0, hardLinks = 0, directories = 0, symbolicLinks = 0, leftOut = 0;
    std::vector<std::wstring> paths;
    std::vector<uint8_t> carried;
    std::vector<const DirectoryEntry*> chain;
    for (uint64_t remaining = mftSize_; remaining > 0;) {
        bufferOffset_ = mftSize_ - remaining;
        // Emptied before the read so that the new offset is never paired with the bytes of the
        // previous window, which loadFileRecord could otherwise take for current records.
        bytesInWindow_ = 0;
        uint32_t read = 0;
        if (!readMftBytes(scanBuffer_.get(), static_cast<uint32_t>(std::min<uint64_t>(remaining, window)),
                          bufferOffset_, read))
            return 1;
        bytesInWindow_ = read;
        remaining -= read;
        const uint64_t firstRecord = bufferOffset_ / bytesPerFileRecord_;
        // The subtraction cannot wrap, since the position advances only past whole records that
        // fit. A partial record at the end of the window is not visited.
        for (uint32_t at = 0; bytesInWindow_ - at >= bytesPerFileRecord_; at += bytesPerFileRecord_) {
            const uint64_t number = firstRecord + at / bytesPerFileRecord_;
            uint8_t* record = scanBuffer_.get() + at;
            // The flags and the base reference lie in the first 40 bytes, clear of the two
            // protected bytes at offset 510, so they can be read before the update sequence is
            // applied.
            const uint16_t flags = le16(record + ntfs::kRecordFlags);
            // Extension records are reached through their base record's attribute list.
            if (!(flags & ntfs::kRecordInUse) || le64(record + ntfs::kRecordBaseReference) != 0)
                continue;
            // Must come before any attribute is read, as attributes may cross the protected bytes.
            // loadFileRecord also fixes records in place in this window, so a folder already
            // looked up as a parent can arrive here fixed.
            if (!applyUpdateSequence(record)) {
                LOG_WARN("ERROR: Failed to process the update sequence array for FileIndex 0x%016x\n", number);
                return 1;
            }
            // Record 40 with sequence number 3 gets the reference 0x0003000000000028. Numbers up
            // to 15 start with emit false.
            RecordVisit visit{ntfs::fileReference(number, le16(record + ntfs::kRecordSequenceNumber)),
                              Entry{},
                              paths,
                              carried,
                              0,
                              number > ntfs::kLastMetadataRecord,
                              chain};
            // A starting value only: a symbolic link tag found during the visit turns either
            // letter into 'L'.
            visit.entry.type = (flags & ntfs::kRecordIsDirectory) ? 'D' : 'F';
            if (!visitAttributes(visit.reference, record, scanTypes(),
                                 [&](const uint8_t* attribute) { return visitScanAttribute(attribute, visit); })) {
                LOG_WARN("ERROR: Unable to visit attributes for FileId %016x\n", visit.reference);
                return 1;
            }
            // No names are left when the record has no file name attribute or only DOS ones.
            if (!visit.emit || visit.names == 0)
                continue;
            // A name the index cannot carry costs its own entry (and what lies below it) only.
            size_t indexed = 0;
            for (size_t i = 0; i < visit.names; ++i) {
                // The escape test goes first because an escaped "/" or NUL looks like an ordinary
                // character by now and would pass isPlainPath.
                const char* why = !carried[i]              ? "a name on its path holds a NUL or a \"/\""
                                  : !isPlainPath(paths[i]) ? "a name on its path is empty, \".\" or \"..\""
                                                           : nullptr;
                if (why == nullptr) {
                    ++indexed;
                    continue;
                }
                // Covers the paths that isPlainPath refused, so the delivery loop below has a
                // single flag to test.
                carried[i] = 0;
                // Counting goes on past the limit so that the closing warning gives the full
                // number: entry 1000 is still named, entry 1001 is only counted.
                if (++leftOut <= kMaxNamedLeftOut) {
                    LOG_WARN("ERROR: FileId %016x is left out of the index: %s: %W\n", visit.reference, why, paths[i]);
                    reportCallback("WARNING: " + toNarrowString(volume + paths[i]) +
                                   " is left out of the index: " + why);
                }
            }
            if (indexed == 0)
                continue;
            if (visit.entry.type == 'D') {
                ++directories;
            } else if (visit.entry.type == 'L') {
                ++symbolicLinks;
            } else {
                ++uniqueFiles;
                // The first indexed name counts as the file and each further one as a hard link. A
                // file with three names, one of them left out, adds 1 to the files and 1 to the
                // links.
                hardLinks += indexed - 1;
            }
            // Delivery waits until the visit is over because size and link type come from
            // attributes other than the names, and each name must carry the finished entry. A
            // callback that returns false stops the scan as a failure.
            for (size_t i = 0; i < visit.names; ++i)
                if (carried[i] && !entryCallback(paths[i], visit.entry))
                    return 1;
        }
    }
    reportCallback("INFO: " + toNarrowString(volume) + " was scanned using direct MFT access " +
                   (snapshotDevice.empty() ? "on the live volume" : "on a VSS snapshot"));
    reportCallback("INFO: Unique Files " + std::to_string(uniqueFiles) + ", Hardlinks " + std::to_string(hardLinks) +
                   ", Directories " + std::to_string(directories) + ", Symlinks " + std::to_string(symbolicLinks));
    if (leftOut != 0) {
        LOG_WARN("ERROR: %u entries of %W are left out of the index\n", leftOut, volume);
        reportCallback(
            "WARNING: " + std::to_string(leftOut) + " entries of " + toNarrowString(volume) +
            " are left out of the index" +
            (leftOut > kMaxNamedLeftOut ? " (the first " + std::to_string(kMaxNamedLeftOut) + " named above)" : ""));
    }
    return 0;
}

// False ends the visit and with it the whole scan, so it is kept for values that cannot be read or
// make no sense. An attribute that merely does not matter returns true.
bool MftScanner::visitScanAttribute(const uint8_t* attribute, RecordVisit& visit)
{
    const uint32_t type = le32(attribute + ntfs::kAttributeType);
    uint64_t length = 0;
    if (type == ntfs::kStandardInformation) {
        const uint8_t* value = readAttributeValue(attribute, valueHolder_, length);
        if (value == nullptr || length < ntfs::kStandardMinimumSize)
            return false;
        visit.entry.creationTime = indexTimeFromFileTime(le64(value + ntfs::kStandardCreationTime));
        visit.entry.modificationTime = indexTimeFromFileTime(le64(value + ntfs::kStandardModificationTime));
    } else if (type == ntfs::kFileName) {
        const uint8_t* value = readAttributeValue(attribute, valueHolder_, length);
        // The check accepts null, so a failed read and a malformed value leave by the same way.
        if (checkedFileName(value, length) == nullptr)
            return false;
        // The DOS name is a short alias of a long name on the same file. Listing it would add a
        // second path and a false hard link.
        if (value[ntfs::kFileNameNamespace] == ntfs::kDosNamespace)
            return true;
        const uint64_t parent = le64(value + ntfs::kFileNameParent);
        if (ntfs::recordNumber(parent) == ntfs::kExtendRecord)
            visit.emit = false;
        // The lookup reads through parentHolder_ and parentValueHolder_, never valueHolder_, so
        // the value stays intact for its name to be appended below.
        if (!resolveParentChain(parent, visit.chain))
            return false;
        if (visit.names == visit.paths.size()) {
            visit.paths.emplace_back();
            visit.carried.push_back(1);
        }
        // Both references are taken after any growth of the vectors, which could move their
        // elements. With the chain Users, Ann and the name a.txt the path becomes
        // "\Users\Ann\a.txt".
        std::wstring& path = visit.paths[visit.names];
        uint8_t& carried = visit.carried[visit.names++];
        path.clear();
        carried = 1;
        for (const DirectoryEntry* folder : visit.chain) {
            path += L'\\';
            if (!appendName(path, folder->name, folder->nameLength))
                carried = 0;
            // The test on the direct parent sees only children of $Extend; this one catches what
            // lies deeper, through the folder whose own parent is $Extend.
            if (ntfs::recordNumber(folder->parent) == ntfs::kExtendRecord)
                visit.emit = false;
        }
        path += L'\\';
        if (!appendName(path, value + ntfs::kFileNameText, value[ntfs::kFileNameLength]))
            carried = 0;
    } else if (type == ntfs::kData) {
        if (attribute[ntfs::kAttributeNameLength] != 0)
            return true; // a named stream does not change the file's size
        // A large stream may be split over several attribute records, and only the one that starts
        // at cluster 0 holds the file size. The others are passed over so that they do not
        // overwrite it.
        if (attribute[ntfs::kAttributeFormCode] == ntfs::kResident)
            visit.entry.size = le32(attribute + ntfs::kResidentValueLength);
        else if (le64(attribute + ntfs::kLowestVcn) == 0)
            visit.entry.size = le64(attribute + ntfs::kFileSize);
    } else if (type == ntfs::kReparsePoint) {
        const uint8_t* value = readAttributeValue(attribute, valueHolder_, length);
        if (value == nullptr || length < 4)
            return false;
        // Other reparse tags, such as those of mount points, leave the entry a file or a
        // directory.
        if (le32(value + ntfs::kReparseTag) == ntfs::kSymbolicLinkTag)
            visit.entry.type = 'L';
    }
    return true;
}

// Climbs from the parent, collecting the nearest folder first, then reverses the chain so that it
// reads from the root down. The root itself is not in it: a file directly in the root gets an
// empty chain and true.
bool MftScanner::resolveParentChain(uint64_t parent, std::vector<const DirectoryEntry*>& chain)
{
    chain.clear();
    uint64_t current = parent;
    while (true) {
        if (!chain.empty())
            current = chain.back()->parent;
        // Compared by record number alone, whatever the sequence number. The climb has to end
        // here, since the root folder names itself as its parent.
        if (ntfs::recordNumber(current) == ntfs::kRootRecord) {
            std::reverse(chain.begin(), chain.end());
            return true;
        }
        // Folders moved on a live volume during the scan, or a damaged one, can make the chain loop.
        if (chain.size() >= kMaxPathDepth) {
            LOG_WARN("Path lookup found no way to the root within %u folders for FileId %016x\n", kMaxPathDepth,
                     parent);
            return false;
        }
        // Creates an empty entry for a folder not met before. The chain keeps pointers to these
        // entries, which stay valid when later insertions grow the map.
        DirectoryEntry& entry = directoryCache_[current];
        if (entry.name != nullptr) {
            chain.push_back(&entry);
            continue;
        }
        // One holder serves every level of the climb, because the name and parent are copied into
        // the entry before the next record is loaded.
        const uint8_t* record = loadFileRecord(current, parentHolder_);
        if (record == nullptr)
            return false;
        const uint16_t flags = le16(record + ntfs::kRecordFlags);
        if (!(flags & ntfs::kRecordInUse)) {
            LOG_WARN("Path lookup pointed to an unused MFT entry for FileId %016x\n", current);
            return false;
        }
        if (!(flags & ntfs::kRecordIsDirectory)) {
            LOG_WARN("Path lookup pointed to an MFT entry that is not a directory for FileId %016x\n", current);
            return false;
        }
        if (!visitAttributes(current, record, {ntfs::kFileName},
                             [&](const uint8_t* attribute) { return visitParentName(attribute, entry); }))
            return false;
        // Reached when the folder has no file name attribute or only DOS ones. A name of zero
        // length is not null and passes; isPlainPath refuses the paths built with it.
        if (entry.name == nullptr) {
            LOG_INFO("Path lookup pointed to a directory with no name for FileId %016x\n", current);
            return false;
        }
        chain.push_back(&entry);
    }
}

bool MftScanner::visitParentName(const uint8_t* attribute, DirectoryEntry& entry)
{
    if (le32(attribute + ntfs::kAttributeType) != ntfs::kFileName)
        return true;
    uint64_t length = 0;
    // Needs a holder of its own: parentHolder_ may hold the record this attribute lies in, and
    // valueHolder_ the file name whose path is being built.
    const uint8_t* value = readAttributeValue(attribute, parentValueHolder_, length);
    if (checkedFileName(value, length) == nullptr)
        return false;
    if (value[ntfs::kFileNameNamespace] == ntfs::kDosNamespace)
        return true;
    entry.parent = le64(value + ntfs::kFileNameParent);
    entry.nameLength = value[ntfs::kFileNameLength];
    // Copied because the value lives in a buffer that the next read reuses. A non-null name also
    // marks the folder as read, so later lookups take it from the cache.
    entry.name = copyName(value + ntfs::kFileNameText, entry.nameLength);
    return true;
}

const char16_t* MftScanner::copyName(const uint8_t* utf16le, uint32_t length)
{
    // An empty name gets a shared non-null pointer, since null would mean that the folder was not
    // read yet.
    static const char16_t kEmpty[1] = {0};
    if (length == 0)
        return kEmpty;
    // Room for the characters and a closing zero: 12 bytes for a five-letter name. The pool owns
    // the copy, which lasts until reset().
    auto* name = static_cast<char16_t*>(names_.allocate(2 * length + 2, alignof(char16_t)));
    for (uint32_t i = 0; i < length; ++i)
        name[i] = le16(utf16le + 2 * i);
    name[length] = 0;
    return name;
}
