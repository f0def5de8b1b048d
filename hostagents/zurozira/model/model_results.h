#pragma once
// Results the volume sets and volume groups share.

namespace model_results {

// A request that lacks what the operation needs (-EINVAL, as the appliance reads it).
constexpr int kInvalidArgument = -22;

} // namespace model_results
