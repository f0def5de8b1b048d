#pragma once
// The checksum of a configuration file taken piece by piece: the same value as BackupController::computeChecksum
// over the whole content (zero-padded to whole 32-bit words, fletcher32 seeded with 0xFFFFFFFF), without holding
// the content, so that files of any size (4 GiB and more too) are checked with a fixed buffer.
#include "hostagents/platform/handle.h"

#include <cstddef>
#include <cstdint>

class ConfigFileChecksum {
public:
    // Bytes read at a time from a file: whole blocks of the checksum.
    static constexpr size_t kReadSize = 1 << 20;

    ConfigFileChecksum();

    // The next bytes of the content, in pieces of any length.
    void add(const unsigned char* data, size_t length);
    // Appends the padding and gives the checksum; the object is then spent.
    uint32_t finish();

    // The checksum of the first `size` bytes of an open file, read from its start in pieces, short reads
    // retried. 0, or -1 when the file ends early or cannot be read (the last error then says why).
    static int ofFile(platform::HANDLE file, uint64_t size, uint32_t& checksum);

private:
    // Words summed between two foldings of the sums.
    static constexpr size_t kBlockWords = 256;
    static constexpr size_t kBlockBytes = kBlockWords * 2;

    void addBlock(const unsigned char* data, size_t words);

    uint32_t sum1_;
    uint32_t sum2_;
    uint64_t total_ = 0;
    // A block begun by an earlier piece.
    unsigned char pending_[kBlockBytes];
    size_t pendingBytes_ = 0;
};
