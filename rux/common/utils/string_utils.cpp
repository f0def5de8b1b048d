/*
 * Trims, folds, compares and formats short texts. The comparisons fold A to Z by hand, whereas
 * findNoCase, upperCased and trimSpace go through the C library and so follow the process's
 * locale. The prefix and suffix tests cut a view and hand it to equalsNoCase, and the copying
 * trims run the in-place ones on a copy. Functions that return a reference return their own
 * argument, so the result lives only as long as that string.
 */
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <locale>
#include <sstream>

// Both texts are taken by value and folded in place. Folding goes byte for byte, so the position
// found is also valid in the caller's text.
size_t findNoCase(std::string text, std::string pattern)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : pattern)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find(pattern);
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    // Also keeps b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

int compareNoCase(std::wstring_view a, std::wstring_view b)
{
    auto folded = [](wchar_t c) {
        // Units are compared as unsigned 32-bit values, so the order does not depend on whether
        // wchar_t is signed.
        auto unit = static_cast<uint32_t>(c);
        return unit >= L'A' && unit <= L'Z' ? unit - L'A' + L'a' : unit;
    };
    size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        uint32_t x = folded(a[i]), y = folded(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool startsWithNoCase(std::string_view text, std::string_view part)
{
    return text.size() >= part.size() && equalsNoCase(text.substr(0, part.size()), part);
}

bool endsWithNoCase(std::string_view text, std::string_view part)
{
    // The size test must come first: with a longer part the subtraction would wrap and substr
    // would throw.
    return text.size() >= part.size() && equalsNoCase(text.substr(text.size() - part.size()), part);
}

std::string trim(const std::string& text)
{
    static const char kBlanks[] = " \t\r\n";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string upperCased(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string trimSpace(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    // The cast matters: isspace is undefined for negative values other than EOF, which bytes above
    // 0x7F become where char is signed.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

std::string& trimRight(std::string& text, const char* set)
{
    if (!set)
        return text;
    size_t last = text.find_last_not_of(set);
    // npos means that no character is kept, so everything goes. Otherwise "ab//" with set "/" has
    // its last kept character at 1 and is cut from 2.
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::wstring& trimRight(std::wstring& text, const wchar_t* set)
{
    if (!set)
        return text;
    size_t last = text.find_last_not_of(set);
    text.erase(last == std::wstring::npos ? 0 : last + 1);
    return text;
}

std::string trimRightCopy(const std::string& text, const char* set)
{
    std::string copy = text;
    return trimRight(copy, set);
}

std::wstring trimRightCopy(const std::wstring& text)
{
    std::wstring copy = text;
    return trimRight(copy, L"\\");
}

std::wstring& trimLeftW(std::wstring& text)
{
    size_t first = text.find_first_not_of(L'/');
    // A text of slashes alone is erased whole.
    text.erase(0, first == std::wstring::npos ? text.size() : first);
    return text;
}

namespace {

template <typename T>
std::string classicDecimal(T value)
{
    std::ostringstream out;
    // A new stream takes the global locale, whose grouping could turn 1234567 into "1,234,567".
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

} // namespace

std::string toString(int32_t value) { return classicDecimal(value); }
std::string toString(uint32_t value) { return classicDecimal(value); }
