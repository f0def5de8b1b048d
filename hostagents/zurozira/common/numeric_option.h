#pragma once
// Whole numbers in the appliance's option lists ("stagingdisksize#50"): read from the leading digits, so "50GB"
// is 50; every service reads such options through here. A value without leading digits, a negative one or one
// past the limit is no value at all: the caller treats the option as absent, and a WARN line names the option.
#include <cstdint>
#include <optional>
#include <string>

// The value of the option's text, at most `limit`; nullopt (logged) when it has no usable number.
std::optional<uint64_t> readLeadingNumber(const std::string& option, const std::string& text, uint64_t limit);
