#pragma once
// Backslash escapes in the file names of the copy engine's lists and change lists.
#include <string>

enum UnescapeFlags : unsigned {
    kUnescapeNewline = 1,   // backslash n: a newline
    kUnescapeBackslash = 2, // two backslashes: one backslash
    kUnescapeTab = 4,       // backslash t: a tab
    kUnescapeOctal = 8,     // backslash and one to three octal digits: one byte
};

// A line feed as backslash n, a backslash as two backslashes, a tab as backslash t; every other byte unchanged, so
// that a name fits in one field of a tab-separated line.
std::string escapeFilename(const std::string& text);

// Decodes the escapes that `flags` allow. Any other character after a backslash, or a backslash at the end, throws
// std::runtime_error("unescapeFilename: invalid escape sequence found"): such a name cannot be decoded at all.
std::string unescapeFilename(const std::string& text, unsigned flags);
