#include "hostagents/zurozira/flr/name_pool.h"

#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// Shared blocks are aligned for any request up to this; a stricter request gets a block of its own.
constexpr size_t kBlockAlignment = 64;

bool isPowerOfTwo(size_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Blocks that large are mapped on their own (the process keeps large blocks apart from its small ones), and each
// unmapping stops every processor the process runs on: a block freed goes to the next listing instead.
struct KeptBlocks {
    std::mutex mutex;
    std::vector<unsigned char*> blocks;
};

KeptBlocks& keptBlocks()
{
    static KeptBlocks* kept = new KeptBlocks; // never destroyed: pools of static objects may end after it
    return *kept;
}

bool keepable(size_t size, size_t alignment)
{
    return size == NamePool::kDefaultBlockSize && alignment == kBlockAlignment;
}

} // namespace

NamePool::NamePool(size_t blockSize) : blockSize_(blockSize == 0 ? kDefaultBlockSize : blockSize) {}

NamePool::~NamePool() { reset(); }

size_t NamePool::keptBlockCount()
{
    KeptBlocks& kept = keptBlocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.blocks.size();
}

NamePool::Block NamePool::newBlock(size_t size, size_t alignment)
{
    if (keepable(size, alignment)) {
        KeptBlocks& kept = keptBlocks();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (!kept.blocks.empty()) {
            unsigned char* memory = kept.blocks.back();
            kept.blocks.pop_back();
            return Block{memory, size, alignment};
        }
    }
    auto* memory = static_cast<unsigned char*>(::operator new(size == 0 ? 1 : size, std::align_val_t(alignment)));
    return Block{memory, size, alignment};
}

void* NamePool::allocate(size_t size, size_t alignment)
{
    if (!isPowerOfTwo(alignment))
        throw std::invalid_argument("NamePool: alignment must be a power of two");
    if (size > blockSize_ || alignment > kBlockAlignment) {
        size_t ownAlignment = alignment > kBlockAlignment ? alignment : kBlockAlignment;
        blocks_.reserve(blocks_.size() + 1);
        blocks_.insert(blocks_.begin(), newBlock(size, ownAlignment));
        return blocks_.front().memory;
    }
    if (lastIsShared_) {
        const Block& current = blocks_.back();
        // Blocks are aligned to kBlockAlignment, so aligning the offset aligns the address.
        size_t offset = (used_ + alignment - 1) & ~(alignment - 1);
        if (offset <= current.size && size <= current.size - offset) {
            used_ = offset + size;
            return current.memory + offset;
        }
    }
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(newBlock(blockSize_, kBlockAlignment));
    lastIsShared_ = true;
    used_ = size;
    return blocks_.back().memory;
}

void NamePool::reset()
{
    KeptBlocks& kept = keptBlocks();
    for (const Block& block : blocks_) {
        if (keepable(block.size, block.alignment)) {
            std::lock_guard<std::mutex> lock(kept.mutex);
            if (kept.blocks.size() < kKeptBlocks) {
                kept.blocks.push_back(block.memory);
                continue;
            }
        }
        ::operator delete(block.memory, std::align_val_t(block.alignment));
    }
    blocks_.clear();
    used_ = 0;
    lastIsShared_ = false;
}
