/*
 * Joins two callback-driven calls, one that hands out raw data and one that asks for it, by a pipe
 * between two threads. The trampolines lead each callback back to the EfsCopier passed as context.
 * pipeLock_ guards the closing of the pipe ends, and result_ collects the error of both sides.
 * copy uses up the pipe and both contexts, so an object serves one copy.
 */
#include "hostagents/velmor/win/efs_copier.h"

#include "hostagents/platform/anonymous_pipe.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"

namespace {

constexpr const char* kSource = "hostagents\\velmor\\win\\EfsCopier";

uint32_t exportTrampoline(const uint8_t* data, void* context, uint32_t length)
{
    return static_cast<EfsCopier*>(context)->exportCallback(data, length);
}

uint32_t importTrampoline(uint8_t* data, void* context, uint32_t* length)
{
    return static_cast<EfsCopier*>(context)->importCallback(data, length);
}

// Setting the context to null lets closeAll run again after copy has closed it.
void closeContext(platform::RawEncryptionContext& context)
{
    if (context != nullptr)
        platform::closeEncryptedFileRaw(context);
    context = nullptr;
}

} // namespace

EfsCopier::EfsCopier(const std::wstring& sourcePath, const std::wstring& targetPath, EfsProgress* progress)
    : sourcePath_(sourcePath), targetPath_(targetPath), progress_(progress)
{
    if (!platform::createPipe(&pipeRead_, &pipeWrite_, kPipeSize)) {
        ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
        message.formatFailed("CreatePipe");
        pipeRead_ = pipeWrite_ = nullptr;
        throw VL_ExcT<1>(message, kSource, __LINE__);
    }
    // The raw open calls return their error code directly, unlike createPipe, whose code comes
    // from getLastError. closeAll runs before each throw because the destructor is not called for
    // an object whose constructor throws.
    if (uint32_t code = platform::openEncryptedFileRawW(sourcePath_, 0, &exportContext_)) {
        closeAll();
        ApiErrorMessage message(static_cast<int32_t>(code));
        message.formatFailedFor("OpenEncryptedFileRaw(backup)", sourcePath_);
        throw VL_ExcT<2>(message, kSource, __LINE__);
    }
    if (uint32_t code = platform::openEncryptedFileRawW(targetPath_, platform::CREATE_FOR_IMPORT, &importContext_)) {
        closeAll();
        ApiErrorMessage message(static_cast<int32_t>(code));
        message.formatFailedFor("OpenEncryptedFileRaw(restore)", targetPath_);
        throw VL_ExcT<2>(message, kSource, __LINE__);
    }
}

EfsCopier::~EfsCopier()
{
    // The write end goes first: an import waiting for data returns only when it sees the end of
    // the pipe, and the join would otherwise hang.
    closePipeWrite();
    if (importThread_.joinable())
        importThread_.join();
    closeAll();
}

int32_t EfsCopier::copy()
{
    // The import must be running before the export starts, as a file larger than the pipe's buffer
    // would block the export with no reader.
    importThread_ = std::thread([this] { runImport(); });
    keepFirstError(platform::readEncryptedFileRaw(exportTrampoline, this, exportContext_));
    closeContext(exportContext_);
    // The import reads the end of the data once the write end is closed.
    closePipeWrite();
    importThread_.join();
    closeContext(importContext_);
    return result_.load();
}

void EfsCopier::runImport()
{
    // The error is kept before the read end closes, so the broken pipe this causes in the export
    // cannot take its place as the first error.
    keepFirstError(platform::writeEncryptedFileRaw(importTrampoline, this, importContext_));
    // Nobody reads any more: an export still writing fails at once instead of waiting on a full pipe.
    closePipeRead();
}

uint32_t EfsCopier::exportCallback(const uint8_t* block, uint32_t length)
{
    while (length > 0) {
        platform::HANDLE pipe;
        {
            // The lock covers only the copying of the handle. Held across a blocking write, it
            // would stop closePipeRead from closing the read end, which is what ends a write stuck
            // on a full pipe.
            std::lock_guard<std::mutex> lock(pipeLock_);
            pipe = pipeWrite_;
        }
        uint32_t written = 0;
        if (pipe == nullptr)
            return platform::ERROR_BROKEN_PIPE;
        if (!platform::writeFile(pipe, block, length, &written))
            return platform::getLastError();
        // Without progress the loop would never end, so this counts as a broken pipe. After a
        // partial write, say 60 of 100 bytes, the next pass sends the remaining 40.
        if (written == 0)
            return platform::ERROR_BROKEN_PIPE;
        block += written;
        length -= written;
    }
    return 0;
}

uint32_t EfsCopier::importCallback(uint8_t* buffer, uint32_t* length)
{
    uint32_t count = 0;
    // Read without the lock: during a copy only the import thread, which runs this callback,
    // closes pipeRead_.
    if (!platform::readFile(pipeRead_, buffer, *length, &count)) {
        uint32_t code = platform::getLastError();
        *length = 0;
        // The write end is closed and the pipe is empty: the end of the data.
        return code == platform::ERROR_BROKEN_PIPE ? 0 : code;
    }
    *length = count;
    if (progress_ != nullptr && count > 0) {
        if (progress_->examinedBytes)
            progress_->examinedBytes->fetch_add(count);
        if (progress_->copiedBytes) {
            // The product is truncated for each block: 65537 bytes at weight 0.5 add 32768. Weight
            // 1.0 skips the conversion to double.
            uint64_t weighted = progress_->weight == 1.0
                                    ? count
                                    : static_cast<uint64_t>(static_cast<double>(count) * progress_->weight);
            progress_->copiedBytes->fetch_add(weighted);
        }
    }
    return 0;
}

void EfsCopier::keepFirstError(uint32_t code)
{
    if (code == 0)
        return;
    int32_t none = 0;
    // Stores the code only while result_ is still 0, so whichever thread fails first wins without
    // a lock.
    result_.compare_exchange_strong(none, static_cast<int32_t>(code));
}

void EfsCopier::closePipeRead()
{
    std::lock_guard<std::mutex> lock(pipeLock_);
    if (pipeRead_ != nullptr)
        platform::closeHandle(pipeRead_);
    pipeRead_ = nullptr;
}

void EfsCopier::closePipeWrite()
{
    // The export thread writes only from inside readEncryptedFileRaw, which has returned whenever this is called.
    std::lock_guard<std::mutex> lock(pipeLock_);
    if (pipeWrite_ != nullptr)
        platform::closeHandle(pipeWrite_);
    pipeWrite_ = nullptr;
}

void EfsCopier::closeAll()
{
    closePipeRead();
    closePipeWrite();
    closeContext(exportContext_);
    closeContext(importContext_);
}
