#pragma once
// Real base VHDX files made by qemu-img, with data written by qemu-io at given offsets.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hyperv_testing {

// Whether qemu-img and qemu-io can be run; tests that need them skip otherwise.
bool haveQemuTools();
// Creates a dynamic VHDX of `virtualSize` bytes with `blockSize`-byte blocks at a Linux path and writes `length`
// bytes at each `offset`; false when a tool fails.
bool makeQemuVhdx(const std::string& path, uint64_t virtualSize, uint32_t blockSize,
                  const std::vector<std::pair<uint64_t, uint64_t>>& writes);

} // namespace hyperv_testing
