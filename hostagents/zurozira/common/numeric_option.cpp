/*
 * Reads an option's leading decimal digits, after blanks or tabs, and refuses a value above the
 * caller's limit.
 */
#include "hostagents/zurozira/common/numeric_option.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

std::optional<uint64_t> readLeadingNumber(const std::string& option, const std::string& text, uint64_t limit)
{
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos || text[at] < '0' || text[at] > '9') {
        // A sign counts here too: a negative size must not wrap round into a huge one.
        LOG_WARN("Option %s has no usable number: '%s'; it is ignored\n", option, text);
        return std::nullopt;
    }
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // Tests before multiplying, so value cannot overflow. With limit 255, "255" passes since
        // 25 is not above (255 - 5) / 10 = 25; "256" fails since 25 exceeds (255 - 6) / 10 = 24.
        if (digit > limit || value > (limit - digit) / 10) {
            LOG_WARN("Option %s is out of range: '%s'; it is ignored\n", option, text);
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}
