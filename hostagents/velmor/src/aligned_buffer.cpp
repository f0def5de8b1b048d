/*
 * Allocates kAlignment - 1 spare bytes, so size usable bytes remain after the start moves up to
 * alignment.
 */
#include "hostagents/velmor/src/aligned_buffer.h"

AlignedBuffer::AlignedBuffer(size_t size, Fill fill)
    : size_(size),
      storage_(fill == Fill::Zeroed ? new uint8_t[size + kAlignment - 1]() : new uint8_t[size + kAlignment - 1])
{
    auto address = reinterpret_cast<uintptr_t>(storage_.get());
    // Address 4097 skips 4095 bytes; 8192 skips none.
    start_ = storage_.get() + ((kAlignment - address % kAlignment) % kAlignment);
}
