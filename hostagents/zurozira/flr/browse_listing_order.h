#pragma once
// The orders in which getdirinfo sorts a folder's entries. Each takes what it compares as arguments, so that two
// listings sorting at once (two restore jobs) never share a sort key.
#include "hostagents/zurozira/flr/browse_entries.h"

#include <string>

namespace flr_browse {

// Names compare upper-cased (a to z only) by their UTF-8 bytes, a prefix first. Folders come first in ascending
// order and last in descending order.
bool compareByName(const BrowseEntry& a, const BrowseEntry& b, bool ascending);
// The folder rule, then the extension (after the last "."; "FILE" for a name without one), then the name.
bool compareByType(const BrowseEntry& a, const BrowseEntry& b, bool ascending);
// By a sort option: "name", "dlm", "size" or "type", with "-" in front for descending and "+" or nothing for
// ascending; any other key (the empty one too) sorts by ascending name, whatever its prefix said. A folder's size
// counts as 0.
bool compareListingEntries(const BrowseEntry& a, const BrowseEntry& b, const std::string& sortKey);

} // namespace flr_browse
