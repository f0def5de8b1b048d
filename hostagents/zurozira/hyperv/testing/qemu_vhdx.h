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

// Creates an empty image of a qemu format ("vhdx", or "vpc" for a VHD) of about `size` bytes (qemu may round it).
bool makeQemuImage(const std::string& path, const std::string& format, uint64_t size);
// The virtual size that `qemu-img info --output=json` states; false when the tool fails.
bool qemuVirtualSize(const std::string& path, uint64_t& size);

// Writes `length` bytes of `pattern` at a virtual offset of a VHDX; false when qemu-io fails.
bool qemuWritePattern(const std::string& path, uint64_t offset, uint64_t length, uint8_t pattern);
// The virtual disk of a VHDX as a raw image file (qemu-img convert); false when the tool fails.
bool qemuConvertToRaw(const std::string& path, const std::string& rawPath);

// qemu-img check of a VHDX at a Linux path finds nothing wrong.
bool qemuCheckClean(const std::string& path);
// qemu-img compare of two images (formats "vhdx" or "raw") finds the same virtual bytes.
bool qemuCompare(const std::string& first, const std::string& firstFormat, const std::string& second,
                 const std::string& secondFormat);

// The change list that stands beside a disk for change tracking ("<disk>.changes"): it answers for the references
// `ids` with the ranges given.
void writeChangeList(const std::string& diskPath, const std::vector<std::string>& ids,
                     const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

} // namespace hyperv_testing
