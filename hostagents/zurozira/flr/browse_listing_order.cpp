/*
 * Compares two folder entries for sorting. compareListingEntries splits the sort option into
 * direction and key and picks the comparison; the name and type orders first let foldersDecide
 * separate folders from the rest, then compare upper-cased text. Nothing is kept between calls.
 * Equal entries answer false in both directions, as std::sort requires.
 */
#include "hostagents/zurozira/flr/browse_listing_order.h"

#include "hostagents/platform/wide_text.h"

namespace flr_browse {

namespace {

// Only the ASCII letters a to z change. Bytes of multi-byte UTF-8 characters are all above that
// range, so they pass through whole.
std::string upperName(const BrowseEntry& entry)
{
    std::string name = platform::toUtf8(entry.name);
    for (char& c : name) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// Expects an upper-cased name: "A.TAR.GZ" gives "GZ", ".PROFILE" gives "PROFILE", "NOTES." gives
// an empty extension and "README" gives "FILE", which puts it among names ending in ".FILE".
std::string extensionOf(const std::string& upper)
{
    const size_t dot = upper.rfind('.');
    return dot == std::string::npos ? std::string("FILE") : upper.substr(dot + 1);
}

// std::string compares its bytes as unsigned values, a prefix first.
bool ordered(const std::string& a, const std::string& b, bool ascending) { return ascending ? a < b : b < a; }

// Whether the folder rule decides; its answer in `before`.
bool foldersDecide(const BrowseEntry& a, const BrowseEntry& b, bool ascending, bool& before)
{
    const bool aFolder = a.kind == EntryKind::Folder;
    const bool bFolder = b.kind == EntryKind::Folder;
    if (aFolder == bFolder)
        return false;
    // With a folder as a and a file as b, ascending answers true and descending false; with the
    // two swapped the answers swap too.
    before = aFolder ? ascending : !ascending;
    return true;
}

} // namespace

bool compareByName(const BrowseEntry& a, const BrowseEntry& b, bool ascending)
{
    bool before = false;
    if (foldersDecide(a, b, ascending, before))
        return before;
    return ordered(upperName(a), upperName(b), ascending);
}

bool compareByType(const BrowseEntry& a, const BrowseEntry& b, bool ascending)
{
    bool before = false;
    if (foldersDecide(a, b, ascending, before))
        return before;
    const std::string aName = upperName(a);
    const std::string bName = upperName(b);
    const std::string aExtension = extensionOf(aName);
    const std::string bExtension = extensionOf(bName);
    if (aExtension != bExtension)
        return ordered(aExtension, bExtension, ascending);
    return ordered(aName, bName, ascending);
}

// "-size" becomes key "size" with ascending false. The "dlm" and "size" orders have no folder rule
// and no second key, so entries with equal values count as equivalent.
bool compareListingEntries(const BrowseEntry& a, const BrowseEntry& b, const std::string& sortKey)
{
    bool ascending = true;
    std::string key = sortKey;
    if (!key.empty() && (key[0] == '-' || key[0] == '+')) {
        ascending = key[0] == '+';
        key.erase(0, 1);
    }
    if (key == "name")
        return compareByName(a, b, ascending);
    if (key == "dlm")
        return ascending ? a.lastWriteTime < b.lastWriteTime : b.lastWriteTime < a.lastWriteTime;
    if (key == "size")
        return ascending ? a.size < b.size : b.size < a.size;
    if (key == "type")
        return compareByType(a, b, ascending);
    // Passes true rather than ascending, so "-other" sorts like "other".
    return compareByName(a, b, true);
}

} // namespace flr_browse
