#pragma once
// Conversions between the agent's wide text (UTF-32 wchar_t here), UTF-8 (the "ANSI" code page on this machine) and
// UTF-16LE bytes (what the registry and NTFS store). Invalid input never throws: bad UTF-8 bytes, and lone
// surrogates written as UTF-8, become U+FFFD; a lone surrogate survives a UTF-16 round trip unchanged.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

std::string toUtf8(const std::wstring& text);
// Appends the UTF-8 of one character (U+FFFD for a surrogate or a value past U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);
// Sets up the path library's narrow-to-wide conversion facet; called once on the main thread before any other
// thread starts, since that set-up is not free of races.
void preparePathConversion();
std::wstring fromUtf8(const std::string& text);

// UTF-16LE bytes of the text, without a terminating NUL.
std::vector<uint8_t> toUtf16Le(const std::wstring& text);
// Decodes UTF-16LE bytes; an odd last byte is ignored.
std::wstring fromUtf16Le(const uint8_t* data, size_t size);
inline std::wstring fromUtf16Le(const std::vector<uint8_t>& data) { return fromUtf16Le(data.data(), data.size()); }

// The text with a to z in upper case and nothing else changed, as Windows compares volume and drive names.
std::wstring upperAscii(std::wstring text);

} // namespace platform
