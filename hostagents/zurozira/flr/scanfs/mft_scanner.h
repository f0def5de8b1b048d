#pragma once
// Lists an NTFS volume by reading its master file table straight from the volume device, in large windows, and
// rebuilding each name's path from the parent references of the file names; hands the callback one entry per name,
// as the directory walk does. Volumes of other file systems get the directory walk of the base class.
//
// The reading layer (volume device, geometry, data runs, file records with their update sequence, attributes with
// attribute lists, attribute values) is public so that its checks can be exercised on records made in memory.
// Everything it reads is outside input: every offset, length and count is checked against the record or value
// holding it, and a damaged volume fails its scan with a logged reason rather than being read past its buffers.
#include "hostagents/platform/handle.h"
#include "hostagents/zurozira/flr/name_pool.h"
#include "hostagents/zurozira/flr/scanfs/file_data_map.h"
#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class MftScanner : public FilesystemScanner {
public:
    // A reusable buffer for a record or an attribute value, grown as needed.
    struct RecordHolder {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t capacity = 0;
        uint8_t* reserve(uint64_t size);
    };
    // The attribute types a visit passes to its visitor.
    class TypeSet {
    public:
        TypeSet(std::initializer_list<uint32_t> types) : types_(types) {}
        bool contains(uint32_t type) const;

    private:
        std::vector<uint32_t> types_;
    };
    // Gets an attribute record whose header, name, value range and mapping pairs lie inside it and inside its
    // record; false ends the visit.
    using AttributeVisitor = std::function<bool(const uint8_t* attribute)>;
    static constexpr uint16_t kAllInstances = 0xFFFF;

    // The largest attribute value read for the scan (an attribute list, reparse data): far above what NTFS
    // writes, far below what a damaged size field could ask for.
    static constexpr uint64_t kMaxAttributeValue = 16ull << 20;
    // The window in which the table is read.
    static constexpr uint32_t kScanBufferSize = 52428800;
    // A path from the root holds at most this many folders (a 32,767-character path of one-letter names): a parent
    // chain that runs longer loops.
    static constexpr size_t kMaxPathDepth = 16384;
    // Entries of a volume left out of the index (their names cannot be carried) that the log and the report name
    // one by one; past this many (a damaged volume) they are counted only.
    static constexpr uint64_t kMaxNamedLeftOut = 1000;

    MftScanner();
    ~MftScanner() override;
    MftScanner(const MftScanner&) = delete;
    MftScanner& operator=(const MftScanner&) = delete;

    // 0 when the volume was listed completely; 1 on any failure (logged), entries delivered so far staying
    // delivered. An NTFS volume that cannot be read directly fails: there is no fall-back to the walk. An entry
    // whose path cannot be carried (a name holding NUL or "/", or one that is empty, "." or "..": a damaged volume)
    // is no failure: it is left out, named in the log and in a "WARNING: " line of the report, and counted in a
    // last such line.
    int scan(const std::wstring& volume, const std::wstring& snapshotDevice, EntryCallback entryCallback,
             ReportCallback reportCallback) override;
    // Forgets the previous volume: geometry, handle, run map, window, names and folder cache.
    void reset();

    // ---- Reading NTFS ----
    bool openVolume(const std::wstring& path);
    bool loadMftMapping();
    bool queryVolumeData();
    // Takes the geometry after checking it: clusters a power of two, file records a multiple of 512 from 512 to
    // 64 KiB, the table's start inside the volume. volumeSize 0 leaves the start unchecked.
    bool setGeometry(uint32_t bytesPerCluster, uint32_t bytesPerFileRecord, uint64_t mftStartOffset,
                     uint64_t volumeSize);
    bool loadMftDataRuns();
    // Adds the runs of a non-resident attribute (already checked by visitAttributes) to map; false, logged, for
    // pairs that run past the attribute, a field wider than 8 bytes, a negative or overflowing length or position,
    // or a run without a position (no stream read here has holes).
    bool decodeMappingPairs(const uint8_t* attribute, FileDataMap& map);
    bool seekTo(uint64_t offset);
    bool readbytes(const FileDataMap& map, uint8_t* buffer, uint32_t length, uint64_t offset, uint32_t& bytesRead);
    bool readMftBytes(uint8_t* buffer, uint32_t length, uint64_t offset, uint32_t& bytesRead);
    // The record, from the current window when it lies there (fixed in place), else read into holder; null on
    // failure.
    uint8_t* loadFileRecord(uint64_t reference, RecordHolder& holder);
    bool applyUpdateSequence(uint8_t* record);
    bool visitAttributes(uint64_t reference, const uint8_t* record, const TypeSet& types,
                         const AttributeVisitor& visitor, uint16_t instance = kAllInstances);
    // The value of an attribute handed out by visitAttributes; null on failure.
    const uint8_t* readAttributeValue(const uint8_t* attribute, RecordHolder& holder, uint64_t& length);

    // The geometry in force.
    uint32_t bytesPerFileRecord() const { return bytesPerFileRecord_; }
    uint32_t bytesPerCluster() const { return bytesPerCluster_; }
    uint64_t mftStartOffset() const { return mftStartOffset_; }
    uint64_t mftSize() const { return mftSize_; }
    const FileDataMap& mftMap() const { return mftMap_; }

    // Holds bytes as the window read at MFT offset `offset`, as the scan does (for records made in memory).
    void holdWindow(const uint8_t* bytes, uint32_t size, uint64_t offset);

private:
    struct DirectoryEntry {
        uint64_t parent = 0;
        uint32_t nameLength = 0;
        const char16_t* name = nullptr; // in the name pool; null until the folder was read
    };
    struct RecordVisit;

    bool visitAttributesAt(uint64_t reference, const uint8_t* record, const TypeSet& types,
                           const AttributeVisitor& visitor, uint16_t instance, int depth);
    bool visitAttributeList(uint64_t reference, const uint8_t* record, const uint8_t* list, uint64_t length,
                            const TypeSet& types, const AttributeVisitor& visitor);
    bool checkAttribute(const uint8_t* attribute, uint32_t room) const;
    bool readFully(uint64_t volumeOffset, uint8_t* buffer, uint32_t count);

    bool visitScanAttribute(const uint8_t* attribute, RecordVisit& visit);
    bool resolveParentChain(uint64_t parent, std::vector<const DirectoryEntry*>& chain);
    bool visitParentName(const uint8_t* attribute, DirectoryEntry& entry);
    const char16_t* copyName(const uint8_t* utf16le, uint32_t length);

    uint64_t mftStartOffset_ = 0;
    uint32_t bytesPerFileRecord_ = 0;
    uint32_t bytesPerCluster_ = 0;
    uint64_t mftSize_ = 0;
    uint64_t volumeSize_ = 0; // 0 when not known
    std::wstring volume_;
    platform::HANDLE volumeHandle_ = nullptr;
    FileDataMap mftMap_;
    uint64_t bufferOffset_ = 0;
    uint32_t scanBufferSize_ = 0;
    std::unique_ptr<uint8_t[]> scanBuffer_;
    uint32_t bytesInWindow_ = 0;
    NamePool names_;
    // Keyed by the whole reference, sequence number included; its values keep their address as it grows.
    std::unordered_map<uint64_t, DirectoryEntry> directoryCache_;
    // Reused from record to record: values of the scanned records, parent records and their values.
    RecordHolder valueHolder_;
    RecordHolder parentHolder_;
    RecordHolder parentValueHolder_;
};

// The volume GUID path (\\?\Volume{...}\, with its trailing backslash) of the volume that holds path; false, logged,
// when there is none.
bool findVolumeGuidPath(const std::wstring& path, std::wstring& guidPath);
