#pragma once
// One bit per block, set by several I/O threads at once without a lock (each bit with an atomic OR on its word).
// Bit b is bit b mod 64 of word b / 64.
#include <atomic>
#include <cstdint>
#include <memory>

class AtomicBitmap {
public:
    // Plain fields, set by the owner before resize: the bytes the bitmap covers and the bytes one bit stands for.
    uint64_t coveredBytes = 0;
    uint64_t blockSize = 0;

    // A new array of ceil(bitCount / 64) words, all clear (std::bad_alloc when it cannot be had).
    void resize(uint64_t bitCount);
    // Sets [first, first + count). std::out_of_range unless first is a bit of the bitmap and the range ends inside
    // it (a first bit equal to the bit count is refused even for a count of 0).
    void setRange(uint64_t first, uint64_t count);
    // std::out_of_range for a bit beyond the bitmap.
    bool test(uint64_t bit) const;

    uint64_t bitCount() const { return bitCount_; }
    uint64_t wordCount() const { return wordCount_; }
    // For diagnostics and tests; 0 beyond the array.
    uint64_t word(uint64_t index) const;

private:
    uint64_t bitCount_ = 0;
    uint64_t wordCount_ = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> words_;
};
