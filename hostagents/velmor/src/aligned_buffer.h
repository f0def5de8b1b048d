#pragma once
// An I/O buffer whose start is aligned to 4,096 bytes, so unbuffered (direct) reads and writes can use it.
#include <cstddef>
#include <cstdint>
#include <memory>

class AlignedBuffer {
public:
    static constexpr size_t kAlignment = 4096;

    explicit AlignedBuffer(size_t size)
        : size_(size), storage_(new uint8_t[size + kAlignment - 1]),
          start_(reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage_.get()) + kAlignment - 1) &
                                            ~static_cast<uintptr_t>(kAlignment - 1)))
    {}

    uint8_t* data() const { return start_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t* start_;
};
