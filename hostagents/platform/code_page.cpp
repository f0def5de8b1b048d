/*
 * Converts between byte text and wide text in UTF-8, Latin-1 or ASCII. Both public functions take
 * the same path: an injected fault, the arguments, the code page and the flags are checked in that
 * order, then the whole input is converted into a local string, and deliver either reports its
 * length or copies it out. Because copying comes last, the caller's buffer is untouched by a
 * failed call. No state is kept between calls except the last error, which is set only on failure.
 */
#include "hostagents/platform/code_page.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cstring>
#include <cwchar>
#include <string>

namespace platform {

namespace {

constexpr uint32_t kErrorInvalidFlags = 1004;
constexpr uint32_t kErrorNoUnicodeTranslation = 1113;
constexpr char32_t kReplacement = 0xFFFD;

enum class Charset { Utf8, Latin1, Ascii, Unknown };

// Four of the accepted numbers share the UTF-8 path. Any other number gives Unknown, which both
// converters turn into ERROR_INVALID_PARAMETER.
Charset charsetOf(uint32_t codePage)
{
    switch (codePage) {
    case kCodePageAnsi:
    case kCodePageOem:
    case kCodePageThread:
    case kCodePageUtf8: return Charset::Utf8;
    case kCodePageLatin1: return Charset::Latin1;
    case kCodePageAscii: return Charset::Ascii;
    default: return Charset::Unknown;
    }
}

// Decodes one UTF-8 sequence at in[i]; returns false for an invalid one (i then moves past one byte).
bool decodeUtf8(const unsigned char* in, size_t n, size_t& i, char32_t& cp)
{
    unsigned char b = in[i];
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    }
    size_t len;
    // The smallest code point that needs this length; it is checked after decoding to reject
    // overlong forms. C0 80 decodes to 0, below 0x80, so it is invalid.
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        // A stray continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
        ++i;
        return false;
    }
    // A sequence cut off by the end of the input costs one byte here, and its remaining bytes are
    // then judged on their own: a final E2 82 yields two replacements.
    if (i + len > n) {
        ++i;
        return false;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((in[i + k] & 0xC0) != 0x80) {
            // Skipping only the lead byte keeps the byte that broke the sequence: in E2 28 A1 the
            // 28 still comes out as "(".
            ++i;
            return false;
        }
        cp = (cp << 6) | (in[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

// Writes one to four bytes without a terminator and returns how many; out needs room for four. It
// does not check cp, so the caller must replace surrogates and values above 0x10FFFF first. 0x20AC
// becomes E2 82 AC.
size_t encodeUtf8(char32_t cp, char* out)
{
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Copies a finished conversion to the caller's buffer by the size-query rules.
template <typename Char>
int deliver(const std::basic_string<Char>& result, Char* out, int outSize)
{
    // A size query still runs the full conversion, so it fails on the same invalid input as the
    // real call would.
    if (outSize == 0)
        return static_cast<int>(result.size());
    // The cast is sound because checkArguments has already refused a negative outSize.
    if (static_cast<size_t>(outSize) < result.size()) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, result.data(), result.size() * sizeof(Char));
    return static_cast<int>(result.size());
}

// A length of -1 passes and means NUL-terminated input; 0 and anything below -1 are refused. A
// null out is accepted only with outSize 0.
bool checkArguments(const void* in, int inLength, const void* out, int outSize, bool sameBuffer)
{
    if (!in || inLength == 0 || inLength < -1 || outSize < 0 || (outSize > 0 && !out) || sameBuffer) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

int multiByteToWideChar(uint32_t codePage, uint32_t flags, const char* in, int inLength, wchar_t* out, int outSize)
{
    if (auto fault = injectedFault("MultiByteToWideChar")) {
        setLastError(*fault);
        return 0;
    }
    if (!checkArguments(in, inLength, out, outSize, static_cast<const void*>(in) == static_cast<const void*>(out)))
        return 0;
    Charset cs = charsetOf(codePage);
    if (cs == Charset::Unknown) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~kMbErrInvalidChars) != 0) {
        setLastError(kErrorInvalidFlags);
        return 0;
    }
    // With -1 the NUL is converted and counted like any other character; with an explicit length
    // no terminator is added, and embedded NULs are converted too.
    size_t n = inLength == -1 ? std::strlen(in) + 1 : static_cast<size_t>(inLength);
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    std::wstring result;
    result.reserve(n);
    // No increment here: decodeUtf8 or the single-byte branch moves i by at least one, even on
    // invalid input, so the loop ends.
    for (size_t i = 0; i < n;) {
        char32_t cp;
        bool valid = true;
        if (cs == Charset::Utf8) {
            valid = decodeUtf8(bytes, n, i, cp);
        } else {
            // Latin-1 bytes equal their code points, so each is valid; ASCII rejects 0x80 and
            // above.
            cp = bytes[i++];
            valid = cs == Charset::Latin1 || cp < 0x80;
        }
        if (!valid) {
            if (flags & kMbErrInvalidChars) {
                setLastError(kErrorNoUnicodeTranslation);
                return 0;
            }
            cp = kReplacement;
        }
        result.push_back(static_cast<wchar_t>(cp));
    }
    return deliver(result, out, outSize);
}

int wideCharToMultiByte(uint32_t codePage, uint32_t flags, const wchar_t* in, int inLength, char* out, int outSize)
{
    if (auto fault = injectedFault("WideCharToMultiByte")) {
        setLastError(*fault);
        return 0;
    }
    if (!checkArguments(in, inLength, out, outSize, static_cast<const void*>(in) == static_cast<const void*>(out)))
        return 0;
    Charset cs = charsetOf(codePage);
    if (cs == Charset::Unknown) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The invalid-characters flag is accepted for UTF-8 only; Latin-1 and ASCII take no flags at
    // all.
    if ((flags & ~kWcErrInvalidChars) != 0 || (flags != 0 && cs != Charset::Utf8)) {
        setLastError(kErrorInvalidFlags);
        return 0;
    }
    size_t n = inLength == -1 ? std::wcslen(in) + 1 : static_cast<size_t>(inLength);
    std::string result;
    result.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = static_cast<char32_t>(in[i]);
        // Text that came from UTF-16 may still hold surrogate pairs; a pair is one character.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && static_cast<char32_t>(in[i + 1]) >= 0xDC00 &&
            static_cast<char32_t>(in[i + 1]) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment
            // consumes the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(in[i + 1]) - 0xDC00);
            ++i;
        }
        // A surrogate still present at this point had no partner, so it is invalid.
        bool valid = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (cs == Charset::Utf8) {
            if (!valid) {
                if (flags & kWcErrInvalidChars) {
                    setLastError(kErrorNoUnicodeTranslation);
                    return 0;
                }
                cp = kReplacement;
            }
            char tmp[4];
            result.append(tmp, encodeUtf8(cp, tmp));
        } else {
            // Invalid values lie above both limits, so they become '?' as well; a joined surrogate
            // pair yields one '?', not two.
            char32_t limit = cs == Charset::Latin1 ? 0xFF : 0x7F;
            result.push_back(cp <= limit ? static_cast<char>(cp) : '?');
        }
    }
    return deliver(result, out, outSize);
}

} // namespace platform
