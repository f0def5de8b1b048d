#include "hostagents/zurozira/common/file_copy.h"

#include "hostagents/platform/anonymous_pipe.h"
#include "hostagents/platform/encrypted_file_raw.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/thread_start.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <thread>
#include <vector>

namespace {

constexpr uint32_t kCopyBufferSize = 524288;
constexpr uint32_t kPipeBufferSize = 65536;
using platform::kShareAll;
constexpr uint32_t kBackupFlags = platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_OPEN_REPARSE_POINT;
// Attributes that only their own mechanisms give a file (compression, the raw import, holes ...).
constexpr uint32_t kNotCopiedAttributes =
    platform::FILE_ATTRIBUTE_ENCRYPTED | platform::FILE_ATTRIBUTE_COMPRESSED | platform::FILE_ATTRIBUTE_REPARSE_POINT |
    platform::FILE_ATTRIBUTE_SPARSE_FILE | platform::FILE_ATTRIBUTE_DEVICE | platform::FILE_ATTRIBUTE_DIRECTORY;

// Closes a handle when the scope ends.
class HandleGuard {
public:
    explicit HandleGuard(platform::HANDLE handle = platform::INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~HandleGuard() { close(); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    platform::HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != platform::INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void reset(platform::HANDLE handle)
    {
        close();
        handle_ = handle;
    }
    void close()
    {
        if (valid()) {
            platform::ErrorPreserver keep;
            platform::closeHandle(handle_);
        }
        handle_ = platform::INVALID_HANDLE_VALUE;
    }

private:
    platform::HANDLE handle_;
};

// Removes what this call made, keeping the error of the step that failed for the caller.
void discardDestination(HandleGuard& destination, const std::wstring& path)
{
    platform::ErrorPreserver keep;
    destination.close();
    removePath(path, 0);
}

struct ImportState {
    platform::HANDLE pipe = platform::INVALID_HANDLE_VALUE;
};

uint32_t exportToPipe(const uint8_t* data, void* context, uint32_t length)
{
    auto pipe = static_cast<platform::HANDLE>(context);
    uint32_t written = 0;
    return platform::writeFile(pipe, data, length, &written) ? 0 : platform::getLastError();
}

uint32_t importFromPipe(uint8_t* data, void* context, uint32_t* length)
{
    auto* state = static_cast<ImportState*>(context);
    uint32_t got = 0;
    if (!platform::readFile(state->pipe, data, *length, &got)) {
        uint32_t code = platform::getLastError();
        *length = 0;
        return code == platform::ERROR_BROKEN_PIPE ? 0 : code;
    }
    *length = got;
    return 0;
}

// Copies the whole backup stream; true when all of it was written. Runs of file data go from file to file where the
// file systems can move them, at a fraction of the cost of carrying them through the buffer; the rest goes through
// the one buffer.
bool copyStreams(platform::HANDLE source, platform::HANDLE destination, const std::wstring& sourcePath,
                 const std::wstring& destinationPath)
{
    std::vector<uint8_t> buffer(kCopyBufferSize);
    void* readContext = nullptr;
    void* writeContext = nullptr;
    bool complete = false;
    for (;;) {
        if (!platform::backupMoveData(source, &readContext, destination, &writeContext, nullptr)) {
            LOG_WARN("copyFile: Failed moving file data from %s to %s: %s", sourcePath, destinationPath, SystemError());
            break;
        }
        uint32_t got = 0;
        if (!platform::backupRead(source, buffer.data(), kCopyBufferSize, &got, false, true, &readContext)) {
            LOG_WARN("copyFile: Failed reading %u bytes from %s: %s", kCopyBufferSize, sourcePath, SystemError());
            break;
        }
        if (got == 0) {
            complete = true;
            break;
        }
        uint32_t written = 0;
        if (!platform::backupWrite(destination, buffer.data(), got, &written, false, true, &writeContext)) {
            LOG_WARN("copyFile: Failed writing %u bytes to %s: %s", got, destinationPath, SystemError());
            break;
        }
    }
    platform::ErrorPreserver keep;
    uint32_t ignored = 0;
    platform::backupRead(source, nullptr, 0, &ignored, true, true, &readContext);
    platform::backupWrite(destination, nullptr, 0, &ignored, true, true, &writeContext);
    return complete;
}

// The target text of a symbolic link (false for any other entry, a reparse point of another kind included).
bool symbolicLinkTarget(const std::wstring& path, std::wstring& target)
{
    HandleGuard link(platform::openReparsePoint(path));
    uint32_t tag = 0;
    return link.valid() && platform::readReparseTarget(link.get(), tag, target) &&
           tag == platform::IO_REPARSE_TAG_SYMLINK;
}

// A symbolic link is copied as a link with the same target text (a relative one stays relative), never as the data
// it points to nor as an empty file; its own times follow.
bool copySymbolicLink(const std::wstring& source, const std::wstring& target, const std::wstring& destination,
                      uint32_t attributes, uint32_t flags)
{
    if (flags & kCopyFileOverwrite) {
        const uint32_t existing = platform::getFileAttributesW(destination);
        if (existing != platform::INVALID_FILE_ATTRIBUTES &&
            ((existing & platform::FILE_ATTRIBUTE_REPARSE_POINT) || !(existing & platform::FILE_ATTRIBUTE_DIRECTORY)))
            removePath(destination, kRemoveAsFile);
    }
    if (!platform::createSymbolicLinkW(destination, target, (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        LOG_WARN("copyFile: Failed to create the symbolic link %s: %s", destination, SystemError());
        return false;
    }
    HandleGuard in(platform::openReparsePoint(source));
    HandleGuard out(platform::openReparsePoint(destination));
    FILETIME created{};
    FILETIME accessed{};
    FILETIME written{};
    if (!in.valid() || !out.valid() || !platform::getFileTime(in.get(), &created, &accessed, &written) ||
        !platform::setFileTime(out.get(), &created, &accessed, &written)) {
        LOG_WARN("copyFile: Failed to copy the times of the symbolic link %s to %s: %s", source, destination,
                 SystemError());
        platform::ErrorPreserver keep;
        out.reset(platform::INVALID_HANDLE_VALUE);
        removePath(destination, kRemoveAsFile);
        return false;
    }
    return true;
}

// copyEncryptedFile, telling whether it opened (and so created or replaced) the destination.
bool copyEncryptedFileTo(const std::wstring& source, const std::wstring& destination, bool& destinationOpened)
{
    destinationOpened = false;
    platform::HANDLE readEnd;
    platform::HANDLE writeEnd;
    if (!platform::createPipe(&readEnd, &writeEnd, kPipeBufferSize)) {
        LOG_WARN("copyEncryptedFile: Failed to create an anonymous pipe: %s", SystemError());
        return false;
    }
    HandleGuard readGuard(readEnd);
    HandleGuard writeGuard(writeEnd);
    platform::RawEncryptionContext exportContext = nullptr;
    platform::RawEncryptionContext importContext = nullptr;
    if (uint32_t code = platform::openEncryptedFileRawW(source, 0, &exportContext)) {
        LOG_WARN("copyEncryptedFile: Failed to open %s for reading: %s", source,
                 SystemError(static_cast<int32_t>(code)));
        platform::setLastError(code);
        return false;
    }
    if (uint32_t code = platform::openEncryptedFileRawW(destination, platform::CREATE_FOR_IMPORT, &importContext)) {
        LOG_WARN("copyEncryptedFile: Failed to open %s for write: %s", destination,
                 SystemError(static_cast<int32_t>(code)));
        closeEncryptedFileRaw(exportContext);
        platform::setLastError(code);
        return false;
    }
    destinationOpened = true;
    // The import side closes the read end as soon as it stops, so an export with data left fails on the broken
    // pipe instead of waiting for ever for room in it.
    ImportState state;
    state.pipe = readGuard.get();
    uint32_t importCode = 0;
    std::thread importer;
    if (!platform::startThread(
            importer,
            [&] {
                importCode = platform::writeEncryptedFileRaw(importFromPipe, &state, importContext);
                readGuard.close();
            },
            "copyEncryptedFile")) {
        LOG_WARN("copyEncryptedFile: Failed to start the thread that writes %s: %s", destination, SystemError());
        platform::ErrorPreserver keep;
        closeEncryptedFileRaw(exportContext);
        closeEncryptedFileRaw(importContext);
        return false;
    }
    uint32_t exportCode = platform::readEncryptedFileRaw(exportToPipe, writeGuard.get(), exportContext);
    writeGuard.close();
    importer.join();
    closeEncryptedFileRaw(exportContext);
    closeEncryptedFileRaw(importContext);
    // An export stopped by the importer's early end reports the broken pipe; the importer's own error says why.
    if (exportCode != 0 && !(exportCode == platform::ERROR_BROKEN_PIPE && importCode != 0)) {
        LOG_WARN("copyEncryptedFile: Failed when reading from %s: %s", source,
                 SystemError(static_cast<int32_t>(exportCode)));
        platform::setLastError(exportCode);
        return false;
    }
    if (importCode != 0) {
        LOG_WARN("copyEncryptedFile: Failed when writing to %s: %s", destination,
                 SystemError(static_cast<int32_t>(importCode)));
        platform::setLastError(importCode);
        return false;
    }
    return true;
}

} // namespace

bool copyEncryptedFile(const std::wstring& source, const std::wstring& destination)
{
    bool destinationOpened = false;
    return copyEncryptedFileTo(source, destination, destinationOpened);
}

bool copyFile(const std::wstring& source, const std::wstring& destination, uint32_t flags)
{
    uint32_t attributes = platform::getFileAttributesW(source);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
        LOG_WARN("copyFile: Failed to read file attributes from %s: %s", source, SystemError());
        return false;
    }
    std::wstring linkTarget;
    if ((attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) && symbolicLinkTarget(source, linkTarget))
        return copySymbolicLink(source, linkTarget, destination, attributes, flags);
    HandleGuard in;
    HandleGuard out;
    // A directory that was there before is someone else's: a failed copy leaves it.
    bool createdHere = true;
    auto fail = [&] {
        if (createdHere)
            discardDestination(out, destination);
        return false;
    };
    if (attributes & platform::FILE_ATTRIBUTE_ENCRYPTED) {
        // The raw import creates its file whatever stands there: without the overwrite flag the name is claimed
        // first, so that an existing destination is refused before anything is written to it.
        bool claimed = false;
        if (!(flags & kCopyFileOverwrite) && !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY)) {
            HandleGuard claim(platform::createFileW(destination, platform::GENERIC_WRITE, kShareAll,
                                                    platform::CREATE_NEW, platform::FILE_FLAG_BACKUP_SEMANTICS));
            if (!claim.valid()) {
                LOG_WARN("copyFile: Failed to open %s for write: %s", destination, SystemError());
                return false;
            }
            claimed = true;
        }
        // A destination the raw copy never opened is as it was (the source or the pipe failed first): it stays,
        // unless this call made it.
        bool destinationOpened = false;
        if (!copyEncryptedFileTo(source, destination, destinationOpened)) {
            if (destinationOpened || claimed) {
                platform::ErrorPreserver keep;
                removePath(destination, 0);
            }
            return false;
        }
        in.reset(platform::createFileW(source, platform::FILE_READ_ATTRIBUTES, kShareAll, platform::OPEN_EXISTING,
                                       platform::FILE_FLAG_BACKUP_SEMANTICS));
        if (!in.valid()) {
            LOG_WARN("copyFile: Failed to open %s for read: %s", source, SystemError());
            return fail();
        }
        // Times are set through the handle, so it is opened for writing like the other destinations.
        out.reset(platform::createFileW(destination, platform::GENERIC_WRITE | platform::FILE_WRITE_ATTRIBUTES,
                                        kShareAll, platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS));
        if (!out.valid()) {
            LOG_WARN("copyFile: Failed to open %s for write: %s", destination, SystemError());
            return fail();
        }
    } else {
        in.reset(
            platform::createFileW(source, platform::GENERIC_READ, kShareAll, platform::OPEN_EXISTING, kBackupFlags));
        if (!in.valid()) {
            LOG_WARN("copyFile: Failed to open %s for read: %s", source, SystemError());
            return false;
        }
        bool isDirectory = (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
        uint32_t disposition = platform::OPEN_EXISTING;
        if (isDirectory) {
            if (!platform::createDirectoryW(destination)) {
                if (platform::getLastError() != platform::ERROR_ALREADY_EXISTS) {
                    LOG_WARN("copyFile: Failed to create directory %s: %s", destination, SystemError());
                    return false;
                }
                createdHere = false;
            }
        } else {
            disposition = (flags & kCopyFileOverwrite) ? platform::CREATE_ALWAYS : platform::CREATE_NEW;
        }
        out.reset(platform::createFileW(
            destination, platform::GENERIC_READ | platform::GENERIC_WRITE | platform::WRITE_OWNER | platform::WRITE_DAC,
            kShareAll, disposition, kBackupFlags));
        if (!out.valid()) {
            LOG_WARN("copyFile: Failed to open %s for write: %s", destination, SystemError());
            // A file that could not be opened is not ours (CREATE_NEW onto an existing one); a new folder is.
            return isDirectory ? fail() : false;
        }
        if ((attributes & platform::FILE_ATTRIBUTE_COMPRESSED) &&
            !platform::setCompression(out.get(), platform::COMPRESSION_FORMAT_DEFAULT)) {
            LOG_WARN("copyFile: Failed to enable compression on %s: %s", destination, SystemError());
            return fail();
        }
        if (!copyStreams(in.get(), out.get(), source, destination))
            return fail();
    }
    FILETIME created{};
    FILETIME accessed{};
    FILETIME written{};
    if (!platform::getFileTime(in.get(), &created, &accessed, &written)) {
        LOG_WARN("copyFile: Failed to read file times from %s: %s", source, SystemError());
        return fail();
    }
    if (!platform::setFileTime(out.get(), &created, &accessed, &written)) {
        LOG_WARN("copyFile: Failed to set file times on %s: %s", destination, SystemError());
        return fail();
    }
    if (!platform::setFileAttributesW(destination, attributes & ~kNotCopiedAttributes)) {
        LOG_WARN("copyFile: Failed to set file attributes on %s: %s", destination, SystemError());
        return fail();
    }
    return true;
}
