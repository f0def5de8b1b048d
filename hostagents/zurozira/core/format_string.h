#pragma once
// Type-safe printf-style formatting: every argument travels as a typed record, so a format that does not match its
// arguments never reads a wrong value.
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

struct FormatArg {
    uint64_t value = 0;
    char* ownedText = nullptr; // text the record owns (a GUID's), freed with the record
    int32_t kind = 0;

    FormatArg() = default;
    FormatArg(uint64_t v, int32_t k) : value(v), kind(k) {}
    FormatArg(const FormatArg&) = delete;
    FormatArg& operator=(const FormatArg&) = delete;
    FormatArg(FormatArg&& other) noexcept : value(other.value), ownedText(other.ownedText), kind(other.kind)
    {
        other.ownedText = nullptr;
    }
    FormatArg& operator=(FormatArg&& other) noexcept;
    ~FormatArg() { delete[] ownedText; }
};

enum FormatArgKind : int32_t {
    kArgBool = 0,
    kArgChar = 1,
    kArgWChar = 2,
    kArgInt8 = 3,
    kArgUInt8 = 4,
    kArgInt16 = 5,
    kArgUInt16 = 6,
    kArgInt32 = 7,
    kArgUInt32 = 8,
    kArgLong = 9,
    kArgULong = 10,
    kArgInt64 = 11,
    kArgUInt64 = 12,
    kArgFloat = 13,
    kArgDouble = 14,
    kArgLongDouble = 15,
    kArgText = 16,
    kArgWText = 17,
    kArgPointer = 18,
};

// Formats `records[0..count)` by `format`. Buffer mode (out == nullptr): writes at most bufferSize - 1 characters
// and a terminator, returns the length written or bufferSize when the text was cut. String mode: writes into *out,
// which ends up exactly as long as the text; returns that length.
unsigned formatArgs(std::string* out, char* buffer, unsigned bufferSize, const char* format, const FormatArg* records,
                    unsigned count);

// A GUID as "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" held in the record's own text.
FormatArg formatGuidArg(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]);
inline FormatArg formatGuid(const GUID& guid) { return formatGuidArg(guid.Data1, guid.Data2, guid.Data3, guid.Data4); }

// Records for the argument kinds. Further types (SystemError) add overloads of makeFormatArg beside their
// own declaration; they are found by argument-dependent lookup.
inline FormatArg makeFormatArg(bool v) { return FormatArg(v ? 1 : 0, kArgBool); }
inline FormatArg makeFormatArg(char v) { return FormatArg(static_cast<uint64_t>(static_cast<int64_t>(v)), kArgChar); }
// wchar_t holds a whole code point on this platform; keep it all so that printing by kind shows the character.
inline FormatArg makeFormatArg(wchar_t v) { return FormatArg(static_cast<uint32_t>(v), kArgWChar); }
inline FormatArg makeFormatArg(char16_t v) { return FormatArg(static_cast<uint16_t>(v), kArgWChar); }
inline FormatArg makeFormatArg(signed char v)
{
    return FormatArg(static_cast<uint64_t>(static_cast<int64_t>(v)), kArgInt8);
}
inline FormatArg makeFormatArg(unsigned char v) { return FormatArg(v, kArgUInt8); }
inline FormatArg makeFormatArg(short v) { return FormatArg(static_cast<uint64_t>(static_cast<int64_t>(v)), kArgInt16); }
inline FormatArg makeFormatArg(unsigned short v) { return FormatArg(v, kArgUInt16); }
inline FormatArg makeFormatArg(int v) { return FormatArg(static_cast<uint64_t>(static_cast<int64_t>(v)), kArgInt32); }
inline FormatArg makeFormatArg(unsigned int v) { return FormatArg(v, kArgUInt32); }
// long is 64 bits on this platform: it takes the 64-bit kinds.
inline FormatArg makeFormatArg(long v) { return FormatArg(static_cast<uint64_t>(v), kArgInt64); }
inline FormatArg makeFormatArg(unsigned long v) { return FormatArg(v, kArgUInt64); }
inline FormatArg makeFormatArg(long long v) { return FormatArg(static_cast<uint64_t>(v), kArgInt64); }
inline FormatArg makeFormatArg(unsigned long long v) { return FormatArg(v, kArgUInt64); }
inline FormatArg makeFormatArg(float v)
{
    double d = v;
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return FormatArg(bits, kArgFloat);
}
inline FormatArg makeFormatArg(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return FormatArg(bits, kArgDouble);
}
// A long double does not fit 64 bits; it travels as its double value, printed in the extended family.
inline FormatArg makeFormatArg(long double v)
{
    double d = static_cast<double>(v);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return FormatArg(bits, kArgLongDouble);
}
inline FormatArg makeFormatArg(const char* v) { return FormatArg(reinterpret_cast<uintptr_t>(v), kArgText); }
inline FormatArg makeFormatArg(char* v) { return makeFormatArg(static_cast<const char*>(v)); }
inline FormatArg makeFormatArg(const std::string& v)
{
    return FormatArg(reinterpret_cast<uintptr_t>(v.c_str()), kArgText);
}
inline FormatArg makeFormatArg(const wchar_t* v) { return FormatArg(reinterpret_cast<uintptr_t>(v), kArgWText); }
inline FormatArg makeFormatArg(wchar_t* v) { return makeFormatArg(static_cast<const wchar_t*>(v)); }
inline FormatArg makeFormatArg(const std::wstring& v)
{
    return FormatArg(reinterpret_cast<uintptr_t>(v.c_str()), kArgWText);
}
inline FormatArg makeFormatArg(std::nullptr_t) { return FormatArg(0, kArgText); }
inline FormatArg makeFormatArg(const GUID& guid) { return formatGuid(guid); }
template <typename T>
inline FormatArg makeFormatArg(const T* v)
{
    return FormatArg(reinterpret_cast<uintptr_t>(v), kArgPointer);
}
template <typename T>
inline FormatArg makeFormatArg(T* v)
{
    return FormatArg(reinterpret_cast<uintptr_t>(v), kArgPointer);
}
template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
inline FormatArg makeFormatArg(E v)
{
    return makeFormatArg(static_cast<std::underlying_type_t<E>>(v));
}

// Buffer mode: see formatArgs. The size is taken as any integer type, so that a call with a plain int size
// matches this form exactly instead of falling to the string form with the buffer as its format.
template <typename Size, typename... Args>
requires std::is_integral_v<Size>
unsigned formatString(char* buffer, Size bufferSize, const char* format, const Args&... args)
{
    unsigned size = bufferSize <= 0                                               ? 0u
                    : static_cast<unsigned long long>(bufferSize) > 0xFFFFFFFFull ? 0xFFFFFFFFu
                                                                                  : static_cast<unsigned>(bufferSize);
    FormatArg records[sizeof...(Args) + 1] = {makeFormatArg(args)..., FormatArg()};
    return formatArgs(nullptr, buffer, size, format, records, sizeof...(Args));
}

// String mode: the formatted text.
template <typename... Args>
std::string formatString(const char* format, const Args&... args)
{
    FormatArg records[sizeof...(Args) + 1] = {makeFormatArg(args)..., FormatArg()};
    std::string out;
    formatArgs(&out, nullptr, 0, format, records, sizeof...(Args));
    return out;
}
