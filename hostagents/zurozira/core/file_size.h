#pragma once
// A file's size by its Windows path, for callers that decide by size alone (change tracking starts only for large
// files).
#include <cstdint>
#include <string>

// The size of the file or 0 when it cannot be opened or read (a missing file, a wildcard pattern).
uint64_t getFileSizeByName(const std::wstring& path);
