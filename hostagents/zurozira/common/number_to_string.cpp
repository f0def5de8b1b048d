#include "hostagents/zurozira/common/number_to_string.h"

#include <charconv>

namespace {

// std::to_chars never consults the locale, so a process that changed its global locale still writes the
// plain form the appliance parses.
template <typename T>
std::string decimalText(T value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

} // namespace

std::string intToString(int32_t value) { return decimalText(value); }
std::string uintToString(uint32_t value) { return decimalText(value); }
std::string int64ToString(int64_t value) { return decimalText(value); }
std::string uint64ToString(uint64_t value) { return decimalText(value); }
std::string ushortToString(uint16_t value) { return decimalText(value); }
