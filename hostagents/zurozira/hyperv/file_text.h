#pragma once
// Whole text files of Hyper-V support (virtual-machine configurations, script reports), read through the file
// layer by their Windows paths.
#include <cstdint>
#include <string>
#include <vector>

// The largest file readWholeFile takes: far more than any machine configuration; a larger one is refused rather
// than held in memory.
constexpr uint64_t kMaxWholeFileBytes = 64ull * 1024 * 1024;

// The whole file's bytes in `content`; false when it cannot be opened or read, or is larger than
// kMaxWholeFileBytes (`content` is then empty).
bool readWholeFile(const std::string& path, std::string& content);

// The file's lines, split at line feeds (a carriage return before one stays), without a UTF-8 byte-order mark at
// the start; `lines` is emptied first. False when the file cannot be read whole.
bool readFileLines(const std::string& path, std::vector<std::string>& lines);
