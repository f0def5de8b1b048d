#pragma once
// The copy engine's record of one file's metadata: size, link count, type, file index, times, attributes, reparse
// tag, security descriptor, extended attributes, short name and named streams. Loaded in stages (a listing gives
// the basic level, the open handle the rest), compared between source and target to decide what a copy must do,
// applied to the target and printed for the logs. Throws carry the source "src\FileMetadata".
#include <cstdint>
#include <string>
#include <vector>

#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/file_time.h"
#include "hostagents/velmor/src/directory_scan_entry.h"
#include "hostagents/velmor/src/op_timer.h"
#include "hostagents/velmor/win/security_descriptor.h"
#include "hostagents/velmor/win/win32.h"

class File;

enum MetadataLevel : int32_t {
    NoMetadata = 0,
    FileTypeMetadata = 1,
    BasicMetadata = 2,
    AllMetadata = 3,
};
// "NoMetadata" ... "AllMetadata", "UnknownMetadata" for any other level.
const char* metadataLevelName(int32_t level);

enum class FileType : uint32_t {
    Unknown = 0,
    Unsupported = 1,
    RegularFile = 2,
    Directory = 3,
    Symlink = 4,
    DirSymlink = 5,
    ReparsePoint = 6,
    Fifo = 7,
    Fork = 8,
    BlockDevice = 9,
};
const char* fileTypeName(FileType type);

enum ContentChange : int32_t {
    NoContentChange = 0,
    SizeChange = 1,
    WriteTimeChange = 2,
    SparsenessChange = 3,
};
const char* contentChangeName(int32_t change);

enum MetadataChange : int32_t {
    NoMetadataChange = 0,
    OwnerChange = 1,
    GroupChange = 2,
    WriteTimeMetadataChange = 3,
    AttributeChange = 4,
    ReadOnlyAttributeChange = 5,
    HiddenAttributeChange = 6,
    SystemAttributeChange = 7,
    DirectoryAttributeChange = 8,
    ArchiveAttributeChange = 9,
    DeviceAttributeChange = 10,
    NormalAttributeChange = 11,
    TemporaryAttributeChange = 12,
    SparseAttributeChange = 13,
    ReparseAttributeChange = 14,
    CompressedAttributeChange = 15,
    OfflineAttributeChange = 16,
    NotIndexedAttributeChange = 17,
    EncryptedAttributeChange = 18,
    IntegrityAttributeChange = 19,
    VirtualAttributeChange = 20,
    NoScrubDataAttributeChange = 21,
    EaAttributeChange = 22,
    CreateTimeChange = 23,
    ShortNameChange = 24,
    ExtendedAttributesChange = 25,
    SecurityChange = 26,
    ModeChange = 27,
};
const char* metadataChangeName(int32_t change);

enum class LoadMode : int32_t {
    MustExist = 0,    // every failure to list the file throws
    MayBeMissing = 1, // a missing file or parent answers false, anything else throws
    MayFail = 2,      // every failure answers false
};

enum class SaveMode : int32_t {
    SaveAll = 0,
    SaveShortName = 1,
    SaveAttributes = 2,
};

// What a full save does with the extended attributes the target carries beyond the record's.
enum class OtherEas : int32_t {
    None = 0,    // the target is new: it carries none
    Removed = 1, // removed: the target ends with the record's alone
    Kept = 2,    // kept, put back where applying the owner cleared them (a file capability, say)
};

class FileMetadata {
public:
    FileMetadata();

    void setFromFindData(const FindData& entry);
    void setFromScanEntry(const DirectoryScanEntry& entry);
    bool loadBasic(const std::wstring& path, LoadMode mode, OpTimer& timer);
    bool loadBasicIfNeeded(const std::wstring& path, OpTimer& timer);
    // opened: the status the file's open read (File::open), which the load starts from.
    bool loadAll(File& file, LoadMode mode, OpTimer& timer, const platform::DescriptorStatx* opened = nullptr);
    // loadAll for a path that no listing names (a volume's or a share's root): the basic level comes from the open
    // handle too. False, with the last error set, when the handle cannot be asked.
    bool loadAllFromHandle(File& file, OpTimer& timer);
    // Loads everything again from the handle (loadAll, MustExist), unless one status call shows that nothing the
    // record holds changed since loadAll filled it: then only the access time is taken afresh.
    bool reload(File& file, OpTimer& timer);
    bool loadForBlockDevice(File& file, OpTimer& timer);

    bool canOpen() const;
    uint32_t getOpenFlags() const;
    // The flags the content items open source and target with: getOpenFlags, and unbuffered I/O for a block-device
    // copy (unless buffered-block-copy) or a regular file of at least the direct-io-threshold.
    uint32_t getCopyOpenFlags() const;
    bool isSparse() const;
    bool isCompressed() const;
    bool isEncrypted() const;
    bool isDedup() const;
    bool hasReparseData() const;

    // This record is the source, the argument the target. A restore keeps what the target carries beyond the
    // source's extended attributes (a copy made without them must not take them from the live file), so there they
    // are no difference; elsewhere the target ends with the source's alone.
    bool typeOrMajorAttributeChanged(const FileMetadata& other) const;
    // Whether the listings alone show source and target as one plain regular file each (one name, no ACL, stream,
    // extended attribute or mark), or as one plain folder each, equal in everything the full comparison looks at: a
    // copy then has nothing to do, and opening either would only confirm it.
    bool listedUnchanged(const FileMetadata& other) const;
    ContentChange getContentChange(const FileMetadata& other) const;
    MetadataChange compareMetadata(const FileMetadata& other) const;

    // A target that existed before this copy may carry extended attributes this record lacks: `others` says what
    // becomes of them. The extended attributes are set after the security descriptor, whose owner clears a file
    // capability. The names of the record's attributes (and of the kept ones) that the target could not keep, for
    // the caller to report; empty for the other modes.
    std::vector<std::string> save(File& target, SaveMode mode, OtherEas others = OtherEas::None);
    std::string toString() const;

    uint64_t size = 0;
    uint32_t linkCount = 0;
    FileType type = FileType::Unknown;
    int32_t level = NoMetadata;
    int64_t fileIndex = -1;
    // The file system the file lies on (its volume serial number); with fileIndex, what names the file.
    uint32_t volumeSerial = 0;
    FILETIME writeTime{};
    FILETIME accessTime{};
    FILETIME creationTime{};
    uint32_t attributes = 0;
    uint32_t reparseTag = 0;
    SecurityDescriptor securityDescriptor;
    std::vector<EaEntry> eas;
    std::wstring shortName; // at most 12 characters
    std::vector<std::wstring> streamNames;
    // The status loadAll read the record from (a change time of 0: none, the record is loaded again in full).
    platform::FileChangeStamp loadedStamp;

    // What a listing said of the entry beyond the fields above (zero and false when it came from no listing).
    struct ListedStatus {
        uint32_t mode = 0;
        uint32_t ownerId = 0;
        uint32_t groupId = 0;
        uint32_t linkCount = 0;
        bool statusOnly = false;
    };
    ListedStatus listed;

private:
    void setBasic(uint64_t fileSize, uint64_t creation, uint64_t lastAccess, uint64_t lastWrite, uint32_t attributeWord,
                  uint32_t tag, const std::wstring& name);
    void saveShortName(File& target);
};

// What a source of a kind no copy can carry (type Unsupported or BlockDevice) is: "socket", "character device",
// "block device" or "special file".
const char* uncopyableKindName(const FileMetadata& metadata);
