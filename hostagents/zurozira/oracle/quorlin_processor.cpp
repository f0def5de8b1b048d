/*
 * Turns the policy options text into the settings that the getters return. init looks up each key
 * and converts its text by the rule of that setting: whole GiB for the staging size, leading
 * digits for the purge retention, strict figures for the sizing values. The staging size has to be
 * read before the alternate location, whose flag depends on it. A key that is absent leaves its
 * setting alone, so defaults and values from setters or an earlier init survive.
 */
#include "hostagents/zurozira/oracle/quorlin_processor.h"

#include "hostagents/zurozira/common/numeric_option.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace {

constexpr unsigned kGibShift = 30;

// The figures' form: an optional sign, then only decimal digits; "-" negates modulo 2^64, as users of the stored
// figure expect of "-1". Anything else, an overflow included, converts to nothing.
std::optional<uint64_t> quorlinFigure(const std::string& text)
{
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        at = 1;
    // Catches the empty text as well as a lone sign, which would otherwise pass as 0.
    if (at == text.size())
        return std::nullopt;
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly 2^64 - 1 and passes; a 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? uint64_t{0} - value : value;
}

// The purge retention's count as atoi reads it: leading blanks, a sign, the leading digits; no digits give 0. A
// count past 32 bits is cut to the nearest bound rather than left to atoi's undefined result.
int64_t quorlinLeadingCount(const std::string& text)
{
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return 0;
    const bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+')
        ++at;
    int64_t value = 0;
    // The cap of 2^32 holds however many digits follow. It keeps the caller's multiplication by
    // 1440 far inside 64 bits, yet stays large enough to fail the caller's 32-bit check.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t{1} << 32);
    return negative ? -value : value;
}

} // namespace

bool unsignedOption(const std::string& optionName, const std::string& text, uint64_t& value)
{
    if (text.empty())
        return false;
    std::optional<uint64_t> read = readLeadingNumber(optionName, text, std::numeric_limits<uint64_t>::max());
    // The caller's value is written only on success, so a default put there beforehand survives a
    // failure.
    if (read)
        value = *read;
    return read.has_value();
}

bool gibibytesOption(const std::string& optionName, const std::string& text, uint64_t& count, uint64_t& bytes)
{
    if (text.empty())
        return false;
    // The limit is 2^34 - 1, the largest count whose shift by 30 loses no bits. "50GB" reads as 50
    // and gives 53687091200 bytes.
    std::optional<uint64_t> read =
        readLeadingNumber(optionName, text, std::numeric_limits<uint64_t>::max() >> kGibShift);
    if (!read)
        return false;
    count = *read;
    bytes = *read << kGibShift;
    return true;
}

void QuorlinProcessor::init()
{
    std::string value;
    if (getOptionValue(policyOptions_, "quorlin", value))
        enabled_ = value == "true";
    getOptionValue(policyOptions_, "quorlintype", type_);
    value.clear();
    if (getOptionValue(policyOptions_, "logstagingdisksize", value)) {
        uint64_t count = 0;
        // A failed conversion leaves the member untouched, so the 0 is set here; otherwise a size
        // from an earlier run would remain.
        if (!gibibytesOption("logstagingdisksize", value, count, logStagingDiskSize_))
            logStagingDiskSize_ = 0;
    }
    if (getOptionValue(policyOptions_, "logalterloc", alterLocation_))
        useAlternateLocation_ = !alterLocation_.empty() && logStagingDiskSize_ == 0;
    value.clear();
    // Only ever turned on: "daronly#false" does not undo a flag set before.
    if (getOptionValue(policyOptions_, "daronly", value) && value == "true")
        darOnly_ = true;
    readRetainMinutes();
    const std::pair<const char*, uint64_t*> figures[] = {{"logsizebuffer", &logSizeBuffer_},
                                                         {"logresizepercent", &logResizePercent_},
                                                         {"changerate", &changeRate_},
                                                         {"logbackupretention", &logBackupRetention_}};
    for (const auto& [key, member] : figures) {
        value.clear();
        if (!getOptionValue(policyOptions_, key, value))
            continue;
        // Text that does not convert keeps the old figure: "logsizebuffer" of "3d" leaves the
        // default 2.
        if (std::optional<uint64_t> figure = quorlinFigure(value))
            *member = *figure;
    }
}

void QuorlinProcessor::readRetainMinutes()
{
    std::string retention;
    std::string unit;
    if (!getOptionValue(policyOptions_, "logpurgeretention", retention) ||
        !getOptionValue(policyOptions_, "logpurgeretentunit", unit))
        return;
    const int64_t minutesPerUnit = unit == "day" ? 1440 : 60;
    // "7" with "day" gives 10080 minutes, with another unit 420. The largest count of days that
    // passes the check below is 1491308.
    const int64_t minutes = quorlinLeadingCount(retention) * minutesPerUnit;
    if (minutes > std::numeric_limits<int32_t>::max() || minutes < std::numeric_limits<int32_t>::min()) {
        LOG_WARN("Option logpurgeretention: %s %s is too long a time; the retention stays %d minutes", retention, unit,
                 retainMinutes_);
        return;
    }
    retainMinutes_ = static_cast<int32_t>(minutes);
}
