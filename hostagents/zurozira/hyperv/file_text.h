#pragma once
// Whole text files of Hyper-V support (virtual-machine configurations, script reports), read through the file
// layer by their Windows paths.
#include <cstdint>
#include <string>

// The largest file readWholeFile takes: far more than any machine configuration; a larger one is refused rather
// than held in memory.
constexpr uint64_t kMaxWholeFileBytes = 64ull * 1024 * 1024;

// The whole file's bytes in `content`; false when it cannot be opened or read, or is larger than
// kMaxWholeFileBytes (`content` is then empty).
bool readWholeFile(const std::string& path, std::string& content);
