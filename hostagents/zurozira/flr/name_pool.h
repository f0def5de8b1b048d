#pragma once
// A monotonic arena for the many small records and names of a folder or volume listing: memory comes from a few
// large blocks and is freed all together (reset or destruction), never piece by piece. What it hands out stays at
// its address until then. Blocks of the default size go back to a small store shared by every pool, for the next
// listing: a walk lists one folder after another on many threads.
#include <cstddef>
#include <cstdint>
#include <vector>

class NamePool {
public:
    static constexpr size_t kDefaultBlockSize = 65536;

    explicit NamePool(size_t blockSize = kDefaultBlockSize);
    ~NamePool();
    NamePool(const NamePool&) = delete;
    NamePool& operator=(const NamePool&) = delete;

    // size bytes aligned to alignment (a power of two; std::invalid_argument otherwise), from the current block,
    // or from a new block when the request does not fit in what is left. A request larger than a block gets a
    // block of its own, and the current block stays current. std::bad_alloc when memory runs out.
    void* allocate(size_t size, size_t alignment);

    // Frees every block.
    void reset();

    size_t blockSize() const { return blockSize_; }
    // Blocks of the default size freed and kept for the next pool, at most kKeptBlocks.
    static constexpr size_t kKeptBlocks = 64;
    static size_t keptBlockCount();
    // The blocks held now, own blocks of large requests included.
    size_t blockCount() const { return blocks_.size(); }

private:
    struct Block {
        unsigned char* memory;
        size_t size;
        size_t alignment;
    };

    Block newBlock(size_t size, size_t alignment);

    size_t blockSize_;
    // Large requests' own blocks at the front; the last block is the one being filled.
    std::vector<Block> blocks_;
    size_t used_ = 0; // bytes taken of the last block
    bool lastIsShared_ = false;
};
