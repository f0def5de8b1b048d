#include "hostagents/zurozira/flr/name_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(NamePoolTest, PacksAlignedRequestsIntoBlocksAndGivesLargeOnesTheirOwn)
{
    NamePool pool(256);
    struct Case {
        size_t size;
        size_t alignment;
        size_t blocksAfter;
    };
    const Case cases[] = {
        {10, 1, 1},   // first block
        {8, 8, 1},    // aligned after the ten bytes
        {200, 16, 1}, // still fits
        {64, 4, 2},   // does not fit: a new block
        {1000, 8, 3}, // larger than a block: a block of its own
        {16, 8, 3},   // the block being filled is still the current one
        {32, 256, 4}, // stricter alignment than the blocks have: its own block
        {256, 1, 5},  // exactly a block: a new shared block
    };
    unsigned char* previous[std::size(cases)] = {};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        auto* memory = static_cast<unsigned char*>(pool.allocate(c.size, c.alignment));
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(address(memory) % c.alignment, 0u);
        EXPECT_EQ(pool.blockCount(), c.blocksAfter);
        std::memset(memory, static_cast<int>(i + 1), c.size);
        previous[i] = memory;
    }
    // Nothing handed out overlapped: each range still holds its own filler.
    for (size_t i = 0; i < std::size(cases); ++i)
        for (size_t b = 0; b < cases[i].size; ++b)
            ASSERT_EQ(previous[i][b], i + 1) << i << " byte " << b;
    EXPECT_EQ(address(previous[5]), address(previous[3]) + 64) << "the small request did not go into the current block";

    pool.reset();
    EXPECT_EQ(pool.blockCount(), 0u);
    EXPECT_NE(pool.allocate(4, 4), nullptr);
    EXPECT_EQ(pool.blockCount(), 1u);
}

TEST(NamePoolTest, RefusesAnAlignmentThatIsNotAPowerOfTwo)
{
    NamePool pool;
    EXPECT_EQ(pool.blockSize(), NamePool::kDefaultBlockSize);
    for (size_t alignment : {size_t(0), size_t(3), size_t(24)})
        EXPECT_THROW(pool.allocate(8, alignment), std::invalid_argument) << alignment;
    EXPECT_EQ(pool.blockCount(), 0u);
}

} // namespace

// One listing after another: the blocks of a pool that ends serve the next pool, never two live pools at once, and
// the store keeps no more than its bound however many pools end together.
TEST(NamePoolTest, BlocksOfEndedPoolsServeTheNextAndTheStoreStaysBounded)
{
    const void* first = nullptr;
    {
        NamePool pool;
        first = pool.allocate(16, 8);
    }
    const size_t keptBefore = NamePool::keptBlockCount();
    ASSERT_GE(keptBefore, 1u);
    {
        NamePool again;
        EXPECT_EQ(again.allocate(16, 8), first) << "the freed block was not used again";
        EXPECT_EQ(NamePool::keptBlockCount(), keptBefore - 1);
        NamePool beside;
        const void* other = beside.allocate(16, 8);
        EXPECT_NE(other, first);
    }
    {
        std::vector<std::unique_ptr<NamePool>> many;
        for (size_t i = 0; i < 2 * NamePool::kKeptBlocks; ++i) {
            many.push_back(std::make_unique<NamePool>());
            many.back()->allocate(8, 8);
        }
    }
    EXPECT_EQ(NamePool::keptBlockCount(), NamePool::kKeptBlocks);
    // A pool of another block size keeps its blocks to itself.
    {
        NamePool small(256);
        small.allocate(8, 8);
    }
    EXPECT_EQ(NamePool::keptBlockCount(), NamePool::kKeptBlocks);
}
