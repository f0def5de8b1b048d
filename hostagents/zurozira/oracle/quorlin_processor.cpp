#include "hostagents/zurozira/oracle/quorlin_processor.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/number_parse.h"

#include <limits>

namespace {

constexpr unsigned kGibShift = 30;

} // namespace

bool unsignedOption(const std::string& optionName, const std::string& text, uint64_t& value)
{
    if (text.empty())
        return false;
    std::optional<unsigned long long> parsed = parseUnsignedLongLong(text);
    if (!parsed) {
        LOG_WARN("Option %s: \"%s\" is not a whole non-negative number that fits in 64 bits; taken as not set\n",
                 optionName, text);
        return false;
    }
    value = *parsed;
    return true;
}

bool gibibytesOption(const std::string& optionName, const std::string& text, uint64_t& count, uint64_t& bytes)
{
    uint64_t read = 0;
    if (!unsignedOption(optionName, text, read))
        return false;
    if (read > (std::numeric_limits<uint64_t>::max() >> kGibShift)) {
        LOG_WARN("Option %s: %s GiB does not fit in 64 bits of bytes; taken as not set\n", optionName, text);
        return false;
    }
    count = read;
    bytes = read << kGibShift;
    return true;
}

void QuorlinProcessor::initialize()
{
    std::string value;
    enabled_ = getOptionValue(policyOptions_, "quorlin", value) && value == "true";
    type_.clear();
    getOptionValue(policyOptions_, "quorlintype", type_);
    value.clear();
    getOptionValue(policyOptions_, "logstagingdisksize", value);
    uint64_t count = 0;
    logStagingDiskSize_ = 0;
    gibibytesOption("logstagingdisksize", value, count, logStagingDiskSize_);
}
