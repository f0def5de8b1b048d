#include "hostagents/zurozira/core/format_string.h"

#include "hostagents/platform/wide_text.h"

#include <cerrno>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

FormatArg& FormatArg::operator=(FormatArg&& other) noexcept
{
    if (this != &other) {
        delete[] ownedText;
        value = other.value;
        ownedText = other.ownedText;
        kind = other.kind;
        other.ownedText = nullptr;
    }
    return *this;
}

FormatArg formatGuidArg(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8])
{
    FormatArg arg;
    arg.kind = kArgText;
    arg.ownedText = new char[37];
    std::snprintf(arg.ownedText, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2, data3, data4[0],
                  data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    arg.value = reinterpret_cast<uintptr_t>(arg.ownedText);
    return arg;
}

namespace {

const char kMissingText[] = "<missing parameter>";
// Longer conversions (a width in the millions) are treated as a formatting error and print nothing.
constexpr int kMaxConversionLength = 1 << 20;

enum class Family { Decimal, Octal, Hex, HexUpper, Float, Pointer, ByKind, Thread };

// Where the formatted text goes: a fixed buffer that cuts, or a string that grows.
class Sink {
public:
    Sink(std::string* out, char* buffer, unsigned size) : out_(out), buffer_(buffer), size_(size)
    {
        if (out_)
            out_->resize(out_->capacity() > 0 ? out_->capacity() : 15);
    }

    // Room for characters, not counting the terminator.
    size_t room() const { return (out_ ? out_->size() : size_ > 0 ? size_ - 1 : 0) - pos_; }
    char* cursor() { return out_ ? out_->data() + pos_ : buffer_ + pos_; }
    bool truncated() const { return truncated_; }

    // Appends text; false (and cut) when a fixed buffer is full.
    bool append(const char* text, size_t length)
    {
        if (length > room()) {
            if (out_) {
                out_->resize(out_->size() + length + 32);
            } else {
                size_t fit = room();
                if (fit > 0)
                    std::memcpy(cursor(), text, fit);
                pos_ += fit;
                truncated_ = true;
                return false;
            }
        }
        if (length > 0)
            std::memcpy(cursor(), text, length);
        pos_ += length;
        return true;
    }

    bool growable() const { return out_ != nullptr; }

    unsigned finish()
    {
        if (out_) {
            out_->resize(pos_);
            return static_cast<unsigned>(pos_);
        }
        if (size_ == 0)
            return 0;
        buffer_[pos_] = '\0';
        return truncated_ ? size_ : static_cast<unsigned>(pos_);
    }

private:
    std::string* out_;
    char* buffer_;
    unsigned size_;
    size_t pos_ = 0;
    bool truncated_ = false;
};

int64_t threadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

// Only flags, width and precision reach the C library: a "*", a "$" or a length letter such as "j" or "L" would
// make it read an argument of another type than the one passed.
std::string cleanSpec(const std::string& spec)
{
    std::string clean = "%";
    for (char c : spec)
        if (std::strchr("-+ #0123456789.", c) && c != '\0')
            clean += c;
    return clean;
}

// One C-library conversion of one value, however long its text.
template <typename T>
std::string cFormat(const std::string& format, T value)
{
    char small[128];
    int n = std::snprintf(small, sizeof small, format.c_str(), value);
    if (n < 0 || n > kMaxConversionLength)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), format.c_str(), value);
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string printNumber(const std::string& spec, const char* conversion, const FormatArg& r)
{
    std::string f = cleanSpec(spec) + conversion;
    // The conversion's length letters are chosen from the record's kind, so each call passes the matching type.
    switch (r.kind) {
    case kArgBool:
    case kArgChar:
    case kArgInt8:
    case kArgUInt8:
    case kArgInt16:
    case kArgUInt16:
    case kArgInt32:
    case kArgUInt32:
    case kArgWChar: return cFormat(f, static_cast<int>(static_cast<uint32_t>(r.value)));
    default: return cFormat(f, static_cast<long long>(r.value));
    }
}

const char* decimalConversion(int32_t kind)
{
    switch (kind) {
    case kArgBool:
    case kArgChar:
    case kArgInt8:
    case kArgInt16: return "hd";
    case kArgWChar: return "d";
    case kArgUInt8:
    case kArgUInt16: return "hu";
    case kArgInt32: return "d";
    case kArgUInt32: return "u";
    case kArgLong: return "ld";
    case kArgULong: return "lu";
    case kArgInt64: return "lld";
    case kArgUInt64: return "llu";
    default: return nullptr;
    }
}

std::string radixConversion(int32_t kind, char letter)
{
    switch (kind) {
    case kArgBool:
    case kArgUInt8:
    case kArgChar:
    case kArgInt8:
    case kArgInt16:
    case kArgUInt16: return std::string("h") + letter;
    case kArgWChar:
    case kArgInt32:
    case kArgUInt32: return std::string(1, letter);
    case kArgLong:
    case kArgULong: return std::string("l") + letter;
    case kArgInt64:
    case kArgUInt64: return std::string("ll") + letter;
    default: return std::string();
    }
}

FormatArg byteRecord(const FormatArg& r)
{
    // Octal and hexadecimal of byte kinds print the byte; signed bytes are sign-extended first.
    FormatArg copy(r.value, r.kind);
    if (r.kind == kArgBool || r.kind == kArgUInt8)
        copy.value = static_cast<uint8_t>(r.value);
    else if (r.kind == kArgChar || r.kind == kArgInt8)
        copy.value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(r.value)));
    else if (r.kind == kArgWChar)
        copy.value = static_cast<uint32_t>(r.value);
    return copy;
}

std::string groupThousands(std::string number, size_t room)
{
    // A "," before every group of three counted from the right, where a digit stands before the insertion point,
    // as long as the grown text still fits.
    for (size_t i = number.size(); i > 3;) {
        i -= 3;
        if (!std::isdigit(static_cast<unsigned char>(number[i - 1])) || number.size() + 1 > room)
            break;
        number.insert(i, ",");
    }
    return number;
}

double asDouble(const FormatArg& r)
{
    double d;
    std::memcpy(&d, &r.value, sizeof d);
    return d;
}

std::string printFloat(const std::string& spec, char letter, const FormatArg& r)
{
    // Any "L" the format carried is dropped; the record's kind alone decides the extended form.
    std::string f = cleanSpec(spec);
    if (r.kind == kArgLongDouble) {
        f += 'L';
        f += letter;
        return cFormat(f, static_cast<long double>(asDouble(r)));
    }
    f += letter;
    return cFormat(f, asDouble(r));
}

std::string printPointer(uint64_t address)
{
    char tmp[32];
    std::snprintf(tmp, sizeof tmp, "0x%016llx", static_cast<unsigned long long>(address));
    return tmp;
}

// Wide text goes out in the narrow code page, UTF-8 here, whatever locale the program set: under the "C" locale
// the C library has no form for anything past ASCII and a name in a log line lost its letters.
std::string wideToUtf8(const wchar_t* text)
{
    return platform::toUtf8(text);
}

std::string printByKind(const std::string& spec, const FormatArg& r);

// Room left for the printed text; grouping separators are added only while they still fit.
constexpr size_t kUnlimited = static_cast<size_t>(-1);

std::string printDecimal(std::string spec, const FormatArg& r, size_t room = kUnlimited)
{
    const char* conv = decimalConversion(r.kind);
    if (!conv)
        return printByKind(spec, r);
    bool group = false;
    for (size_t i; (i = spec.find(',')) != std::string::npos;) {
        spec.erase(i, 1);
        group = true;
    }
    std::string text = printNumber(spec, conv, r);
    return group && text.size() <= room ? groupThousands(text, room) : text;
}

std::string printByKind(const std::string& spec, const FormatArg& r)
{
    switch (r.kind) {
    case kArgBool: return r.value ? "true" : "false";
    case kArgChar: return std::string(1, static_cast<char>(r.value));
    case kArgWChar: {
        const wchar_t wide[2] = {static_cast<wchar_t>(static_cast<uint32_t>(r.value)), 0};
        return wideToUtf8(wide);
    }
    case kArgText: {
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(r.value));
        return text ? std::string(text) : std::string("(null)");
    }
    case kArgWText: {
        const wchar_t* text = reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(r.value));
        return text ? wideToUtf8(text) : std::string("(null)");
    }
    case kArgPointer: return printPointer(r.value);
    case kArgFloat:
    case kArgDouble:
    case kArgLongDouble: return printFloat(spec, 'g', r);
    default: return printDecimal(spec, r);
    }
}

std::string printRecord(Family family, const std::string& spec, char letter, const FormatArg& r, size_t room)
{
    switch (family) {
    case Family::Decimal: return printDecimal(spec, r, room);
    case Family::Octal:
    case Family::Hex:
    case Family::HexUpper: {
        std::string conv = radixConversion(r.kind, family == Family::Octal ? 'o' : letter);
        if (conv.empty())
            return printByKind(spec, r);
        return printNumber(spec, conv.c_str(), byteRecord(r));
    }
    case Family::Float:
        if (r.kind == kArgFloat || r.kind == kArgDouble || r.kind == kArgLongDouble)
            return printFloat(spec, letter, r);
        return printByKind(spec, r);
    case Family::Pointer:
        if (r.kind == kArgText || r.kind == kArgWText || r.kind == kArgPointer)
            return printPointer(r.value);
        return printByKind(spec, r);
    default: return printByKind(spec, r);
    }
}

bool classify(char c, Family& family)
{
    switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'q':
    case 'Q': family = Family::Decimal; return true;
    case 'o': family = Family::Octal; return true;
    case 'x': family = Family::Hex; return true;
    case 'X': family = Family::HexUpper; return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': family = Family::Float; return true;
    case 'p':
    case '@': family = Family::Pointer; return true;
    case 't': family = Family::Thread; return true;
    case 's':
    case 'c':
    case '%':
    case ':':
    case '?':
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'I':
    case 'M':
    case 'N':
    case 'P':
    case 'R':
    case 'S':
    case 'T':
    case 'W':
    case 'Z':
    case 'a':
    case 'b':
    case 'm':
    case 'n':
    case 'r':
    case 'w': family = Family::ByKind; return true;
    default: return false;
    }
}

} // namespace

unsigned formatArgs(std::string* out, char* buffer, unsigned bufferSize, const char* format, const FormatArg* records,
                    unsigned count)
{
    // Formatting is used between a failing call and the code that reads its error; errno is kept for that code.
    const int savedErrno = errno;
    Sink sink(out, buffer, bufferSize);
    unsigned next = 0;
    const char* p = format ? format : "";
    while (*p && !sink.truncated()) {
        if (*p != '%') {
            sink.append(p, 1);
            ++p;
            continue;
        }
        if (p[1] == '%') {
            sink.append("%", 1);
            p += 2;
            continue;
        }
        // A conversion: gather its flags, width and precision until a conversion letter.
        std::string spec = "%";
        ++p;
        Family family = Family::ByKind;
        bool complete = false;
        while (*p) {
            char c = *p;
            if (c == 'h' || c == 'l' || c == 'z') {
                ++p;
                continue;
            }
            if (c == 'I' && p[1] == '6' && p[2] == '4') {
                p += 3;
                continue;
            }
            if (classify(c, family)) {
                ++p;
                complete = true;
                if (family == Family::Thread) {
                    FormatArg id(static_cast<uint64_t>(threadId()), kArgInt64);
                    std::string text = printNumber(spec, "lld", id);
                    sink.append(text.data(), text.size());
                } else if (next < count) {
                    std::string text =
                        printRecord(family, spec, c, records[next++], sink.growable() ? kUnlimited : sink.room());
                    sink.append(text.data(), text.size());
                } else {
                    // Whatever the conversion asked for, a missing argument says so.
                    sink.append(kMissingText, sizeof kMissingText - 1);
                }
                break;
            }
            spec += c;
            ++p;
        }
        if (!complete)
            break; // a format that ends inside a conversion drops it
    }
    unsigned written = sink.finish();
    errno = savedErrno;
    return written;
}
