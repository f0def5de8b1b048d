#pragma once
// Windows path text: the long-path and device prefixes, and the normalisation every path built from text gets.
#include <string>

// Runs of separators ("\" or "/") shrink to their first character, except in a leading "\\?\", "\\.\" or "\\x\"
// prefix; one trailing separator is dropped except at a drive root ("C:\", "\\?\C:\"). Both work on the text they
// are given (a path moved in is not copied again).
std::wstring normalizePath(std::wstring path);
// Only the collapsing of separator runs, with the same prefix rule; a trailing separator stays.
std::wstring collapseSeparators(std::wstring path);
// The path without its last element ("C:\a\b" -> "C:\a", "C:\a" -> "C:\", "C:\" -> "C:", "a" -> "").
std::wstring parentPath(const std::wstring& path);

bool isDriveRoot(const std::wstring& path);
std::wstring toLongPath(const std::wstring& path);
std::wstring stripLongPathPrefix(const std::wstring& path);
bool hasLongUncPrefix(const std::wstring& path);
bool isUncPathW(const std::wstring& path);
std::wstring toDevicePath(const std::wstring& path);
