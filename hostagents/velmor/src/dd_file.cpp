/*
 * Carries each transfer of a dd copy through one of two handles on the same path. For synchronous
 * transfers, transfer() asks handleFor() which handle fits, place() moves that handle's file
 * pointer if needed, and the shared position advances by the bytes moved; the async calls pass
 * their own offset and leave that position alone. open() must come first, since the twin takes its
 * type and flags from the main handle.
 */
#include "hostagents/velmor/src/dd_file.h"

#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/velmor/src/path_rules.h"

#include <functional>

namespace {

bool onGrid(uint64_t value) { return value % AlignedBuffer::kAlignment == 0; }

// "\\.\C:", "\\.\PhysicalDrive2", "\\?\Volume{...}\": a whole volume or drive, whose handle the platform may give
// over the volume's folder.
bool namesVolumeOrDrive(const std::wstring& path)
{
    if (pathStartsWithNoCase(path, L"\\\\.\\"))
        return true;
    std::wstring device = path;
    if (!device.empty() && device.back() == L'\\')
        device.pop_back();
    // Nothing may follow the closing brace but one backslash, or the path names something inside
    // the volume. The search starts at 4, past the prefix.
    return pathStartsWithNoCase(device, L"\\\\?\\Volume{") && device.back() == L'}' &&
           device.find(L'\\', 4) == std::wstring::npos;
}

} // namespace

bool DdFile::open(uint32_t type, uint32_t disposition, bool direct, bool overlapped)
{
    direct_ = direct;
    uint32_t flags = (direct ? File::kUnbuffered : 0) | (overlapped ? File::kOverlapped : 0);
    OpTimer untimed;
    if (!main_.open(type, disposition, flags, untimed))
        return false;
    // The engine opens with backup semantics, which lets a folder open too; dd copies files, volumes and drives,
    // and refuses a folder as Windows refuses to open one for data.
    platform::ByHandleFileInformation information;
    if (!namesVolumeOrDrive(main_.path()) && platform::getFileInformationByHandle(main_.handle(), information) &&
        (information.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        main_.close();
        platform::setLastError(platform::ERROR_ACCESS_DENIED);
        return false;
    }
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
    // Measuring moves the main handle's pointer, so the new place is recorded and the next
    // transfer seeks back if it must.
    mainPointer_ = main_.seekToEnd();
    return mainPointer_;
}

File* DdFile::handleFor(uint64_t offset, uint32_t count)
{
    // With a 10000-byte file read directly in 4096-byte blocks, the third read returns 1808 bytes
    // through the main handle; the position is then 10000, off the grid, so the read that finds
    // the end goes through the twin.
    if (!direct_ || (onGrid(offset) && onGrid(count)))
        return &main_;
    if (!twin_.isOpen()) {
        uint32_t flags = main_.flags() & ~File::kUnbuffered;
        OpTimer untimed;
        // The main handle's disposition is not repeated: kCreateAlways here would empty the file
        // in mid-copy.
        if (!twin_.open(main_.type(), File::kOpenExisting, flags, untimed))
            return nullptr;
        twinPointer_ = 0;
    }
    return &twin_;
}

void DdFile::place(File& file, uint64_t& pointer)
{
    // Only a handle left behind, by use of the other one or by setPosition(), has to seek.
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
