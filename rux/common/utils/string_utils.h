#pragma once
// Trimming, case-insensitive search and comparison, and decimal text of narrow and wide strings.
#include <cstdint>
#include <string>
#include <string_view>

// Position of the first occurrence of `pattern` in `text`, comparing with the C library's tolower (only A to Z
// change in the "C" locale); std::string::npos when absent. An empty pattern is found at 0.
size_t findNoCase(std::string text, std::string pattern);

// Whole texts equal when only the letters A to Z are folded to lower case (the "C" locale's rule), so the result
// never depends on the process's locale: setting names, account and domain names, command words.
bool equalsNoCase(std::string_view a, std::string_view b);
// The order of wide texts under the same rule (the C run-time's case-insensitive wide comparison in the "C"
// locale): code unit by code unit after A to Z are folded, a prefix first; <0, 0 or >0. File names in listings.
int compareNoCase(std::wstring_view a, std::wstring_view b);
// Whether `text` begins, or ends, with `part` under the same rule.
bool startsWithNoCase(std::string_view text, std::string_view part);
bool endsWithNoCase(std::string_view text, std::string_view part);

// A copy with the letters upper-cased by the C library's toupper (A to Z in the "C" locale): instance and volume
// names as the agent compares and stores them.
std::string upperCased(std::string text);

// A copy without leading and trailing blanks, tabs, CRs and LFs.
std::string trim(const std::string& text);
// A copy without leading and trailing white space as the C library's isspace sees it (vertical tabs and form
// feeds too), for settings files and request text.
std::string trimSpace(const std::string& text);

// Removes, in place, every trailing character that occurs in `set`; returns the string.
std::string& trimRight(std::string& text, const char* set);
std::wstring& trimRight(std::wstring& text, const wchar_t* set);

// The same on a copy. The wide form removes trailing backslashes.
std::string trimRightCopy(const std::string& text, const char* set);
std::wstring trimRightCopy(const std::wstring& text);

// Removes, in place, every leading "/"; returns the string.
std::wstring& trimLeftW(std::wstring& text);

// Decimal text in the classic locale: no grouping, no plus sign.
std::string toString(int32_t value);
std::string toString(uint32_t value);
