#pragma once
// The entries of the ZIP archive that sendfilelist writes front to back without seeking: each entry's CRC and sizes
// travel in a data descriptor after its data, the central directory and the end record follow the last entry.
// Records stay in their classic 32-bit form until a size, an offset or the entry count cannot fit it; then the ZIP64
// fields take over (an entry whose data could reach 4 GiB announces that in its local header already, as its sizes
// are only known once it is written).
//
// An entry's central header says what its local header says (flags, version needed, method, time, name): readers
// that check the two against each other (7-Zip) reject an entry whose headers disagree.
#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace flr_zip {

// An entry of at least this size on disk gets ZIP64 sizes: deflate can grow data by some 0.03 %, so a file a little
// below 4 GiB may still give more than 0xFFFFFFFF compressed bytes.
inline constexpr uint64_t kZip64RawSize = 0xFF000000ull;
inline constexpr uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxCount16 = 0xFFFFu;
inline constexpr size_t kMaxNameLength = 0xFFFFu;

struct DosDateTime {
    uint16_t time = 0;
    uint16_t date = 0;
};
// The first and the last moment the DOS form can hold: its year is 7 bits counted from 1980.
inline constexpr DosDateTime kFirstDosTime{0, 1 << 5 | 1};                                   // 1980-01-01 00:00:00
inline constexpr DosDateTime kLastDosTime{23 << 11 | 59 << 5 | 29, 127 << 9 | 12 << 5 | 31}; // 2107-12-31 23:59:58
// Rounded up to an even second, in local time, and held to the form's range: an earlier time (or one that cannot be
// converted) gives the first moment, a later one the last, where its year would otherwise wrap around.
DosDateTime toDosDateTime(time_t when);

// The end of the archive: the end record, led by the ZIP64 end record and its locator when the count or the central
// directory's size or offset do not fit their fields.
std::string endOfCentralDirectory(uint64_t count, uint64_t directorySize, uint64_t directoryOffset);

} // namespace flr_zip

class ZipfileEntryAbstract {
public:
    ZipfileEntryAbstract(std::string name, std::wstring path) : name_(std::move(name)), path_(std::move(path)) {}
    virtual ~ZipfileEntryAbstract() = default;

    virtual bool isFolder() const = 0;
    uint64_t getLocalHeaderOffset() const { return localHeaderOffset_; }
    void setLocalHeaderOffset(uint64_t offset) { localHeaderOffset_ = offset; }
    // The name in the archive, "\" as separator (a folder's ends with "\").
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    // The path on this host.
    const std::wstring& getPath() const { return path_; }
    uint32_t getCrc32() const { return crc32_; }
    void setCrc32(uint32_t crc) { crc32_ = crc; }
    uint64_t getCompressedSize() const { return compressedSize_; }
    void setCompressedSize(uint64_t size) { compressedSize_ = size; }
    uint64_t getUncompressedSize() const { return uncompressedSize_; }
    void setUncompressedSize(uint64_t size) { uncompressedSize_ = size; }
    // The file's size on disk when the entry was made; 0 for a folder.
    virtual uint64_t getRawSize() const = 0;

    // Whether the local header carries ZIP64 sizes (and the descriptor 8-byte ones).
    bool isZip64() const { return getRawSize() >= flr_zip::kZip64RawSize; }
    // Whether reading the entry needs ZIP64 at all: its sizes, or the offset of its local header in the central
    // one. Both headers then say so in their version needed.
    bool needsZip64() const { return isZip64() || localHeaderOffset_ >= flr_zip::kMax32; }
    // Deflate (8) for a file with data, stored (0) otherwise.
    uint16_t method() const { return getRawSize() != 0 ? 8 : 0; }

    // The whole records with the name ("\" written as "/"); both headers carry the path's last write time as it
    // was read for the first of them, so that a file written meanwhile does not make them disagree.
    std::string getLocalFileHeader() const;
    std::string getDataDescriptor() const;
    std::string getCentralDirectoryHeader() const;

private:
    uint16_t versionNeeded() const;
    std::string archiveName() const;
    flr_zip::DosDateTime lastWriteTime() const;

    uint64_t localHeaderOffset_ = 0;
    uint32_t crc32_ = 0;
    uint64_t compressedSize_ = 0;
    uint64_t uncompressedSize_ = 0;
    std::string name_;
    std::wstring path_;
    mutable bool timeRead_ = false;
    mutable flr_zip::DosDateTime time_;
};

class ZipfileEntryFile : public ZipfileEntryAbstract {
public:
    ZipfileEntryFile(std::string name, std::wstring path, uint64_t rawSize)
        : ZipfileEntryAbstract(std::move(name), std::move(path)), rawSize_(rawSize)
    {}
    bool isFolder() const override { return false; }
    uint64_t getRawSize() const override { return rawSize_; }

private:
    uint64_t rawSize_;
};

class ZipfileEntryFolder : public ZipfileEntryAbstract {
public:
    using ZipfileEntryAbstract::ZipfileEntryAbstract;
    bool isFolder() const override { return true; }
    uint64_t getRawSize() const override { return 0; }
};

class ZipfileEntryFactory {
public:
    static ZipfileEntryFactory* instance();
    // A folder entry when the path (links followed) is a folder, a file entry with the path's size otherwise.
    std::shared_ptr<ZipfileEntryAbstract> createEntry(const std::string& name, const std::wstring& path) const;

private:
    friend class ACE_Singleton<ZipfileEntryFactory, ACE_Thread_Mutex>;
    ZipfileEntryFactory() = default;
};
