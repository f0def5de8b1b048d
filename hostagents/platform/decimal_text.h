#pragma once
// Numbers kept as text in the platform root's state files (volumes.xml, side records): plain decimal digits only,
// no sign, blanks or exponent, since these files are edited by hand and a stray character must not pass as a value.
#include <cstdint>
#include <string>

namespace platform {

// The value of an all-digit text that is not above limit; false for anything else.
bool readDecimal(const std::string& text, uint64_t limit, uint64_t& value);

} // namespace platform
