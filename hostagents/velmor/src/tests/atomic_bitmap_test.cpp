/*
 * Checks a bitmap kept in 64-bit words: how many words a bit count takes, which ranges are refused
 * and with what text, what a resize leaves behind, and that threads sharing a word lose no bits.
 */
#include "hostagents/velmor/src/atomic_bitmap.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Turns the exception into its message, so that a refusal can be compared as text. A call that
// throws nothing gives a text that no case expects.
template <typename Call>
std::string outOfRangeText(Call call)
{
    try {
        call();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(AtomicBitmapTest, A65BitBitmapHasTwoWordsAndRefusesBitsBeyondIt)
{
    AtomicBitmap bitmap;
    EXPECT_EQ(bitmap.wordCount(), 0u);
    bitmap.resize(65);
    EXPECT_EQ(bitmap.bitCount(), 65u);
    EXPECT_EQ(bitmap.wordCount(), 2u);
    // Bit 64 is bit 0 of word 1, so that word reads 1.
    bitmap.setRange(64, 1);
    EXPECT_EQ(bitmap.word(0), 0u);
    EXPECT_EQ(bitmap.word(1), 1u);
    EXPECT_TRUE(bitmap.test(64));
    EXPECT_FALSE(bitmap.test(63));

    struct Case {
        uint64_t first, count;
        const char* text; // null: accepted
    };
    // The start must lie below the bit count even for an empty range, so {65, 0} is refused. In
    // the last case 1 + (2^64 - 1) wraps to 0, which a plain check of the sum would let pass.
    const Case cases[] = {
        {0, 0, nullptr},
        {0, 65, nullptr},
        {64, 1, nullptr},
        {64, 2, "AtomicBitmap: bit to set, starting at bit 64 for 2 bits, is out of range of 65 total bits"},
        {65, 0, "AtomicBitmap: bit to set, starting at bit 65 for 0 bits, is out of range of 65 total bits"},
        {1, ~uint64_t(0),
         "AtomicBitmap: bit to set, starting at bit 1 for 18446744073709551615 bits, is out of "
         "range of 65 total bits"},
    };
    for (const Case& c : cases) {
        AtomicBitmap fresh;
        fresh.resize(65);
        if (!c.text)
            EXPECT_NO_THROW(fresh.setRange(c.first, c.count)) << c.first << "+" << c.count;
        else
            EXPECT_EQ(outOfRangeText([&] { fresh.setRange(c.first, c.count); }), c.text);
    }
    EXPECT_EQ(outOfRangeText([&] { bitmap.test(65); }), "AtomicBitmap: bit 65 is out of range of 65 total bits");
}

TEST(AtomicBitmapTest, RangesAcrossWordsSetExactlyTheirBitsAndResizeClears)
{
    AtomicBitmap bitmap;
    bitmap.resize(200);
    bitmap.setRange(60, 70); // the end of word 0, all of word 1, the start of word 2
    // The range ends before 60 + 70 = 130, the first bit left clear.
    for (uint64_t bit = 0; bit < 200; ++bit)
        ASSERT_EQ(bitmap.test(bit), bit >= 60 && bit < 130) << bit;
    EXPECT_EQ(bitmap.word(1), ~uint64_t(0));
    // Word 0 still held bits 60 to 63, so reading 0 afterwards shows that the old bits are
    // dropped.
    bitmap.resize(10);
    EXPECT_EQ(bitmap.wordCount(), 1u);
    EXPECT_EQ(bitmap.word(0), 0u);
}

TEST(AtomicBitmapTest, ThreadsSettingNeighbouringBitsOfOneWordLoseNone)
{
    AtomicBitmap bitmap;
    bitmap.resize(64 * 16);
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t)
        threads.emplace_back([&bitmap, t] {
            // Thread t sets every bit b with b % 4 == t, one at a time: all four share every word.
            for (uint64_t bit = t; bit < bitmap.bitCount(); bit += 4)
                bitmap.setRange(bit, 1);
        });
    for (std::thread& thread : threads)
        thread.join();
    // An unsynchronised read-modify-write could overwrite a neighbour's bit; a single lost bit
    // keeps its word from being all ones.
    for (uint64_t w = 0; w < bitmap.wordCount(); ++w)
        EXPECT_EQ(bitmap.word(w), ~uint64_t(0)) << w;
}

} // namespace
