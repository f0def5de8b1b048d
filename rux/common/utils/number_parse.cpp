/*
 * Reads decimal numbers without exceptions or errno. One shared scanner handles white space, sign
 * and digits and collects the magnitude in an unsigned type, refusing overflow as it goes. The
 * signed wrapper then applies the sign and the narrower signed range, while the unsigned wrapper
 * forbids a minus and returns the magnitude as it is.
 */
#include "rux/common/utils/number_parse.h"

#include <cctype>
#include <limits>
#include <type_traits>

namespace {

// Skips leading white space and reads an optional sign and at least one decimal digit.
template <typename Unsigned>
bool readMagnitude(std::string_view text, bool allowMinus, bool& negative, Unsigned& magnitude)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        if (negative && !allowMinus)
            return false;
        ++i;
    }
    // The digit must follow the sign directly, so "-" and "+ 5" give no value.
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    magnitude = 0;
    const Unsigned max = std::numeric_limits<Unsigned>::max();
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        Unsigned digit = static_cast<Unsigned>(text[i] - '0');
        // Checked before multiplying, because unsigned arithmetic would wrap silently. With a
        // maximum of 255 and 25 read so far, a 5 passes (25 <= 25) and a 6 is refused (25 > 24).
        if (magnitude > (max - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    return true;
}

template <typename Signed>
std::optional<Signed> parseSigned(std::string_view text)
{
    using Unsigned = std::make_unsigned_t<Signed>;
    bool negative;
    Unsigned magnitude;
    if (!readMagnitude(text, true, negative, magnitude))
        return std::nullopt;
    // The negative side reaches one further: for a 32-bit type the limit is 2147483647, or
    // 2147483648 after a minus.
    const Unsigned limit = static_cast<Unsigned>(std::numeric_limits<Signed>::max()) + (negative ? 1u : 0u);
    if (magnitude > limit)
        return std::nullopt;
    // The minimum's magnitude does not fit the signed type, so it is returned directly instead of
    // being cast and negated.
    if (negative)
        return magnitude == limit ? std::numeric_limits<Signed>::min() : -static_cast<Signed>(magnitude);
    return static_cast<Signed>(magnitude);
}

template <typename Unsigned>
std::optional<Unsigned> parseUnsigned(std::string_view text)
{
    bool negative;
    Unsigned magnitude;
    if (!readMagnitude(text, false, negative, magnitude))
        return std::nullopt;
    return magnitude;
}

} // namespace

std::optional<long> parseLong(std::string_view text) { return parseSigned<long>(text); }
std::optional<long long> parseLongLong(std::string_view text) { return parseSigned<long long>(text); }
std::optional<unsigned long> parseUnsignedLong(std::string_view text) { return parseUnsigned<unsigned long>(text); }
std::optional<unsigned long long> parseUnsignedLongLong(std::string_view text)
{
    return parseUnsigned<unsigned long long>(text);
}
