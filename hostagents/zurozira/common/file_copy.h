#pragma once
// Copying one file or directory entry with everything that belongs to it: data with its holes, alternate streams,
// extended attributes, security, compression, times and attributes; encrypted files in their raw encrypted form.
// Each failure is logged once (WARN) and reported by a false result; a failed copy leaves no destination behind
// that this call made.
#include <cstdint>
#include <string>

// Flag of copyFile: an existing destination file is replaced; without it the destination must not exist (one that
// does is refused with the error of a create that finds its file, before anything is written, whatever the source).
constexpr uint32_t kCopyFileOverwrite = 1;

bool copyFile(const std::wstring& source, const std::wstring& destination, uint32_t flags);

// The raw encrypted form of an encrypted file, moved through a pipe to a second thread that imports it; the plain
// data is never seen here. Used by copyFile.
bool copyEncryptedFile(const std::wstring& source, const std::wstring& destination);
