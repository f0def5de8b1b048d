/*
 * Checks the characters before converting, because strtoull alone would accept leading blanks and
 * a sign and stop quietly at a stray letter.
 */
#include "hostagents/platform/decimal_text.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

bool readDecimal(const std::string& text, uint64_t limit, uint64_t& value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits; longer text is refused even
    // when it only has leading zeros.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 20)
        return false;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    // 99999999999999999999 passes the length check but overflows, which strtoull tells through
    // errno alone; `value` is left untouched on failure.
    if (errno != 0 || parsed > limit)
        return false;
    value = parsed;
    return true;
}

} // namespace platform
