/*
 * Keeps the bits in an array of 64-bit atomic words that resize replaces whole and setRange fills
 * one word at a time. Setters may run together, but resize swaps plain fields and must not overlap
 * any other call.
 */
#include "hostagents/velmor/src/atomic_bitmap.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

void AtomicBitmap::resize(uint64_t bitCount)
{
    // Rounds up without adding 63 first, which could overflow.
    uint64_t words = bitCount / 64 + (bitCount % 64 != 0 ? 1 : 0);
    if (words > SIZE_MAX / sizeof(std::atomic<uint64_t>))
        throw std::bad_array_new_length();
    std::unique_ptr<std::atomic<uint64_t>[]> array(new std::atomic<uint64_t>[static_cast<size_t>(words)]);
    // Before C++20, new leaves the atomics uninitialised.
    for (uint64_t i = 0; i < words; ++i)
        array[i].exchange(0);
    // Nothing changes until allocation has succeeded, so a throw keeps the old bitmap.
    words_ = std::move(array);
    bitCount_ = bitCount;
    wordCount_ = words;
}

void AtomicBitmap::setRange(uint64_t first, uint64_t count)
{
    // Subtracting avoids the overflow of first + count.
    if (first >= bitCount_ || count > bitCount_ - first)
        throw std::out_of_range("AtomicBitmap: bit to set, starting at bit " + std::to_string(first) + " for " +
                                std::to_string(count) + " bits, is out of range of " + std::to_string(bitCount_) +
                                " total bits");
    uint64_t bit = first, end = first + count;
    while (bit < end) {
        uint64_t index = bit / 64, shift = bit % 64;
        uint64_t inWord = std::min<uint64_t>(64 - shift, end - bit);
        // A full word is a separate case because shifting by 64 is undefined. Bits 60 to 69 take 4
        // bits of word 0, then 6 of word 1.
        uint64_t mask = (inWord == 64 ? ~uint64_t(0) : ((uint64_t(1) << inWord) - 1)) << shift;
        words_[index].fetch_or(mask);
        bit += inWord;
    }
}

bool AtomicBitmap::test(uint64_t bit) const
{
    if (bit >= bitCount_)
        throw std::out_of_range("AtomicBitmap: bit " + std::to_string(bit) + " is out of range of " +
                                std::to_string(bitCount_) + " total bits");
    // Unordered against concurrent setRange calls: a reader asks after the writers it depends on have finished.
    return (words_[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1;
}

uint64_t AtomicBitmap::word(uint64_t index) const
{
    return index < wordCount_ ? words_[index].load(std::memory_order_relaxed) : 0;
}
