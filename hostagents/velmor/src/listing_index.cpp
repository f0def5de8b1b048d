/*
 * Keeps the folder listings of a target from one job to the next in a binary file: a header naming
 * the target root, then one block per folder. Loading checks the previous index whole but
 * remembers just where the blocks lie; kept decodes a block on request. record encodes a folder
 * afresh and compares it with the old block, and the first difference makes startNext begin a new
 * file, into which the folders found unchanged so far are copied. save commits that file or leaves
 * the old one in place. load must come before record and save, as it sets the file's path, and
 * lock_ guards the state of the new file.
 */
#include "hostagents/velmor/src/listing_index.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// These bytes are the format's only version mark, so a change to the entry layout needs a
// different value here. The array has no terminating zero; its length comes from sizeof.
constexpr char kMagic[8] = {'Z', 'U', 'R', 'L', 'I', 'X', '0', '1'};
// Names of the backed-up files: readable by the agent alone.
constexpr uint32_t kIndexFileMode = 0600;

// Writes the lowest byte first whatever the host's byte order: 0x1234 in two bytes becomes 34 12.
// Higher bytes that do not fit are dropped, so the caller picks a wide enough field.
void putLe(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The length counts UTF-8 bytes, not characters, and must fit in lengthBytes: at most 65535 for a
// two-byte length.
void putText(std::string& out, const std::wstring& text, int lengthBytes)
{
    const std::string utf8 = platform::toUtf8(text);
    putLe(out, utf8.size(), lengthBytes);
    out += utf8;
}

// Reads little-endian fields of an index, every read checked against its end.
class Reader {
public:
    // Keeps a reference, so the string must outlive the reader, and at must not lie past its end,
    // or the unsigned subtractions below would wrap.
    Reader(const std::string& bytes, size_t at) : bytes_(bytes), at_(at) {}

    // A failed read moves nothing and leaves value alone. The bytes are joined from the highest
    // down: 34 12 gives 0x12, then 0x1234.
    bool take(uint64_t& value, int bytes)
    {
        if (bytes_.size() - at_ < static_cast<size_t>(bytes))
            return false;
        value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | static_cast<uint8_t>(bytes_[at_ + i]);
        at_ += bytes;
        return true;
    }
    template <typename T> bool field(T& value, int bytes)
    {
        uint64_t v = 0;
        if (!take(v, bytes))
            return false;
        value = static_cast<T>(v);
        return true;
    }
    // The length is checked against what is left before anything is copied. When that check fails
    // the position is already past the length field, so the reader cannot be used further.
    bool text(std::wstring& value, int lengthBytes)
    {
        uint64_t size = 0;
        if (!take(size, lengthBytes) || bytes_.size() - at_ < size)
            return false;
        value = platform::fromUtf8(bytes_.substr(at_, size));
        at_ += size;
        return true;
    }
    bool skipText(int lengthBytes)
    {
        uint64_t size = 0;
        if (!take(size, lengthBytes) || bytes_.size() - at_ < size)
            return false;
        at_ += size;
        return true;
    }
    size_t at() const { return at_; }
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    const std::string& bytes_;
    size_t at_;
};

// takeEntry, skipEntry and kFixedFieldBytes depend on this exact order and these widths and must
// change with it. The statusOnly byte has to stay last before the short name, where skipEntry
// looks for it.
void putEntry(std::string& out, const platform::FindData& entry)
{
    putText(out, entry.name, 2);
    const platform::FileChangeStamp& s = entry.stamp;
    putLe(out, s.changeTime, 8);
    putLe(out, s.lastWriteTime, 8);
    putLe(out, s.size, 8);
    putLe(out, s.blocks, 8);
    putLe(out, s.mode, 4);
    putLe(out, s.ownerId, 4);
    putLe(out, s.groupId, 4);
    putLe(out, s.links, 4);
    putLe(out, s.fileIndex, 8);
    putLe(out, entry.attributes, 4);
    putLe(out, entry.reparseTag, 4);
    putLe(out, entry.creationTime, 8);
    putLe(out, entry.statusOnly ? 1 : 0, 1);
    putText(out, entry.alternateName, 2);
}

// The fields that only xattrs tell, and the stamp they were read with.
bool takeEntry(Reader& in, platform::FindData& entry)
{
    platform::FileChangeStamp& s = entry.stamp;
    uint8_t statusOnly = 0;
    // The chain stops at the first field that fails, leaving the entry partly filled; the caller
    // must discard it on false.
    bool ok = in.text(entry.name, 2) && in.field(s.changeTime, 8) && in.field(s.lastWriteTime, 8) &&
              in.field(s.size, 8) && in.field(s.blocks, 8) && in.field(s.mode, 4) && in.field(s.ownerId, 4) &&
              in.field(s.groupId, 4) && in.field(s.links, 4) && in.field(s.fileIndex, 8) &&
              in.field(entry.attributes, 4) && in.field(entry.reparseTag, 4) && in.field(entry.creationTime, 8) &&
              in.field(statusOnly, 1) && in.text(entry.alternateName, 2);
    entry.statusOnly = statusOnly != 0;
    return ok && statusOnly <= 1;
}

// Width of an entry's fixed fields, between its name and its short name.
constexpr size_t kFixedFieldBytes = 8 + 8 + 8 + 8 + 4 + 4 + 4 + 4 + 8 + 4 + 4 + 8 + 1;

// The previous index read front to back through a window of its bytes, as load checks it whole.
class Sequential {
public:
    using ReadAt = std::function<bool(uint64_t offset, size_t size, std::string& out)>;
    Sequential(ReadAt readAt, uint64_t size, uint64_t at) : readAt_(std::move(readAt)), size_(size), at_(at) {}

    // The next size bytes, in one piece; null where the index ends before them or cannot be read.
    const char* take(size_t size)
    {
        // The first test keeps the subtraction from wrapping, and the second avoids a sum that
        // could overflow.
        if (at_ > size_ || size > size_ - at_)
            return nullptr;
        // Small reads are served from memory: the first one on a 3 MiB index fetches 1 MiB. A
        // piece that crosses the window's end causes a new read from its own start, and one larger
        // than the window gets a window of its size, so the result is contiguous.
        if (at_ < windowAt_ || at_ + size > windowAt_ + window_.size()) {
            const uint64_t want = std::max<uint64_t>(size, std::min<uint64_t>(kWindowBytes, size_ - at_));
            if (!readAt_(at_, static_cast<size_t>(want), window_))
                return nullptr;
            windowAt_ = at_;
        }
        // The pointer is good only until the next take, which may refill the window.
        const char* bytes = window_.data() + (at_ - windowAt_);
        at_ += size;
        return bytes;
    }
    bool field(uint64_t& value, int bytes)
    {
        const char* p = take(static_cast<size_t>(bytes));
        if (p == nullptr)
            return false;
        value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | static_cast<uint8_t>(p[i]);
        return true;
    }
    bool text(std::string& value, int lengthBytes)
    {
        uint64_t size = 0;
        // A length beyond the whole index is refused before it is narrowed to size_t.
        const char* p = field(size, lengthBytes) && size <= size_ ? take(static_cast<size_t>(size)) : nullptr;
        if (p == nullptr)
            return false;
        value.assign(p, static_cast<size_t>(size));
        return true;
    }
    // Steps over one entry, checking it as takeEntry would read it.
    bool skipEntry()
    {
        uint64_t size = 0;
        if (!field(size, 2) || take(static_cast<size_t>(size)) == nullptr)
            return false;
        // The fixed part is 73 bytes, with statusOnly at index 72. That byte must be tested before
        // the short name's length is read, since that read can replace the window fixed points
        // into.
        const char* fixed = take(kFixedFieldBytes);
        return fixed != nullptr && static_cast<uint8_t>(fixed[kFixedFieldBytes - 1]) <= 1 && field(size, 2) &&
               take(static_cast<size_t>(size)) != nullptr;
    }
    uint64_t at() const { return at_; }
    bool atEnd() const { return at_ == size_; }

private:
    static constexpr uint64_t kWindowBytes = 1u << 20;
    ReadAt readAt_;
    uint64_t size_;
    uint64_t at_;
    std::string window_;
    uint64_t windowAt_ = 0;
};

class KeptFolder : public platform::KeptListing {
public:
    // Tells only that the name was recorded; it can be true where keptAs is false because the file
    // has changed since.
    bool holds(const std::wstring& name) const override { return entries_.count(name) != 0; }
    bool keptAs(const std::wstring& name, const platform::FileChangeStamp& stamp,
                platform::FindData& data) const override
    {
        // Hands out the recorded data only if the stamp shows the same change state; otherwise
        // data is left untouched.
        auto found = entries_.find(name);
        if (found == entries_.end() || !found->second.stamp.sameChange(stamp))
            return false;
        data = found->second;
        return true;
    }
    std::unordered_map<std::wstring, platform::FindData> entries_;
};

} // namespace

// The previous job's index: its file, open for the whole job, or bytes given whole.
class ListingIndex::Previous {
public:
    // Members are initialized in the order of their declaration, so bytes_ already holds the moved
    // text when size_ is taken from it.
    explicit Previous(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}
    // Takes over the handle, which the destructor closes; a copy would close it twice, hence no
    // copying.
    Previous(platform::HANDLE file, uint64_t size) : file_(file), size_(size) {}
    ~Previous()
    {
        if (file_ != platform::INVALID_HANDLE_VALUE)
            platform::closeHandle(file_);
    }
    Previous(const Previous&) = delete;
    Previous& operator=(const Previous&) = delete;

    uint64_t size() const { return size_; }

    // Exactly size bytes from offset on; false where the bytes end before or cannot be read.
    bool readAt(uint64_t offset, size_t size, std::string& out) const
    {
        if (offset > size_ || size > size_ - offset)
            return false;
        if (file_ == platform::INVALID_HANDLE_VALUE) {
            out.assign(bytes_, static_cast<size_t>(offset), size);
            return true;
        }
        out.resize(size);
        size_t done = 0;
        // A read may deliver less than asked, and its count is 32 bits wide, so larger blocks are
        // fetched in pieces of at most 1 GiB. Zero bytes means the file has become shorter than
        // size_, and without that test the loop would never end.
        while (done < size) {
            const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size - done, 1u << 30));
            uint32_t got = 0;
            if (!platform::readFileAt(file_, &out[done], piece, offset + done, &got) || got == 0)
                return false;
            done += got;
        }
        return true;
    }

private:
    std::string bytes_;
    platform::HANDLE file_ = platform::INVALID_HANDLE_VALUE;
    uint64_t size_;
};

ListingIndex::ListingIndex() = default;

// Defined here because destroying the unique_ptr needs the complete type Previous.
ListingIndex::~ListingIndex() = default;

// With the root inside the header, an index made for another target fails the comparison in
// readFrom.
std::string ListingIndex::encodeHeader(const std::wstring& targetRoot)
{
    std::string out(kMagic, sizeof kMagic);
    putText(out, targetRoot, 4);
    return out;
}

std::string ListingIndex::encodeFolder(const std::wstring& relativePath,
                                       const std::vector<platform::FindData>& entries)
{
    std::string out;
    putText(out, relativePath, 4);
    // Entries with a status error are left out, so the count is known only after the loop and is
    // patched over four zero bytes: three entries, one with an error, store 2. The next job finds
    // nothing kept under the omitted name.
    const size_t countAt = out.size();
    putLe(out, 0, 4);
    uint32_t count = 0;
    for (const platform::FindData& entry : entries) {
        if (entry.statusError != 0)
            continue;
        putEntry(out, entry);
        ++count;
    }
    for (int i = 0; i < 4; ++i)
        out[countAt + i] = static_cast<char>((count >> (8 * i)) & 0xff);
    return out;
}

void ListingIndex::load(const std::wstring& file, const std::wstring& targetRoot)
{
    file_ = file;
    // What a killed job had begun to write is of no use to anyone.
    const size_t separator = file.find_last_of(L"\\/");
    if (separator != std::wstring::npos)
        platform::removeInterruptedWrites(platform::toUtf8(file.substr(0, separator)));
    // The entry under the index's name itself, and at once: a link is not followed (its handle reads nothing, so it
    // is no index) and a named pipe put there does not hold the job until a writer comes.
    platform::HANDLE handle =
        platform::createFileW(file, platform::GENERIC_READ, platform::kShareAll, platform::OPEN_EXISTING,
                              platform::FILE_FLAG_SEQUENTIAL_SCAN | platform::FILE_FLAG_OPEN_REPARSE_POINT);
    uint64_t size = 0;
    // A file whose size cannot be told is treated like a missing one.
    if (handle != platform::INVALID_HANDLE_VALUE && !platform::getFileSizeEx(handle, size)) {
        platform::closeHandle(handle);
        handle = platform::INVALID_HANDLE_VALUE;
    }
    // Empty bytes fail the header check, which leaves no previous index but still sets the target
    // root that startNext writes.
    if (handle == platform::INVALID_HANDLE_VALUE)
        readFrom(std::make_unique<Previous>(std::string()), targetRoot);
    else
        readFrom(std::make_unique<Previous>(handle, size), targetRoot);
}

// Does not set file_, which startNext needs for writing a new index.
bool ListingIndex::read(std::string bytes, const std::wstring& targetRoot)
{
    return readFrom(std::make_unique<Previous>(std::move(bytes)), targetRoot);
}

bool ListingIndex::readFrom(std::unique_ptr<Previous> previous, const std::wstring& targetRoot)
{
    targetRoot_ = targetRoot;
    // Dropped before anything is checked, so a failed read leaves no folders from an earlier index
    // behind.
    previous_.reset();
    folders_.clear();
    const Previous& bytes = *previous;
    Sequential in([&bytes](uint64_t offset, size_t size, std::string& out) { return bytes.readAt(offset, size, out); },
                  bytes.size(), 0);
    const std::string header = encodeHeader(targetRoot);
    const char* found = in.take(header.size());
    if (found == nullptr || header.compare(0, header.size(), found, header.size()) != 0)
        return false;
    // Filled apart from folders_, so damage found in a late block does not leave the earlier ones
    // in use.
    std::unordered_map<std::wstring, Place> folders;
    std::string folder;
    while (!in.atEnd()) {
        Place place;
        // The place starts at the path's length field, so it spans exactly the bytes encodeFolder
        // produces and record can compare the two directly.
        place.offset = in.at();
        uint64_t count = 0;
        if (!in.text(folder, 4) || !in.field(count, 4))
            return false;
        // Only checked here: each folder's entries are read when the walk comes to it, on the walk's threads.
        for (uint64_t i = 0; i < count; ++i)
            if (!in.skipEntry())
                return false; // a cut or damaged index is no index
        place.length = in.at() - place.offset;
        // If a path occurs twice, the later block wins.
        folders[platform::fromUtf8(folder)] = place;
    }
    previous_ = std::move(previous);
    folders_ = std::move(folders);
    return true;
}

bool ListingIndex::previousBlock(const Place& place, std::string& block) const
{
    return previous_ && previous_->readAt(place.offset, static_cast<size_t>(place.length), block);
}

std::unique_ptr<platform::KeptListing> ListingIndex::kept(const std::wstring& relativePath) const
{
    // Null means there is no usable listing, which differs from a recorded folder without entries:
    // that one gives an empty listing.
    auto found = folders_.find(relativePath);
    std::string block;
    if (found == folders_.end() || !previousBlock(found->second, block))
        return nullptr;
    auto folder = std::make_unique<KeptFolder>();
    Reader in(block, 0);
    uint32_t count = 0;
    if (!in.skipText(4) || !in.field(count, 4))
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        platform::FindData entry;
        // Checked whole when the index was read; a file changed since is no index of this folder.
        if (!takeEntry(in, entry))
            return nullptr;
        folder->entries_[entry.name] = std::move(entry);
    }
    // Bytes left over after the last entry mean the block no longer matches what was checked, so
    // it is refused as well.
    if (!in.atEnd())
        return nullptr;
    return folder;
}

void ListingIndex::record(const std::wstring& relativePath, const std::vector<platform::FindData>& entries)
{
    // Encoding and comparing run before the lock is taken, so threads do not wait for each other
    // there. This relies on folders_ and previous_ staying unchanged while folders are being
    // recorded.
    const std::string block = encodeFolder(relativePath, entries);
    auto found = folders_.find(relativePath);
    std::string before;
    // The cheap length test spares a read of the old block. The comparison is by bytes, so the
    // same entries in another order count as a change.
    const bool unchanged = found != folders_.end() && found->second.length == block.size() &&
                           previousBlock(found->second, before) && before == block;
    std::lock_guard<std::mutex> hold(lock_);
    // Until something differs, only the names of unchanged folders are noted. Once a new file has
    // begun, unchanged folders are written to it too, since it must hold the complete index.
    if (!next_ && !nextFailed_) {
        if (unchanged) {
            unchanged_.insert(relativePath);
            return;
        }
        startNext();
    }
    // startNext may have failed just above, leaving next_ null. This block and later ones are then
    // dropped, and save reports the failure.
    if (next_ && !next_->write(block.data(), block.size())) {
        // Read before next_ is released, as releasing it may change the last error.
        nextError_ = platform::getLastError();
        nextFailed_ = true;
        next_.reset();
    }
}

// The caller holds lock_. A failure at any step is kept in nextFailed_ and nextError_ rather than
// returned.
void ListingIndex::startNext()
{
    next_ = platform::files().beginAtomicWrite(platform::toUtf8(file_), kIndexFileMode);
    const std::string header = encodeHeader(targetRoot_);
    bool written = next_ && next_->write(header.data(), header.size());
    std::string block;
    for (auto folder = unchanged_.begin(); written && folder != unchanged_.end(); ++folder) {
        // at cannot miss here, because record notes only names it found in folders_.
        if (!previousBlock(folders_.at(*folder), block)) {
            // A read that merely comes up short may set no error of its own, so one is given for
            // save to report.
            platform::setLastError(platform::ERROR_READ_FAULT);
            written = false;
            break;
        }
        written = next_->write(block.data(), block.size());
    }
    unchanged_.clear();
    if (!written) {
        nextError_ = platform::getLastError();
        nextFailed_ = true;
        next_.reset();
    }
}

bool ListingIndex::save()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Every folder the previous index holds was recorded as it was there, and no other: it stays as it is.
    if (!next_ && !nextFailed_ && previous_ && unchanged_.size() == folders_.size())
        return true;
    // Reached when no block differed but the set of folders did, or when there was no previous
    // index. With five folders before and four recorded unchanged, the new file holds those four
    // and the fifth is gone.
    if (!next_ && !nextFailed_)
        startNext();
    if (nextFailed_) {
        // The failure may lie many calls back, so its code is restored for the caller to read.
        platform::setLastError(nextError_);
        return false;
    }
    const bool committed = next_->commit();
    next_.reset();
    // The failure is remembered, so another save reports it again instead of starting a new file.
    if (!committed) {
        nextError_ = platform::getLastError();
        nextFailed_ = true;
    }
    return committed;
}
