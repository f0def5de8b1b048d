// Dates and numbers of requests and configuration files: the number readers against the C library's strict
// conversions, and the date reader on any text and zone, where a zone offset moves the result by exactly itself.
// Input: the text, NUL, the zone, NUL, the daylight text.
#include "fuzz/fuzz_support.h"
#include "rux/common/utils/date_time_parse.h"
#include "rux/common/utils/number_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// strtoll/strtoull reading: white space, sign, digits; no digits or out of range is no value. Unsigned readings
// take no minus sign.
template <typename T, typename Convert>
std::optional<T> reference(const std::string& text, Convert convert, bool isUnsigned)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (isUnsigned && i < text.size() && text[i] == '-')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    auto value = convert(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE)
        return std::nullopt;
    return static_cast<T>(value);
}

void checkNumbers(const std::string& text)
{
    fuzz::require(parseLong(text) == reference<long>(text, std::strtol, false), "parseLong reads as strtol");
    fuzz::require(parseLongLong(text) == reference<long long>(text, std::strtoll, false),
                  "parseLongLong reads as strtoll");
    fuzz::require(parseUnsignedLong(text) == reference<unsigned long>(text, std::strtoul, true),
                  "parseUnsignedLong reads as strtoul");
    fuzz::require(parseUnsignedLongLong(text) == reference<unsigned long long>(text, std::strtoull, true),
                  "parseUnsignedLongLong reads as strtoull");
}

void checkDate(const std::string& text, const std::string& zone, const std::string& daylight)
{
    int64_t result = 0;
    (void)parseDateTime(text, zone, daylight, result);
    int64_t utc = 0;
    if (!parseDateTime(text, "UTC", daylight, utc))
        return;
    // A "+hhmm" zone of well-formed digits reads the same wall time that much earlier.
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(static_cast<unsigned char>(zone[1])) &&
        std::isdigit(static_cast<unsigned char>(zone[2])) && std::isdigit(static_cast<unsigned char>(zone[3])) &&
        std::isdigit(static_cast<unsigned char>(zone[4]))) {
        int64_t seconds =
            ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 + ((zone[3] - '0') * 10 + (zone[4] - '0')) * 60;
        int64_t shifted = 0;
        fuzz::require(parseDateTime(text, zone, daylight, shifted), "a date read in UTC reads in any offset zone");
        fuzz::require(shifted == utc + (zone[0] == '+' ? -seconds : seconds), "a zone offset moves the time by itself");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string text = fuzz::nextField(input, position);
    const std::string zone = fuzz::nextField(input, position);
    const std::string daylight = fuzz::nextField(input, position);
    checkNumbers(text);
    checkDate(text, zone, daylight);
    return 0;
}
