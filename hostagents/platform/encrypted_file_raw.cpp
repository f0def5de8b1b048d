#include "hostagents/platform/encrypted_file_raw.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

namespace platform {

namespace {

struct RawContext {
    HANDLE file;
};

} // namespace

uint32_t openEncryptedFileRawW(const std::wstring& path, uint32_t flags, RawEncryptionContext* context)
{
    if (context == nullptr)
        return ERROR_INVALID_PARAMETER;
    *context = nullptr;
    if (auto fault = injectedFault("OpenEncryptedFileRaw"))
        return *fault;
    if (flags != 0 && flags != CREATE_FOR_IMPORT)
        return ERROR_NOT_SUPPORTED;
    constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = flags == CREATE_FOR_IMPORT ? createFileW(path, GENERIC_WRITE, 0, CREATE_ALWAYS, 0)
                                             : createFileW(path, GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE)
        return getLastError();
    *context = new RawContext{file};
    return ERROR_SUCCESS_;
}

void closeEncryptedFileRaw(RawEncryptionContext context)
{
    if (context == nullptr)
        return;
    auto* raw = static_cast<RawContext*>(context);
    closeHandle(raw->file);
    delete raw;
}

} // namespace platform
