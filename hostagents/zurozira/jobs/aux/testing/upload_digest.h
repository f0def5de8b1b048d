#pragma once
// The digest that the appliance computes for a file it uploads: HMAC-SHA-1 under the test installation's key, in
// lower-case hexadecimal.
#include <string>

namespace aux_testing {

std::string uploadDigestHex(const std::string& data);

} // namespace aux_testing
