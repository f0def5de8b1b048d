#include "hostagents/zurozira/oracle/quorlin_processor.h"

#include "hostagents/zurozira/common/numeric_option.h"
#include "hostagents/zurozira/common/option_list.h"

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
