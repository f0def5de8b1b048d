/*
 * Turns a setting's text into a 32-bit number that lies within the caller's range.
 * configIntInRange fetches the text through ConnectorConfig, intInRange chooses between that text,
 * the key's default and the lower bound, and parseDecimal decides what counts as a number. No
 * state is kept here, so each call looks the setting up again.
 */
#include "hostagents/zurozira/core/config_numbers.h"

#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <charconv>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

bool parseDecimal(const std::string& text, int64_t& number)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    // One optional sign, then digits only. from_chars takes "-" itself but not "+".
    size_t digits = begin;
    if (digits < end && (text[digits] == '+' || text[digits] == '-'))
        ++digits;
    if (digits == end)
        return false;
    // Checking the digits here also refuses a second sign: "+-5" would otherwise lose its "+"
    // below and be read as -5.
    for (size_t i = digits; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    if (text[begin] == '+')
        ++begin;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, value, 10);
    if (ec != std::errc() || ptr != text.data() + end)
        return false;
    // Set on success only; a number beyond 64 bits has already left through the from_chars error.
    number = value;
    return true;
}

int32_t intInRange(const std::string& value, const std::string& defaultValue, int32_t min, int32_t max, bool& adjusted)
{
    if (max < min)
        std::swap(min, max);
    adjusted = false;
    int64_t number = 0;
    if (!parseDecimal(value, number)) {
        adjusted = true;
        if (!parseDecimal(defaultValue, number))
            number = min;
    }
    // The default is clamped as well, so the cast to 32 bits below cannot lose anything. With a
    // range of 1 to 86400, "0" gives 1 and "100000" gives 86400.
    if (number < min || number > max) {
        adjusted = true;
        number = std::clamp<int64_t>(number, min, max);
    }
    return static_cast<int32_t>(number);
}

int32_t configIntInRange(ConnectorConfig& config, int keyId, int32_t min, int32_t max)
{
    const ConfigKey* key = findConfigKey(keyId);
    std::string value = config.getValue(keyId);
    bool adjusted = false;
    int32_t number = intInRange(value, key ? key->defaultValue : "", min, max, adjusted);
    if (adjusted) {
        LOG_WARN("configIntInRange - value \"%s\" of key %s is not a number from %d to %d; using %d", value,
                 key ? key->name : "?", min, max, number);
    }
    return number;
}

int32_t configIntInRange(int keyId, int32_t min, int32_t max)
{
    return configIntInRange(*ConnectorConfig::instance(), keyId, min, max);
}
