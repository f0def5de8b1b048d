#pragma once
// Conversions between wide text, the ANSI code page and UTF-8. None of them throws: invalid input is replaced by
// the platform's substitute character, and a conversion the platform refuses gives an empty string. A null or
// empty input gives an empty result.
#include <cstddef>
#include <cstdint>
#include <string>

// ANSI code page to wide text.
std::wstring toWString(const char* text);
std::wstring toWString(const std::string& text);

// Wide text to the ANSI code page.
std::string wideToAnsiString(const wchar_t* text);
std::string wideToAnsiString(const std::wstring& text);

// Wide text to UTF-8: the counted form converts exactly `count` characters, the terminated form up to the NUL.
std::string wideToUtf8(const wchar_t* text, size_t count);
std::string wideToUtf8(const std::wstring& text);
std::string wideToUtf8(const wchar_t* text);

// UTF-8 to wide text.
std::wstring utf8ToWide(const char* text);
std::wstring utf8ToWide(const std::string& text);

// NUL-terminated text from one code page to another (through wide text); the result ends at its first NUL.
std::string convertCodePage(const char* text, uint32_t fromCodePage, uint32_t toCodePage);

std::string ansiToUtf8(const char* text);
std::string ansiToUtf8(const std::string& text);
std::string utf8ToAnsi(const char* text);
std::string utf8ToAnsi(const std::string& text);

// A file-system path as narrow text in the file functions' code page (UTF-8 here); an empty path gives "".
// Narrow text (and a path object, through its native narrow form) is already in that code page and stays as it
// is. Wide text is converted directly: building a path object from wide text converts through the C locale, which
// throws for any non-ASCII character in the "C" locale the program runs in.
std::string toNarrowString(const std::string& path);
std::string toNarrowString(const std::wstring& path);
std::string toNarrowString(const wchar_t* path);
