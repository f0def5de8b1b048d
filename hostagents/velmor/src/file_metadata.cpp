/*
 * Builds a staged record of one file's metadata, compares a source record with a target one, and
 * writes the source's onto the target. A listing entry goes through setBasic, which classifies the
 * type and sets the basic level; loadAll then adds what the open handle tells and raises the level
 * to AllMetadata. The attribute queries and compareMetadata throw when the level they need has not
 * been reached. save works in a fixed order, security descriptor, extended attributes, short name,
 * then times and attributes, because an earlier step can disturb what a later one sets.
 */
#include "hostagents/velmor/src/file_metadata.h"

#include "hostagents/platform/encrypted_file_raw.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/handle_status_scope.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/nt_status.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kFileMetadataSource = "src\\FileMetadata";
// These values are the bits of a Windows file attribute word, so they are tested directly against
// what the listing and the handle report.
constexpr uint32_t kReadOnly = 0x1;
constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kSparseAttribute = 0x200;
constexpr uint32_t kReparseAttribute = 0x400;
constexpr uint32_t kCompressedAttribute = 0x800;
constexpr uint32_t kEncryptedAttribute = 0x4000;
// Bits the target's attribute word never takes from the source: the copy work items make a file encrypted,
// compressed, sparse or a reparse point, and directory and device are what the file is.
constexpr uint32_t kNotSavedAttributes = 0x4E50;
// These two tags get their own branch in setBasic: a symlink has its own file types, while a
// deduplicated file is handled as a regular file whose content is read through the reparse point.
constexpr uint32_t kTagSymlink = 0xA000000C;
constexpr uint32_t kTagDedup = 0x80000013;

// The kind of entry a special file's reparse tag names: a named pipe is copied as one, the rest are skipped.
FileType specialFileType(uint32_t tag)
{
    switch (tag) {
    case platform::IO_REPARSE_TAG_LX_FIFO: return FileType::Fifo;
    case platform::IO_REPARSE_TAG_AF_UNIX:
    case platform::IO_REPARSE_TAG_LX_CHR:
    case platform::IO_REPARSE_TAG_LX_BLK: return FileType::Unsupported;
    // Unknown means "not a special file" to setBasic, which then goes on to its symlink, dedup and
    // directory tests.
    default: return FileType::Unknown;
    }
}
// The length of an 8.3 name: 8 characters, the dot and 3 more make 12.
constexpr size_t kShortNameLength = 12;
// Extended attributes whose names start with this are dropped when a record is loaded and passed
// over when a target's own attributes are gathered in save, so they are neither copied, compared
// nor removed.
constexpr const char* kPurgePrefix = "$KERNEL.PURGE.";

// A macro rather than a function, so that __LINE__ is the line of the failing check and not of a
// shared helper.
#define FM_THROW(N, builder) throw VL_ExcT<N>((builder), kFileMetadataSource, __LINE__)

uint32_t lastError() { return platform::getLastError(); }

// For broken preconditions rather than failed system calls: the message carries code 0, as there
// is no system error to report.
ApiErrorMessage logic(const std::string& text)
{
    ApiErrorMessage message(0);
    message.formatText(text);
    return message;
}

// The code is taken as an argument, so a caller can pass one it has already normalized instead of
// whatever the last error is by then.
ApiErrorMessage failedFor(uint32_t code, const std::string& call, const std::wstring& object)
{
    ApiErrorMessage message(static_cast<int32_t>(code));
    message.formatFailedFor(call, object);
    return message;
}

// Levels are ordered numbers, so a higher one satisfies a lower demand: AllMetadata (3) passes
// where BasicMetadata (2) is wanted, and FileTypeMetadata (1) throws.
void need(int32_t level, int32_t wanted, const char* message)
{
    if (level < wanted)
        FM_THROW(0, logic(message));
}

// Whether the last component of a path names a stream ("file.txt:stream").
bool namesStream(const std::wstring& path)
{
    // Only the part after the last backslash is searched, so the drive colon of "C:\dir\a.txt"
    // does not count, while "C:\dir\a.txt:s" leaves "a.txt:s" and answers true. Without a
    // backslash, "C:a.txt" first loses its "C:".
    size_t separator = path.find_last_of(L'\\');
    std::wstring_view last = path;
    if (separator != std::wstring::npos)
        last.remove_prefix(separator + 1);
    else if (last.size() >= 2 && last[1] == L':')
        last.remove_prefix(2); // a drive's colon
    return last.find(L':') != std::wstring_view::npos;
}

// The result has no trailing backslash: "C:\dir\a.txt" gives "C:\dir". A path without a backslash
// gives an empty string.
std::wstring parentOf(const std::wstring& path)
{
    size_t separator = path.find_last_of(L'\\');
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

// Entries are compared position by position, so two lists with the same attributes in a different
// order are unequal.
bool sameEas(const std::vector<EaEntry>& a, const std::vector<EaEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].flags != b[i].flags || a[i].name != b[i].name || a[i].value != b[i].value)
            return false;
    return true;
}

// Name, flags and value must all match: an attribute of the same name with another value is not
// held. Order plays no part here, unlike in sameEas.
bool holds(const std::vector<EaEntry>& held, const EaEntry& ea)
{
    return std::any_of(held.begin(), held.end(), [&](const EaEntry& h) {
        return h.name == ea.name && h.flags == ea.flags && h.value == ea.value;
    });
}

// A name shorter than the prefix compares as different, so it is no mark. The comparison is
// case-sensitive.
bool isPurgeMark(const EaEntry& ea) { return ea.name.compare(0, std::strlen(kPurgePrefix), kPurgePrefix) == 0; }

// A restore leaves what a live file carries beyond the backup's extended attributes as it is: a backup made where
// the staging volume could not keep an attribute must not cost the live file that attribute.
bool keepsTargetEas() { return VelmorOptions::instance()->restore; }

// With source {A} and target {A, B}, a restore sees no difference, since A is held and B is the
// live file's own; elsewhere the lists differ and B has to go. For a restore an empty source list
// therefore never differs.
bool easDiffer(const std::vector<EaEntry>& source, const std::vector<EaEntry>& target)
{
    if (!keepsTargetEas())
        return !sameEas(source, target);
    return !std::all_of(source.begin(), source.end(), [&](const EaEntry& ea) { return holds(target, ea); });
}

// A target that cannot keep an attribute answers so for that attribute alone.
bool cannotKeep(const VL_Exc& e)
{
    // The error code is stored signed, but these NT status values have their top bit set; the cast
    // makes the comparisons unsigned on both sides.
    const uint32_t status = static_cast<uint32_t>(e.getErrorCode());
    return status == platform::STATUS_EAS_NOT_SUPPORTED || status == platform::STATUS_EA_TOO_LARGE ||
           status == platform::STATUS_INVALID_EA_NAME || status == platform::STATUS_ACCESS_DENIED;
}

// Sets the list; when the target cannot keep one of them, each of the others is still set, one at a time. Every
// other failure throws.
void setEasThatFit(HANDLE handle, const std::vector<EaEntry>& eas)
{
    // The whole list goes in one call first, so the one-by-one path is paid for only when the
    // target refuses something.
    try {
        setEas(handle, eas);
        return;
    } catch (const VL_Exc& e) {
        if (!cannotKeep(e))
            throw;
    }
    // An attribute refused here is dropped without a word to the caller. save finds out which ones
    // are missing by reading the target's list back afterwards.
    for (const EaEntry& ea : eas) {
        try {
            setEas(handle, {ea});
        } catch (const VL_Exc& e) {
            if (!cannotKeep(e))
                throw;
        }
    }
}

// An unlisted tag is written in decimal into the caller's string and the returned pointer points
// into it, so that string must outlive the use of the result.
const char* reparseText(uint32_t tag, std::string& other)
{
    switch (tag) {
    case 0xC0000004: return "; reparse HSM";
    case 0x80000006: return "; reparse HSM2";
    case 0x80000007: return "; reparse SIS";
    case 0x80000008: return "; reparse WIM";
    case 0x80000009: return "; reparse CSV";
    case 0x8000000A: return "; reparse DFS";
    case 0x80000012: return "; reparse DFSR";
    case 0x80000013: return "; dedup";
    case 0xA0000003: return "; mount point";
    case 0xA000000C: return "; symlink";
    default: other = "; reparse " + std::to_string(tag); return other.c_str();
    }
}

} // namespace

const char* metadataLevelName(int32_t level)
{
    switch (level) {
    case NoMetadata: return "NoMetadata";
    case FileTypeMetadata: return "FileTypeMetadata";
    case BasicMetadata: return "BasicMetadata";
    case AllMetadata: return "AllMetadata";
    default: return "UnknownMetadata";
    }
}

const char* uncopyableKindName(const FileMetadata& metadata)
{
    // The type is asked first because loadForBlockDevice sets the reparse tag to 0, which the
    // switch would call a "special file".
    if (metadata.type == FileType::BlockDevice)
        return "block device";
    switch (metadata.reparseTag) {
    case platform::IO_REPARSE_TAG_AF_UNIX: return "socket";
    case platform::IO_REPARSE_TAG_LX_CHR: return "character device";
    case platform::IO_REPARSE_TAG_LX_BLK: return "block device";
    default: return "special file";
    }
}

const char* fileTypeName(FileType type)
{
    // Indexed by the enum's value, so the names must stay in the order of FileType: Fifo is 7 and
    // finds "fifo". A value beyond the table gives "invalid".
    static const char* const kNames[] = {"unknown",     "unsupported", "file", "directory", "symlink",
                                         "dir symlink", "reparse",     "fifo", "fork",      "block device"};
    uint32_t value = static_cast<uint32_t>(type);
    return value < sizeof kNames / sizeof kNames[0] ? kNames[value] : "invalid";
}

const char* contentChangeName(int32_t change)
{
    static const char* const kNames[] = {"no change", "size", "write time", "sparseness"};
    // The argument is signed, so the lower bound matters too: a negative value would otherwise
    // index before the table. The bound of 4 must grow with the table.
    return change >= 0 && change < 4 ? kNames[change] : "unknown";
}

const char* metadataChangeName(int32_t change)
{
    // Indexed by MetadataChange, from 0 for "no change" to 27 for "mode". A new kind needs its
    // name at the matching position and the limit of 28 below raised with it.
    static const char* const kNames[] = {"no change",
                                         "owner",
                                         "group",
                                         "write time",
                                         "attribute",
                                         "read-only attribute",
                                         "hidden attribute",
                                         "system attribute",
                                         "directory attribute",
                                         "archive attribute",
                                         "device attribute",
                                         "normal attribute",
                                         "temporary attribute",
                                         "sparse attribute",
                                         "reparse attribute",
                                         "compressed attribute",
                                         "offline attribute",
                                         "not-indexed attribute",
                                         "encrypted attribute",
                                         "integrity attribute",
                                         "virtual attribute",
                                         "no-scrub-data attribute",
                                         "ea attribute",
                                         "create time",
                                         "short name",
                                         "extended attributes",
                                         "security",
                                         "mode"};
    return change >= 0 && change < 28 ? kNames[change] : "unknown";
}

// A single zero byte stands for "no descriptor loaded": compareMetadata and save use a security
// descriptor only when it has at least two bytes.
FileMetadata::FileMetadata() : securityDescriptor(std::vector<uint8_t>(1, 0)) {}

// The common path of both listing setters and of loadAllFromHandle. It also lowers a fully loaded
// record to BasicMetadata, so a record can be used again for another file.
void FileMetadata::setBasic(uint64_t fileSize, uint64_t creation, uint64_t lastAccess, uint64_t lastWrite,
                            uint32_t attributeWord, uint32_t tag, const std::wstring& name)
{
    // Values that came from an earlier handle are cleared first, so they cannot be taken for this
    // entry's. The empty stamp also makes a later reload read everything instead of trusting an
    // old status.
    fileIndex = -1;
    volumeSerial = 0;
    reparseTag = 0;
    linkCount = 0;
    loadedStamp = platform::FileChangeStamp();
    listed = ListedStatus();
    eas.clear();
    securityDescriptor = SecurityDescriptor();
    size = fileSize;
    creationTime = makeFileTime(creation);
    accessTime = makeFileTime(lastAccess);
    writeTime = makeFileTime(lastWrite);
    attributes = attributeWord;
    bool directory = (attributes & kDirectoryAttribute) != 0;
    // The tag counts only when the attribute word carries the reparse bit; otherwise it is ignored
    // and reparseTag stays 0. Attributes 0x410 with the symlink tag give DirSymlink, and with the
    // mount point tag 0xA0000003 they give ReparsePoint; 0x400 with that same tag is a file and
    // gives RegularFile.
    if (attributes & kReparseAttribute) {
        reparseTag = tag;
        if (specialFileType(tag) != FileType::Unknown)
            type = specialFileType(tag);
        else if (tag == kTagSymlink)
            type = directory ? FileType::DirSymlink : FileType::Symlink;
        else if (tag == kTagDedup)
            type = FileType::RegularFile;
        else
            type = directory ? FileType::ReparsePoint : FileType::RegularFile;
    } else {
        type = directory ? FileType::Directory : FileType::RegularFile;
    }
    // Cuts at the first NUL or after 12 characters, whichever comes first. Without a NUL, find
    // returns npos and the minimum picks 12; substr then stops at the end of a shorter name.
    shortName = name.substr(0, std::min(name.find(L'\0'), kShortNameLength));
    level = BasicMetadata;
}

void FileMetadata::setFromFindData(const FindData& entry)
{
    // Listed by name only: the status is loaded (and its failure reported) when the entry is analysed.
    if (entry.statusError != 0) {
        *this = FileMetadata();
        // The record stays at NoMetadata, so a later loadBasic or loadAll does not take the entry
        // as already loaded.
        return;
    }
    setBasic(entry.size, entry.creationTime, entry.lastAccessTime, entry.lastWriteTime, entry.attributes,
             entry.reparseTag, entry.alternateName);
    // Must follow setBasic, which resets the listed status.
    listed = ListedStatus{entry.mode, entry.ownerId, entry.groupId, entry.linkCount, entry.statusOnly};
}

void FileMetadata::setFromScanEntry(const DirectoryScanEntry& entry)
{
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // sizeHigh 1 and sizeLow 5 give 4294967301. A null short name becomes an empty one.
    setBasic(static_cast<uint64_t>(entry.sizeHigh) << 32 | entry.sizeLow, fileTimeValue(entry.creationTime),
             fileTimeValue(entry.lastAccessTime), fileTimeValue(entry.lastWriteTime), entry.attributes,
             entry.reparseTag, entry.shortName ? std::wstring(entry.shortName) : std::wstring());
    listed = ListedStatus{entry.mode, entry.ownerId, entry.groupId, entry.linkCount, entry.statusOnly};
}

bool FileMetadata::loadBasic(const std::wstring& path, LoadMode mode, OpTimer& timer)
{
    if (level >= BasicMetadata)
        return true;
    timer.begin();
    FindData entry;
    uint32_t error = 0;
    HANDLE search = findFirstFile(path, entry, &error);
    if (search == nullptr || search == platform::INVALID_HANDLE_VALUE) {
        // The code is normalized before it is compared, and stored as the last error, so a caller
        // that gets false finds the same code that was judged here.
        uint32_t code = static_cast<uint32_t>(SystemError::normalizeErrorCode(static_cast<int32_t>(error)));
        platform::setLastError(code);
        if (mode == LoadMode::MayFail || (mode == LoadMode::MayBeMissing && (code == platform::ERROR_FILE_NOT_FOUND ||
                                                                             code == platform::ERROR_PATH_NOT_FOUND)))
            return false;
        FM_THROW(2, failedFor(code, "FileMetadata::loadBasic/FindFirstFile", path));
    }
    // True means the entry was found. If the listing could not read its status, the record is
    // still at NoMetadata afterwards.
    setFromFindData(entry);
    timer.stop();
    platform::findClose(search);
    return true;
}

bool FileMetadata::loadBasicIfNeeded(const std::wstring& path, OpTimer& timer)
{
    // Here any level but NoMetadata will do, so a record at FileTypeMetadata is left alone,
    // whereas loadBasic itself would go on to list the file.
    if (level != NoMetadata)
        return true;
    return loadBasic(path, LoadMode::MayFail, timer);
}

// The file must be open, since everything past the listing comes from its handle. The mode governs
// the listing alone: a handle that cannot be queried throws in every mode.
bool FileMetadata::loadAll(File& file, LoadMode mode, OpTimer& timer, const platform::DescriptorStatx* opened)
{
    if (level == AllMetadata)
        return true;
    timer.begin();
    // A stream has no directory entry of its own, so the listing is skipped, and so are the
    // extended attributes, stream names and security descriptor, which belong to the file as a
    // whole.
    bool stream = namesStream(file.path());
    if (!stream) {
        // The listing runs on a timer of its own, and the caller's begins again once it is done.
        OpTimer untimed;
        loadBasic(file.path(), mode, untimed);
    }
    timer.begin();
    // Each question below would read the file's status and list its xattrs again: one look answers them all.
    platform::HandleReadScope readOnce(file.handle(), opened);
    platform::ByHandleFileInformation information;
    if (!platform::getFileInformationByHandle(file.handle(), information))
        FM_THROW(2, failedFor(lastError(), "GetFileInformationByHandle", file.path()));
    linkCount = information.numberOfLinks;
    size = information.size;
    creationTime = makeFileTime(information.creationTime);
    accessTime = makeFileTime(information.lastAccessTime);
    writeTime = makeFileTime(information.lastWriteTime);
    fileIndex = static_cast<int64_t>(information.fileIndex);
    volumeSerial = information.volumeSerialNumber;
    // A stream gets an empty stamp, whose change time of 0 keeps reload from taking its shortcut.
    loadedStamp = stream ? platform::FileChangeStamp() : information.stamp;
    // A reparse point keeps the attributes of its listing.
    if (!(information.attributes & kReparseAttribute) && !(attributes & kReparseAttribute))
        attributes = information.attributes;
    // A stream skipped the listing that would have set a type, so a record that started out empty
    // becomes a regular file here.
    if (type == FileType::Unknown)
        type = FileType::RegularFile;
    if (!stream) {
        if (queryEaSize(file.handle()) != 0) {
            eas = queryEas(file.handle());
            // Purge marks are taken out before anything compares or copies the list, so a source
            // and target that differ only in them count as equal.
            std::string prefix = kPurgePrefix;
            eas.erase(std::remove_if(eas.begin(), eas.end(),
                                     [&](const EaEntry& ea) { return ea.name.compare(0, prefix.size(), prefix) == 0; }),
                      eas.end());
        }
        streamNames = queryStreamNames(file.handle());
        securityDescriptor.load(file.handle(), platformState().privilegesEnabled);
    }
    // Set last, so a throw from any step above leaves the record below AllMetadata and the next
    // loadAll does the work again.
    level = AllMetadata;
    timer.stop();
    return true;
}

bool FileMetadata::loadAllFromHandle(File& file, OpTimer& timer)
{
    platform::ByHandleFileInformation information;
    if (!platform::getFileInformationByHandle(file.handle(), information))
        return false;
    // A handle opened through a mount point is the mounted volume's root, which is no reparse point, though the
    // folder it was opened by carries the mount's mark.
    const uint32_t opened = (file.flags() & File::kFollowReparsePoints) ? information.attributes & ~kReparseAttribute
                                                                        : information.attributes;
    // This puts the record at BasicMetadata, so the loadBasic inside loadAll returns at once and
    // the root's path is never listed. There is no listing to give a reparse tag or a short name,
    // hence the 0 and the empty string.
    setBasic(information.size, information.creationTime, information.lastAccessTime, information.lastWriteTime,
             opened, 0, std::wstring());
    return loadAll(file, LoadMode::MustExist, timer);
}

bool FileMetadata::reload(File& file, OpTimer& timer)
{
    // The shortcut needs a record that was fully loaded, a stamp that was really taken and a
    // handle to ask. A failed stamp query is no error: it only leads to the full load below.
    if (level == AllMetadata && loadedStamp.changeTime != 0 && file.isOpen()) {
        timer.begin();
        platform::FileChangeStamp now;
        if (platform::getFileChangeStamp(file.handle(), now) && now.sameChange(loadedStamp)) {
            // Reading a file can move its access time without counting as a change, so this one
            // field is refreshed even when the rest is kept.
            accessTime = makeFileTime(now.lastAccessTime);
            timer.stop();
            return true;
        }
    }
    // One level down gets past loadAll's early return, but not so far that loadBasic lists the
    // path again: type, reparse tag and short name stay as they were listed, and the rest is read
    // from the handle.
    if (level == AllMetadata)
        level = BasicMetadata;
    return loadAll(file, LoadMode::MustExist, timer);
}

bool FileMetadata::loadForBlockDevice(File& file, OpTimer& timer)
{
    if (level == AllMetadata)
        return true;
    timer.begin();
    uint64_t deviceSize = 0;
    // Nothing in the record has been touched yet, so a failure leaves it as it was.
    if (!getBlockDeviceSize(file.path(), &deviceSize))
        return false;
    size = deviceSize;
    type = FileType::BlockDevice;
    // A device has a size and none of the rest. With attributes and times all zero,
    // getContentChange between two such records comes down to the size.
    reparseTag = 0;
    linkCount = 0;
    fileIndex = -1;
    loadedStamp = platform::FileChangeStamp();
    eas.clear();
    securityDescriptor = SecurityDescriptor();
    attributes = 0;
    creationTime = accessTime = writeTime = FILETIME{};
    level = AllMetadata;
    timer.stop();
    return true;
}

bool FileMetadata::canOpen() const
{
    // The answer is never false: this either confirms that the type is known or throws.
    need(level, FileTypeMetadata, "File type metadata must be loaded to check if a file can be opened");
    return true;
}

uint32_t FileMetadata::getOpenFlags() const
{
    need(level, BasicMetadata, "Basic metadata must be loaded to check open flags");
    // Opening a named pipe would wait for its writer (and wake one up); a socket or device is no file to read.
    if (type == FileType::Fifo || type == FileType::Unsupported)
        return File::kQueryOnly;
    // A deduplicated file is opened through its reparse point, so reads give the file's content
    // and not the dedup data.
    return isDedup() ? File::kFollowReparsePoints : 0;
}

uint32_t FileMetadata::getCopyOpenFlags() const
{
    const VelmorOptions* options = VelmorOptions::instance();
    uint32_t flags = getOpenFlags();
    // The threshold is inclusive: a regular file of exactly that size is opened unbuffered. A
    // block-device copy ignores the size, and with buffered copying on, a BlockDevice stays
    // buffered because the second test takes regular files only.
    if ((options->blockDeviceCopy && !options->bufferedBlockCopy) ||
        (type == FileType::RegularFile && size >= options->directIoThreshold))
        flags |= File::kUnbuffered;
    return flags;
}

bool FileMetadata::isSparse() const
{
    need(level, BasicMetadata, "Basic metadata must be loaded to check sparseness");
    // The sparse bit of a deduplicated file says nothing about holes in its content. Counting it
    // would make getContentChange report a sparseness change between that file and an ordinary
    // copy of it.
    return (attributes & kSparseAttribute) && !isDedup();
}

bool FileMetadata::isCompressed() const
{
    need(level, BasicMetadata, "Basic metadata must be loaded to check compression");
    return (attributes & kCompressedAttribute) != 0;
}

bool FileMetadata::isEncrypted() const
{
    need(level, BasicMetadata, "Basic metadata must be loaded to check encryption");
    return (attributes & kEncryptedAttribute) != 0;
}

bool FileMetadata::isDedup() const
{
    need(level, BasicMetadata, "Basic metadata must be loaded to check dedup");
    return (attributes & kReparseAttribute) && reparseTag == kTagDedup;
}

bool FileMetadata::hasReparseData() const
{
    need(level, BasicMetadata, "Basic metadata must be loaded to check reparse data");
    // Dedup is left out because such a file is copied by content. The answer can be true for a
    // RegularFile as well, since setBasic gives that type to files with other reparse tags.
    return (attributes & kReparseAttribute) && reparseTag != kTagDedup;
}

bool FileMetadata::typeOrMajorAttributeChanged(const FileMetadata& other) const
{
    if (type != other.type)
        return true;
    // Compression and encryption count in both directions, whether the target has the mark and the
    // source lacks it or the other way round.
    if (isCompressed() != other.isCompressed() || isEncrypted() != other.isEncrypted())
        return true;
    // One direction only: a sparse target for a source that is not sparse. The opposite case is
    // left to getContentChange, which reports it as SparsenessChange.
    if (!isSparse() && other.isSparse())
        return true;
    if (isDedup() && other.isDedup())
        return true;
    // The lists are filled by loadAll, so for records still at the basic level they are empty and
    // this says nothing. In a restore the target's extra attributes are its own to keep and are no
    // change.
    return eas.empty() && !other.eas.empty() && !keepsTargetEas();
}

bool FileMetadata::listedUnchanged(const FileMetadata& other) const
{
    const ListedStatus& mine = listed;
    const ListedStatus& theirs = other.listed;
    // Both records must be exactly at BasicMetadata: one that loadAll has already completed
    // answers false here and goes through compareMetadata instead. False means "not settled by the
    // listing", not "different".
    if (level != BasicMetadata || other.level != BasicMetadata || !mine.statusOnly || !theirs.statusOnly)
        return false;
    if (type != other.type || (type != FileType::RegularFile && type != FileType::Directory))
        return false;
    // A file of several names goes through the link map; a hole, a reparse point, compression or encryption
    // through the comparison that knows them. A folder's names (its entries' "..") say nothing of that kind.
    if (type == FileType::RegularFile && (mine.linkCount != 1 || theirs.linkCount != 1))
        return false;
    // The two words are joined, so a mark on either side is enough to leave the shortcut.
    if ((attributes | other.attributes) & (kSparseAttribute | kReparseAttribute | kCompressedAttribute |
                                           kEncryptedAttribute))
        return false;
    // Without an ACL the owner, the group and the mode bits are the whole security descriptor.
    return attributes == other.attributes && size == other.size &&
           fileTimeValue(writeTime) == fileTimeValue(other.writeTime) &&
           fileTimeValue(creationTime) == fileTimeValue(other.creationTime) && shortName == other.shortName &&
           mine.mode == theirs.mode && mine.ownerId == theirs.ownerId && mine.groupId == theirs.groupId;
}

ContentChange FileMetadata::getContentChange(const FileMetadata& other) const
{
    // The first difference found is the answer, size before time, so a file that was both resized
    // and rewritten reports SizeChange. Times are compared exactly, with no tolerance.
    if (size != other.size)
        return SizeChange;
    if (fileTimeValue(writeTime) != fileTimeValue(other.writeTime))
        return WriteTimeChange;
    if (isSparse() != other.isSparse())
        return SparsenessChange;
    return NoContentChange;
}

MetadataChange FileMetadata::compareMetadata(const FileMetadata& other) const
{
    // The two checks differ only in naming the side, so the message tells whether source or target
    // was not loaded.
    if (level < AllMetadata)
        FM_THROW(0, logic(std::string("All metadata must be loaded to compare metadata (lhs: ") +
                          metadataLevelName(level) + ")"));
    if (other.level < AllMetadata)
        FM_THROW(0, logic(std::string("All metadata must be loaded to compare metadata (rhs: ") +
                          metadataLevelName(other.level) + ")"));
    // Ordered from the lowest bit up, and the first hit is returned: if 0x1 and 0x20 both differ,
    // the answer is ReadOnlyAttributeChange.
    static const struct {
        uint32_t bit;
        MetadataChange kind;
    } kBits[] = {
        {0x1, ReadOnlyAttributeChange},      {0x2, HiddenAttributeChange},          {0x4, SystemAttributeChange},
        {0x10, DirectoryAttributeChange},    {0x20, ArchiveAttributeChange},        {0x40, DeviceAttributeChange},
        {0x80, NormalAttributeChange},       {0x100, TemporaryAttributeChange},     {0x200, SparseAttributeChange},
        {0x400, ReparseAttributeChange},     {0x800, CompressedAttributeChange},    {0x1000, OfflineAttributeChange},
        {0x2000, NotIndexedAttributeChange}, {0x4000, EncryptedAttributeChange},    {0x8000, IntegrityAttributeChange},
        {0x10000, VirtualAttributeChange},   {0x20000, NoScrubDataAttributeChange}, {0x40000, EaAttributeChange}};
    // A deduplicated file has the sparse and reparse bits where its plain copy has neither. 0x620
    // against 0x20 differs by 0x600, which this mask reduces to 0, so the pair counts as equal in
    // attributes.
    uint32_t ignored = (isDedup() || other.isDedup()) ? kSparseAttribute | kReparseAttribute : 0;
    uint32_t differing = attributes ^ other.attributes;
    if (differing & ~ignored) {
        for (const auto& entry : kBits)
            if (differing & entry.bit)
                return entry.kind;
        // Reached when the differing bits lie outside the table, 0x80000 for example.
        return AttributeChange;
    }
    // The access time is not compared at all, since merely reading a file may move it.
    if (fileTimeValue(creationTime) != fileTimeValue(other.creationTime))
        return CreateTimeChange;
    if (fileTimeValue(writeTime) != fileTimeValue(other.writeTime))
        return WriteTimeMetadataChange;
    if (shortName != other.shortName)
        return ShortNameChange;
    // The order of the two sides matters: in a restore the source's attributes are looked for in
    // the target and not the reverse, so the source must be the record this is called on.
    if (easDiffer(eas, other.eas))
        return ExtendedAttributesChange;
    // A descriptor of fewer than two bytes was never loaded, so there is nothing to compare and it
    // counts as no difference.
    if (securityDescriptor.bytes().size() >= 2 && other.securityDescriptor.bytes().size() >= 2 &&
        !securityDescriptor.equals(other.securityDescriptor))
        return SecurityChange;
    return NoMetadataChange;
}

void FileMetadata::saveShortName(File& target)
{
    // A file this handle has just made carries no short name here (none is made up for it): clearing one would
    // be a call that fails for every file copied.
    if (shortName.empty() && target.disposition() == File::kCreateNew && target.isOpen())
        return;
    uint32_t error = 0;
    setFileShortName(target.handle(), shortName, &error);
    // Only a name collision is worked on further. Success and any other failure both end here, and
    // neither is reported.
    if (error != platform::ERROR_ALREADY_EXISTS)
        return;
    // Another entry of the folder holds the name: it moves aside, the target takes the name, and the other entry
    // gets it back if the target still cannot have it.
    File holder(parentOf(target.path()) + L"\\" + shortName);
    // If the entry that holds the name cannot be opened for writing, the target goes without its
    // short name.
    if (!holder.open(File::kWrite, File::kOpenExisting, 0))
        return;
    bool moved = false;
    if (platformState().emptyShortNameAllowed) {
        // Cleared before each call, so a code left by the previous attempt is not read as the
        // result of this one.
        error = 0;
        setFileShortName(holder.handle(), L"", &error);
        moved = error == 0;
    } else {
        // Where a short name cannot be emptied, the holder gets a spare one: 00000000.tmp,
        // 00000001.tmp and so on up to 00000009.tmp, until one is free. Each has 12 characters
        // and, with its terminator, fits the 16 of the buffer.
        for (int i = 0; i < 10 && !moved; ++i) {
            wchar_t name[16];
            std::swprintf(name, 16, L"%08x.tmp", static_cast<unsigned>(i));
            error = 0;
            setFileShortName(holder.handle(), name, &error);
            moved = error == 0;
        }
    }
    // The holder still has its name, so a second attempt for the target would only collide again.
    if (!moved)
        return;
    error = 0;
    setFileShortName(target.handle(), shortName, &error);
    if (error == platform::ERROR_ALREADY_EXISTS) {
        error = 0;
        setFileShortName(holder.handle(), shortName, &error);
    }
}

std::vector<std::string> FileMetadata::save(File& target, SaveMode mode, OtherEas others)
{
    bool stream = namesStream(target.path());
    if (level < BasicMetadata)
        FM_THROW(0, logic("Basic Metadata must be loaded before the short name can be set"));
    // The two partial modes come before the AllMetadata check because they need nothing beyond the
    // basic level.
    if (mode == SaveMode::SaveShortName) {
        saveShortName(target);
        return {};
    }
    if (mode == SaveMode::SaveAttributes) {
        // Sets the attribute word whole, without the kNotSavedAttributes mask of a full save, and
        // passes zeros for the times.
        setBasicInformation(target.handle(), attributes, 0, 0, 0);
        return {};
    }
    if (level < AllMetadata)
        FM_THROW(0, logic("Metadata must be loaded before it can be saved"));
    // A file this handle has just made keeps no short name or attribute bits yet (a short name given to it was not
    // empty): clearing them would be calls that fail for every file copied.
    const bool fresh = target.disposition() == File::kCreateNew && target.isOpen();
    // The security and then the times and attributes are set from one status of the target, not one read each.
    platform::HandleStatusScope statusOnce(target.handle());
    std::vector<std::string> notKept;
    if (!stream) {
        // What the target carries now, not what an analysis saw, and before the owner is applied: changing the
        // owner clears a file capability, which is put back with the others.
        std::vector<EaEntry> written = eas;
        // A new target has no attributes of its own, so it is not asked for any.
        if (others != OtherEas::None) {
            for (EaEntry& held : queryEas(target.handle())) {
                // Where source and target both have a name, the source's entry is already in the
                // list and wins. With source {A} and target {A, B}, Removed yields A and an
                // emptied B, while Kept yields A and B with its present value.
                if (isPurgeMark(held) ||
                    std::any_of(eas.begin(), eas.end(), [&](const EaEntry& kept) { return kept.name == held.name; }))
                    continue;
                // An empty value removes the attribute; one that has an empty value already is no capability, which
                // the owner would clear, and stays as it is.
                if (others == OtherEas::Removed)
                    held.value.clear();
                else if (held.value.empty())
                    continue;
                written.push_back(std::move(held));
            }
        }
        // Without a loaded descriptor the target keeps the security it has.
        if (securityDescriptor.bytes().size() >= 2)
            securityDescriptor.apply(target.handle());
        if (!written.empty()) {
            // Only a target that takes extended attributes is given them (its answer is needed for nothing else).
            queryEaSize(target.handle());
            setEasThatFit(target.handle(), written);
            // An attribute of an empty value is one no extended attribute can carry (an empty value removes it).
            const std::vector<EaEntry> held = queryEas(target.handle());
            for (const EaEntry& ea : eas)
                if (ea.value.empty() || !holds(held, ea))
                    notKept.push_back(ea.name);
            // The source's entries fill the first eas.size() places, so the loop starts at those
            // taken from the target. An emptied one was meant to disappear and is not reported.
            for (size_t i = eas.size(); i < written.size(); ++i)
                if (!written[i].value.empty() && !holds(held, written[i]))
                    notKept.push_back(written[i].name);
            if (!notKept.empty()) {
                std::string names;
                for (const std::string& name : notKept)
                    names += (names.empty() ? "" : " ") + name;
                LOG_WARN("FileMetadata::save: failed to save EAs: %s\n", names);
            }
        }
        uint32_t error = 0;
        // For a target that already existed an empty name is set too, which clears a short name
        // the source does not have.
        if (!shortName.empty() || !fresh)
            setFileShortName(target.handle(), shortName, &error);
        // A collision is only logged here. Moving the other entry out of the way is left to the
        // SaveShortName mode.
        if (error == platform::ERROR_ALREADY_EXISTS)
            LOG_DEBUG("Failed to set shortname %W on %W\n", shortName, target.path());
        if (type == FileType::Directory) {
            if (attributes & kCompressedAttribute)
                setCompression(target.handle(), platform::COMPRESSION_FORMAT_DEFAULT);
            if (attributes & kEncryptedAttribute) {
                // EncryptFile works on a path and needs the file to itself, so our handle is
                // closed around the call. It has to be opened again because the basic information
                // below is set through it.
                target.close();
                if (!platform::encryptFileW(target.path()))
                    FM_THROW(2, failedFor(lastError(), "EncryptFile", target.path()));
                if (!target.reopen())
                    FM_THROW(2, failedFor(lastError(), "save/reopen", target.path()));
            }
        }
    }
    // Comes last, since the steps above can move the times again, and for a stream it is the only
    // step. The mask strips what is not taken from the source: 0x821, compressed, archive and
    // read-only, is written as 0x21.
    setBasicInformation(target.handle(), attributes & ~kNotSavedAttributes, fileTimeValue(creationTime),
                        fileTimeValue(accessTime), fileTimeValue(writeTime), fresh);
    return notKept;
}

std::string FileMetadata::toString() const
{
    if (level == NoMetadata)
        return "<No Metadata Loaded>";
    // A record that knows only its type gives an empty string.
    if (level < BasicMetadata)
        return "";
    std::string text = fileTypeName(type);
    text += "; size: " + std::to_string(size);
    text += "; mtime: " + formatFileTime(writeTime);
    text += "; ctime: " + formatFileTime(creationTime);
    text += "; atime: " + formatFileTime(accessTime);
    char word[16];
    // "0x" and eight digits take 11 bytes with the terminator, within the 16 of the buffer.
    std::snprintf(word, sizeof word, "0x%08x", attributes);
    text += "; attributes: ";
    text += word;
    // Letter case tells bits apart: 'D' is a directory and 'd' a device, 'S' system and 's'
    // sparse. 0x21 prints as "(RA)". A bit without an entry shows only in the hexadecimal word.
    static const struct {
        uint32_t bit;
        char letter;
    } kLetters[] = {{0x1, 'R'},    {0x2, 'H'},    {0x4, 'S'},    {0x10, 'D'},   {0x20, 'A'},
                    {0x40, 'd'},   {0x100, 'T'},  {0x200, 's'},  {0x400, 'r'},  {0x800, 'C'},
                    {0x1000, 'O'}, {0x2000, 'X'}, {0x4000, 'E'}, {0x10000, 'V'}};
    std::string letters;
    for (const auto& entry : kLetters)
        if (attributes & entry.bit)
            letters += entry.letter;
    if (!letters.empty())
        text += " (" + letters + ")";
    if (attributes & kReparseAttribute) {
        // Declared outside the call because reparseText may return a pointer into it, which is
        // read when the text is appended.
        std::string other;
        text += reparseText(reparseTag, other);
    }
    if (!shortName.empty())
        text += "; " + toAnsiString(shortName);
    if (!eas.empty()) {
        text += "; EA: " + std::to_string(eas.size()) + " [";
        for (size_t i = 0; i < eas.size(); ++i)
            text += (i ? " " : "") + eas[i].name;
        text += "]";
    }
    if (level >= AllMetadata) {
        // A folder's link count reflects its subfolders, not further names, so it is not shown as
        // hard links.
        if (type != FileType::Directory && linkCount > 1)
            text += "; hardlinks: " + std::to_string(linkCount);
        text += "; SD: " + securityDescriptor.toString();
    }
    return text;
}
