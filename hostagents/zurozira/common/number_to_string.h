#pragma once

#include <cstdint>
#include <string>

// Decimal text of an integer as the classic locale writes it: plain digits, a leading "-" only for negative
// values, no grouping and no leading zeros. Attribute values and reply texts rely on this exact form.
std::string intToString(int32_t value);
std::string uintToString(uint32_t value);
std::string int64ToString(int64_t value);
std::string uint64ToString(uint64_t value);
std::string ushortToString(uint16_t value);
