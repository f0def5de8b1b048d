#pragma once
// Decimal numbers read as the standard library's conversions read them (leading white space skipped, then an
// optional sign and digits; reading stops at the first other character), but a text that holds no number, or one
// out of range, gives no value instead of an exception, so that bad input from a file or a peer is reported as a
// failure by the caller.
#include <cstdint>
#include <optional>
#include <string_view>

std::optional<long> parseLong(std::string_view text);
std::optional<long long> parseLongLong(std::string_view text);
// Unsigned forms accept no minus sign: "-1" is not read as the largest value.
std::optional<unsigned long> parseUnsignedLong(std::string_view text);
std::optional<unsigned long long> parseUnsignedLongLong(std::string_view text);
