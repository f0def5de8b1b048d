#include "hostagents/velmor/src/listing_index.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kMagic[8] = {'Z', 'U', 'R', 'L', 'I', 'X', '0', '1'};
// Names of the backed-up files: readable by the agent alone.
constexpr uint32_t kIndexFileMode = 0600;

void putLe(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void putText(std::string& out, const std::wstring& text, int lengthBytes)
{
    const std::string utf8 = platform::toUtf8(text);
    putLe(out, utf8.size(), lengthBytes);
    out += utf8;
}

// Reads little-endian fields of an index, every read checked against its end.
class Reader {
public:
    Reader(const std::string& bytes, size_t at) : bytes_(bytes), at_(at) {}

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

// Steps over one entry, checking it as takeEntry would read it, without building its fields.
bool skipEntry(const std::string& bytes, Reader& in)
{
    if (!in.skipText(2))
        return false;
    const size_t statusOnlyAt = in.at() + kFixedFieldBytes - 1;
    uint64_t ignored = 0;
    for (size_t left = kFixedFieldBytes; left > 0; left -= std::min<size_t>(left, 8))
        if (!in.take(ignored, static_cast<int>(std::min<size_t>(left, 8))))
            return false;
    return static_cast<uint8_t>(bytes[statusOnlyAt]) <= 1 && in.skipText(2);
}

class KeptFolder : public platform::KeptListing {
public:
    bool holds(const std::wstring& name) const override { return entries_.count(name) != 0; }
    bool keptAs(const std::wstring& name, const platform::FileChangeStamp& stamp,
                platform::FindData& data) const override
    {
        auto found = entries_.find(name);
        if (found == entries_.end() || !found->second.stamp.sameChange(stamp))
            return false;
        data = found->second;
        return true;
    }
    std::unordered_map<std::wstring, platform::FindData> entries_;
};

} // namespace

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
    const std::string path = platform::toUtf8(file);
    platform::FileStatus status;
    std::string bytes;
    if (!platform::files().getStatus(path, status) || status.size > kMaxBytes ||
        !platform::files().readFile(path, bytes))
        bytes.clear();
    read(std::move(bytes), targetRoot);
}

bool ListingIndex::read(std::string bytes, const std::wstring& targetRoot)
{
    targetRoot_ = targetRoot;
    previous_.clear();
    folders_.clear();
    const std::string header = encodeHeader(targetRoot);
    if (bytes.size() > kMaxBytes || bytes.compare(0, header.size(), header) != 0)
        return false;
    std::unordered_map<std::wstring, std::pair<size_t, uint32_t>> folders;
    Reader in(bytes, header.size());
    while (!in.atEnd()) {
        std::wstring folder;
        uint32_t count = 0;
        if (!in.text(folder, 4) || !in.field(count, 4))
            return false;
        const size_t first = in.at();
        // Only checked here: each folder's entries are read when the walk comes to it, on the walk's threads.
        for (uint32_t i = 0; i < count; ++i)
            if (!skipEntry(bytes, in))
                return false; // a cut or damaged index is no index
        folders[folder] = {first, count};
    }
    previous_ = std::move(bytes);
    folders_ = std::move(folders);
    return true;
}

std::unique_ptr<platform::KeptListing> ListingIndex::kept(const std::wstring& relativePath) const
{
    auto found = folders_.find(relativePath);
    if (found == folders_.end())
        return nullptr;
    auto folder = std::make_unique<KeptFolder>();
    Reader in(previous_, found->second.first);
    for (uint32_t i = 0; i < found->second.second; ++i) {
        platform::FindData entry;
        takeEntry(in, entry); // checked whole when the index was read
        folder->entries_[entry.name] = std::move(entry);
    }
    return folder;
}

void ListingIndex::record(const std::wstring& relativePath, const std::vector<platform::FindData>& entries)
{
    std::string block = encodeFolder(relativePath, entries);
    std::lock_guard<std::mutex> hold(lock_);
    std::string& kept = next_[relativePath];
    // Past the size limit the folders recorded stay; the next job lists the others in full.
    if (nextBytes_ - kept.size() + block.size() > kMaxBytes) {
        if (kept.empty())
            next_.erase(relativePath);
        return;
    }
    nextBytes_ = nextBytes_ - kept.size() + block.size();
    kept = std::move(block);
}

bool ListingIndex::save(const std::wstring& file) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const std::string header = encodeHeader(targetRoot_);
    // Compared piece by piece: an unchanged tree, the common case, costs no copy of the whole index.
    bool same = header.size() + nextBytes_ == previous_.size() && previous_.compare(0, header.size(), header) == 0;
    size_t at = header.size();
    for (auto folder = next_.begin(); same && folder != next_.end(); ++folder) {
        same = previous_.compare(at, folder->second.size(), folder->second) == 0;
        at += folder->second.size();
    }
    if (same)
        return true;
    std::string bytes = header;
    bytes.reserve(bytes.size() + nextBytes_);
    for (const auto& folder : next_)
        bytes += folder.second;
    return platform::files().writeFileAtomically(platform::toUtf8(file), bytes, kIndexFileMode);
}
