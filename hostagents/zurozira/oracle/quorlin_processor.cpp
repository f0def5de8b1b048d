#include "hostagents/zurozira/oracle/quorlin_processor.h"

#include "hostagents/zurozira/common/numeric_option.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <limits>

namespace {

constexpr unsigned kGibShift = 30;

} // namespace

bool unsignedOption(const std::string& optionName, const std::string& text, uint64_t& value)
{
    if (text.empty())
        return false;
    std::optional<uint64_t> read = readLeadingNumber(optionName, text, std::numeric_limits<uint64_t>::max());
    if (read)
        value = *read;
    return read.has_value();
}

bool gibibytesOption(const std::string& optionName, const std::string& text, uint64_t& count, uint64_t& bytes)
{
    if (text.empty())
        return false;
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
        gibibytesOption("logstagingdisksize", value, count, logStagingDiskSize_);
    }
    if (getOptionValue(policyOptions_, "logalterloc", alterLocation_))
        useAlternateLocation_ = !alterLocation_.empty() && logStagingDiskSize_ == 0;
    value.clear();
    if (getOptionValue(policyOptions_, "daronly", value))
        darOnly_ = value == "true";
    readRetainMinutes();
    const std::pair<const char*, uint64_t*> figures[] = {{"logsizebuffer", &logSizeBuffer_},
                                                         {"logresizepercent", &logResizePercent_},
                                                         {"changerate", &changeRate_},
                                                         {"logbackupretention", &logBackupRetention_}};
    for (const auto& [key, member] : figures) {
        value.clear();
        if (getOptionValue(policyOptions_, key, value))
            unsignedOption(key, value, *member);
    }
}

void QuorlinProcessor::readRetainMinutes()
{
    std::string retention;
    std::string unit;
    if (!getOptionValue(policyOptions_, "logpurgeretention", retention) ||
        !getOptionValue(policyOptions_, "logpurgeretentunit", unit))
        return;
    uint64_t count = 0;
    if (!unsignedOption("logpurgeretention", retention, count))
        return;
    const uint64_t minutesPerUnit = unit == "day" ? 1440 : 60;
    if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) / minutesPerUnit) {
        LOG_WARN("Option logpurgeretention: %s %s is too long a time; the retention stays %d minutes", retention, unit,
                 retainMinutes_);
        return;
    }
    retainMinutes_ = static_cast<int32_t>(count * minutesPerUnit);
}
