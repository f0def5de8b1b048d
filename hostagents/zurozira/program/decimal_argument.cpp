/*
 * Converts decimal digits to a 64-bit number, writing value only on success.
 */
#include "hostagents/zurozira/program/decimal_argument.h"

bool parseDecimalArgument(const char* text, uint64_t& value)
{
    if (!text || !*text)
        return false;
    uint64_t result = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Tested before multiplying, because unsigned overflow wraps silently: after
        // 1844674407370955161 a 5 still fits, a 6 does not.
        if (result > (~uint64_t(0) - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}
