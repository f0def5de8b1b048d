/*
 * Keeps a folder listing as compact records that can be looked up by name. The order of use is
 * fixed: every add, then sort, then find, while the caller marks matched entries as seen and
 * firstUnseen reports what is left. add does not clear the sorted mark, so an entry added after
 * sort would break the bisection. Entries and their names stay in the arena, so pointers handed
 * out are good only while the loader lives.
 */
#include "hostagents/velmor/src/directory_loader.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstring>

namespace {

const wchar_t kNoShortName[] = L"";

bool nameLess(const wchar_t* a, const wchar_t* b) { return compareNoCase(a, b) < 0; }

} // namespace

bool namesEqualIgnoringCase(const wchar_t* entryName, const std::wstring& name)
{
    return compareNoCase(entryName, name) == 0;
}

DirectoryScanEntry DirectoryLoader::Entry::scanEntry() const
{
    DirectoryScanEntry entry;
    entry.creationTime = creationTime;
    entry.lastAccessTime = lastAccessTime;
    entry.lastWriteTime = lastWriteTime;
    entry.attributes = attributes;
    entry.sizeHigh = sizeHigh;
    entry.sizeLow = sizeLow;
    entry.reparseTag = reparseTag;
    // The stored empty string becomes null, the form DirectoryScanEntry uses for no short name;
    // otherwise the pointer still leads into the arena.
    entry.shortName = *shortName ? shortName : nullptr;
    entry.mode = mode;
    entry.ownerId = ownerId;
    entry.groupId = groupId;
    entry.linkCount = linkCount;
    entry.statusOnly = statusOnly;
    return entry;
}

DirectoryLoader::DirectoryLoader() : arena_(kArenaBlockSize) {}

void DirectoryLoader::add(const std::wstring& name, const platform::FindData& data)
{
    size_t nameBytes = (name.size() + 1) * sizeof(wchar_t);
    // Record and name share one allocation because name() looks right behind the record. No
    // constructor runs on this memory, so each field, seen included, has to be assigned below; a
    // new field needs its line here too.
    auto* entry = static_cast<Entry*>(arena_.allocate(sizeof(Entry) + nameBytes, alignof(Entry)));
    entry->creationTime = makeFileTime(data.creationTime);
    entry->lastAccessTime = makeFileTime(data.lastAccessTime);
    entry->lastWriteTime = makeFileTime(data.lastWriteTime);
    entry->attributes = data.attributes;
    // A size of 5 GiB, 0x140000000, is split into high 1 and low 0x40000000; Entry::size() joins
    // them again.
    entry->sizeHigh = static_cast<uint32_t>(data.size >> 32);
    entry->sizeLow = static_cast<uint32_t>(data.size);
    entry->reparseTag = data.reparseTag;
    entry->mode = data.mode;
    entry->ownerId = data.ownerId;
    entry->groupId = data.groupId;
    entry->linkCount = data.linkCount;
    entry->statusOnly = data.statusOnly;
    entry->seen = false;
    std::memcpy(const_cast<wchar_t*>(entry->name()), name.c_str(), nameBytes);
    if (data.alternateName.empty()) {
        entry->shortName = kNoShortName;
    } else {
        size_t shortBytes = (data.alternateName.size() + 1) * sizeof(wchar_t);
        auto* shortName = static_cast<wchar_t*>(arena_.allocate(shortBytes, alignof(wchar_t)));
        std::memcpy(shortName, data.alternateName.c_str(), shortBytes);
        entry->shortName = shortName;
    }
    entries_.push_back(entry);
}

void DirectoryLoader::sort()
{
    // Only the pointers move, never the records. Names that differ only in case end up side by
    // side in no particular order, which find allows for.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry* a, const Entry* b) { return nameLess(a->name(), b->name()); });
    sorted_ = true;
}

DirectoryLoader::Entry* DirectoryLoader::find(const std::wstring& name)
{
    // An empty listing (a target folder still to be made) is searched by every entry task of its folder at once:
    // it counts as sorted without being marked, so that a search only ever reads the loader.
    if (!sorted_ && !entries_.empty()) {
        ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
        message.formatFailed("Cannot find() on an unsorted DirectoryLoader");
        throw VL_ExcT<1>(message, "src\\DirectoryLoader", 90);
    }
    auto first =
        std::lower_bound(entries_.begin(), entries_.end(), name, [](const Entry* entry, const std::wstring& wanted) {
            return compareNoCase(entry->name(), wanted) < 0;
        });
    Entry* match = nullptr;
    // Walks the run of names equal but for case. With README and readme listed, readme returns its
    // exact match wherever it stands in the run, while Readme gets whichever comes first.
    for (auto it = first; it != entries_.end() && namesEqualIgnoringCase((*it)->name(), name); ++it) {
        if (name == (*it)->name())
            return *it;
        if (!match)
            match = *it;
    }
    return match;
}

int64_t DirectoryLoader::firstUnseen() const
{
    // Starts from the front on each call, so the same position comes back until that entry is
    // marked seen.
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i]->seen)
            return static_cast<int64_t>(i);
    }
    return -1;
}
