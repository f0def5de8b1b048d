#pragma once
// The text files that a copy job keeps in its data directory for the next job on the same target: lists of start
// paths, prune paths and patterns (one entry a line, in the ANSI code page), the disk statistics line and the
// markers. Unreadable or missing files read as empty: the next job then only does more work, never less.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class VelmorOptions;

// Empties entries, then adds every line of the file; a file that cannot be read leaves it empty.
void readListFile(const std::wstring& path, std::set<std::wstring>& entries);
// readListFile, each entry kept as a tidied path.
void readPathListFile(const std::wstring& path, std::set<std::wstring>& paths);
// Replaces the file by the entries, one a line; an empty list deletes it. Failures are not reported.
void writeListFile(const std::wstring& path, const std::vector<std::wstring>& entries);
void writeWideListFile(const std::wstring& path, const std::vector<std::wstring>& entries);

// "rct-unmap" in the data directory.
std::wstring rctUnmapMarkerPath(const VelmorOptions& options);

// What the last line of "disk_stats" says of the previous job.
struct PreviousDiskStats {
    uint64_t sourceUsedBytes = 0;
    uint64_t examinedBytes = 0;
};
// From the text of "disk_stats": its last line when that has at least three comma-separated fields. A first or
// third field that is no number gives zeros with a warning.
PreviousDiskStats parseDiskStats(const std::string& text);

// The bytes a file-mode job expects to examine. A restore expects what the previous job examined (else what the
// source holds now); a backup expects what the previous job examined, grown or shrunk by the change of the source's
// used space since, and never less than 0: a source that shrank by more than the previous job examined expects
// nothing rather than a wrapped-around total.
uint64_t expectedJobBytes(bool restore, const PreviousDiskStats& previous, uint64_t sourceUsedBytes);
