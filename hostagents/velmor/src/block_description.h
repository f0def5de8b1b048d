#pragma once
// The diagnostic text that verification logs for a block whose source and target differ: what the file's change
// record says of the block, whether the two buffers are zero, and whether the copy wrote the block. Each piece
// starts on a line of its own, so one difference makes one multi-line log entry.
#include "hostagents/velmor/src/changed_blocks.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Whether the copy marked a block as written; empty when the file has no block map.
using WrittenBlockQuery = std::function<bool(uint64_t block)>;

// The grain is the change bitmap's block size when the file has a reliable bitmap, else 4,096 bytes; the block is
// offset / grain. The zero checks cover the first min(length, 4,096) bytes of each buffer.
std::string describeBlock(const ChangedBlocks& changes, const WrittenBlockQuery& written, uint64_t offset,
                          const uint8_t* source, const uint8_t* target, size_t length);
