#pragma once
// How NAS mount properties read their values: a flag is true exactly for "true"; a number is a signed decimal
// 64-bit value, 0 when the text holds none.
#include <cstdint>
#include <string>

bool mountPropFlag(const std::string& value);
int64_t mountPropNumber(const std::string& value);
