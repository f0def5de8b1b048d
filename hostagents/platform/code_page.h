#pragma once
// Conversions between wide text and the system's code pages, with the contract of MultiByteToWideChar and
// WideCharToMultiByte: a size query when the output size is 0, ERROR_INSUFFICIENT_BUFFER when the output is too
// small, and invalid input replaced by U+FFFD (or '?') unless the caller asks for a failure instead.
// On this machine the ANSI, OEM and thread code pages are all UTF-8; wide text holds one code point per wchar_t.
#include <cstdint>

namespace platform {

constexpr uint32_t kCodePageAnsi = 0;   // CP_ACP
constexpr uint32_t kCodePageOem = 1;    // CP_OEMCP
constexpr uint32_t kCodePageThread = 3; // CP_THREAD_ACP
constexpr uint32_t kCodePageAscii = 20127;
constexpr uint32_t kCodePageLatin1 = 28591;
constexpr uint32_t kCodePageUtf8 = 65001;

constexpr uint32_t kMbErrInvalidChars = 0x08; // MB_ERR_INVALID_CHARS
constexpr uint32_t kWcErrInvalidChars = 0x80; // WC_ERR_INVALID_CHARS

// Returns the number of wide characters written (or needed, when outSize is 0); 0 on failure, with the thread's
// last error set. inLength -1 converts up to and including the terminating NUL.
int multiByteToWideChar(uint32_t codePage, uint32_t flags, const char* in, int inLength, wchar_t* out, int outSize);

// Returns the number of bytes written (or needed, when outSize is 0); 0 on failure, with the last error set.
int wideCharToMultiByte(uint32_t codePage, uint32_t flags, const wchar_t* in, int inLength, char* out, int outSize);

} // namespace platform
