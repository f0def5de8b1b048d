#include "hostagents/velmor/src/dd_file.h"

#include "hostagents/velmor/src/aligned_buffer.h"

#include <functional>

namespace {

bool onGrid(uint64_t value) { return value % AlignedBuffer::kAlignment == 0; }

} // namespace

bool DdFile::open(uint32_t type, uint32_t disposition, bool direct, bool overlapped)
{
    direct_ = direct;
    uint32_t flags = (direct ? File::kUnbuffered : 0) | (overlapped ? File::kOverlapped : 0);
    OpTimer untimed;
    if (!main_.open(type, disposition, flags, untimed))
        return false;
    mainPointer_ = 0;
    return true;
}

void DdFile::close()
{
    main_.close();
    twin_.close();
}

uint64_t DdFile::size()
{
    mainPointer_ = main_.seekToEnd();
    return mainPointer_;
}

File* DdFile::handleFor(uint64_t offset, uint32_t count)
{
    if (!direct_ || (onGrid(offset) && onGrid(count)))
        return &main_;
    if (!twin_.isOpen()) {
        uint32_t flags = main_.flags() & ~File::kUnbuffered;
        OpTimer untimed;
        if (!twin_.open(main_.type(), File::kOpenExisting, flags, untimed))
            return nullptr;
        twinPointer_ = 0;
    }
    return &twin_;
}

void DdFile::place(File& file, uint64_t& pointer)
{
    if (pointer != position_)
        file.seek(position_);
    pointer = position_;
}

bool DdFile::transfer(uint32_t count, const std::function<bool(File&, uint32_t&)>& move)
{
    File* file = handleFor(position_, count);
    if (!file)
        return false;
    uint64_t& pointer = file == &main_ ? mainPointer_ : twinPointer_;
    place(*file, pointer);
    uint32_t moved = 0;
    if (!move(*file, moved)) {
        pointer = UINT64_MAX; // a failed transfer may have moved the pointer any distance
        return false;
    }
    position_ += moved;
    pointer = position_;
    return true;
}

bool DdFile::read(void* buffer, uint32_t count, uint32_t* bytesRead)
{
    *bytesRead = 0;
    return transfer(count, [&](File& file, uint32_t& moved) {
        OpTimer untimed;
        bool ok = file.read(buffer, count, bytesRead, untimed);
        moved = *bytesRead;
        return ok;
    });
}

bool DdFile::write(const void* buffer, uint32_t count)
{
    return transfer(count, [&](File& file, uint32_t& moved) {
        OpTimer untimed;
        moved = count;
        return file.write(buffer, count, untimed);
    });
}

bool DdFile::readAsync(void* buffer, uint32_t count, uint64_t offset, AsyncIo& io)
{
    File* file = handleFor(offset, count);
    return file && file->readAsync(buffer, count, offset, io);
}

bool DdFile::writeAsync(const void* buffer, uint32_t count, uint64_t offset, AsyncIo& io)
{
    File* file = handleFor(offset, count);
    return file && file->writeAsync(buffer, count, offset, io);
}
