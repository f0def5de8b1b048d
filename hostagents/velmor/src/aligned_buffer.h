#pragma once
// A heap buffer whose start is aligned to 4096 bytes, as unbuffered (direct) reads and writes need. Made zeroed,
// unless its user fills every byte it uses: the copy makes one per file, where zeroing costs more than small files'
// copies.
#include <cstddef>
#include <cstdint>
#include <memory>

class AlignedBuffer {
public:
    static constexpr size_t kAlignment = 4096;
    enum class Fill { Zeroed, Uninitialized };

    explicit AlignedBuffer(size_t size, Fill fill = Fill::Zeroed);

    uint8_t* data() const { return start_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t* start_;
};

// A count rounded up to a multiple of 4096.
inline uint64_t roundUpTo4096(uint64_t count) { return (count + 4095) & ~uint64_t(4095); }
