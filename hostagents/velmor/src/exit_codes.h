#pragma once
// The engine's exit codes that several of its parts end a job or mark an entry with, and the file system's error
// for damaged contents that turns into one of them.
#include <cstdint>

constexpr int32_t kExitTargetFull = 20;
// A source entry could not be read: one or more files were not copied.
constexpr int32_t kExitSourceRead = 28;
constexpr int32_t kExitTargetWrite = 29;
constexpr int32_t kExitSourceUnreadable = 36;
constexpr int32_t kExitTargetUnreadable = 38;
constexpr int32_t kExitInternalError = 46;
constexpr int32_t kExitCorruptTarget = 50;
// ERROR_FILE_CORRUPT
constexpr int32_t kErrorFileCorrupt = 1392;
