#pragma once
// What a walk of one thread lists of a volume, through the platform's listing calls themselves: the order the
// scanner's walk must keep, however many threads list ahead of it.
#include <string>
#include <vector>

namespace scanfs_testing {

// Every entry below `volume` ("F:"), as "\folder\name", breadth first, each folder's entries in its listing's order;
// links to folders are not entered. A folder that cannot be listed is a test failure, and ends the walk.
std::vector<std::wstring> walkedByOneThread(const std::wstring& volume);

} // namespace scanfs_testing
