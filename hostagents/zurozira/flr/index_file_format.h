#pragma once
// The text of a catalog index file, shared by every writer (the copy engine's index and the scanner's catalog):
// lines ended by one LF, UTF-8 paths with "/" separators.
//   INDEX_START
//   FULL | INCREMENTAL
//   PREV_CDATE <milliseconds>          (only when a previous backup time is known)
//   #OP SIZE CRTIME MTIME TYPE PATH
//   <op> <size> <crtime> <mtime> <type> <path>   (one per object; the path runs to the end of the line)
//   INDEX_END
#include <cstdint>
#include <string>

inline constexpr const char* kIndexStartLine = "INDEX_START\n";
inline constexpr const char* kIndexFullLine = "FULL\n";
inline constexpr const char* kIndexIncrementalLine = "INCREMENTAL\n";
inline constexpr const char* kIndexColumnLine = "#OP SIZE CRTIME MTIME TYPE PATH\n";
inline constexpr const char* kIndexEndLine = "INDEX_END\n";

// "PREV_CDATE <seconds × 1000>\n".
std::string indexPreviousTimeLine(int64_t previousSeconds);

// Milliseconds since 1970-01-01 UTC of a Windows file time, truncated toward zero (a zero file time gives
// -11644473600000).
int64_t indexTimeFromFileTime(uint64_t fileTime);

// "<op> <size> <crtime> <mtime> <type> " : everything of an entry line before its path.
std::string indexEntryPrefix(char op, int64_t size, int64_t creationTime, int64_t modificationTime, char type);
// The same prefix appended to line, for a writer that reuses one line buffer for every entry.
void appendIndexEntryPrefix(std::string& line, char op, int64_t size, int64_t creationTime, int64_t modificationTime,
                            char type);

// A UTF-8 path as the index writes it: every "\" becomes "/".
std::string indexPathText(std::string utf8Path);

// Whether a path can stand in an entry: the format has no escape, so a line feed or carriage return in a name
// (possible on Linux, never on NTFS) would end the line early and let the rest of the name pass as an entry.
bool isIndexablePath(const std::string& utf8Path);
