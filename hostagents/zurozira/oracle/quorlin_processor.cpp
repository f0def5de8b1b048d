#include "hostagents/zurozira/oracle/quorlin_processor.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/database_option_names.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr uint64_t kBytesPerGiB = uint64_t(1) << 30;

// A size in GiB as the appliance writes it; anything but plain digits, or a size whose bytes overflow, reads as 0.
uint64_t gibToBytes(const std::string& text)
{
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return 0;
    return std::stoull(text) * kBytesPerGiB;
}

} // namespace

int QuorlinProcessor::initialize()
{
    std::string value;
    enabled_ = getOptionValue(options_, DatabaseOptionNames::kQuorlin, value) && value == "true";
    type_.clear();
    getOptionValue(options_, DatabaseOptionNames::kQuorlinType, type_);
    value.clear();
    getOptionValue(options_, "logstagingdisksize", value);
    logStagingDiskSize_ = gibToBytes(value);
    return 0;
}
