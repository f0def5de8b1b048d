#pragma once
// One file or device of a dd copy. Direct (unbuffered) I/O moves only whole 4096-byte units at 4096-byte positions;
// a direct file therefore keeps a buffered twin handle on the same file, opened when first needed, through which
// every other transfer goes (the short last block of a file, a block size or position off the 4096 grid), so that
// such a transfer moves exactly its own bytes. Synchronous transfers go at the file's own position, which this
// object keeps for both handles.
#include "hostagents/velmor/src/file.h"

#include <cstdint>
#include <functional>
#include <string>

class DdFile {
public:
    explicit DdFile(const std::wstring& path) : main_(path), twin_(path) {}

    // File::open's type and disposition; false with the system's last error.
    bool open(uint32_t type, uint32_t disposition, bool direct, bool overlapped);
    void close();
    bool isOpen() const { return main_.isOpen(); }
    const std::wstring& path() const { return main_.path(); }

    uint64_t position() const { return position_; }
    void setPosition(uint64_t offset) { position_ = offset; }
    // The length of the file or device (positioning failures throw as File::seek does).
    uint64_t size();

    // At the position, which moves on by what was moved.
    bool read(void* buffer, uint32_t count, uint32_t* bytesRead);
    bool write(const void* buffer, uint32_t count);
    // As File::readAsync and File::writeAsync, at the given offset.
    bool readAsync(void* buffer, uint32_t count, uint64_t offset, AsyncIo& io);
    bool writeAsync(const void* buffer, uint32_t count, uint64_t offset, AsyncIo& io);

private:
    // The handle for a transfer of count bytes at offset: the main one where it can carry it, else the twin
    // (opened now); null with the last error when the twin cannot be opened.
    File* handleFor(uint64_t offset, uint32_t count);
    // One synchronous transfer at the position through the handle that can carry it; move does it and tells how
    // many bytes it moved.
    bool transfer(uint32_t count, const std::function<bool(File&, uint32_t&)>& move);
    // Puts the handle's own file pointer at the position.
    void place(File& file, uint64_t& pointer);

    File main_;
    File twin_;
    bool direct_ = false;
    uint64_t position_ = 0;
    // Where each handle's file pointer stands; unknown (all bits set) until it has been placed.
    uint64_t mainPointer_ = UINT64_MAX;
    uint64_t twinPointer_ = UINT64_MAX;
};
