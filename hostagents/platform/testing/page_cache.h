#pragma once
// What the page cache holds of a file's data, for tests of what an open or a copy asks of the disk.
#include <string>

namespace platform::testing {

// Drops the file's pages from the page cache; false when that could not be asked.
bool dropCachedPages(const std::string& hostPath);
// The file's pages the page cache holds (the kernel answers without reading any); -1 when it cannot tell. A file
// system that keeps its pages when told to let them go (tmpfs) still shows them after dropCachedPages.
long cachedPages(const std::string& hostPath);

} // namespace platform::testing
