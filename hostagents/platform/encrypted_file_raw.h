#pragma once
// Raw access to encrypted files (OpenEncryptedFileRawW, CloseEncryptedFileRaw): a context that exports a file's
// stored form or imports one into a new file, so that an encrypted file is copied without being decrypted. This
// machine keeps no encryption of its own, so the stored form is the file's bytes. Reading and writing through a
// context come with the encrypted copy that needs them.
#include <cstdint>
#include <string>

namespace platform {

// An open context; null is none.
using RawEncryptionContext = void*;

constexpr uint32_t CREATE_FOR_IMPORT = 1;

// Flags 0 open an existing file for export; CREATE_FOR_IMPORT creates the file (replacing one that is there) for
// import. Returns 0 and sets *context, or a Win32 error code with *context null; other flags give
// ERROR_NOT_SUPPORTED. Fault point: "OpenEncryptedFileRaw".
uint32_t openEncryptedFileRawW(const std::wstring& path, uint32_t flags, RawEncryptionContext* context);

// Releases a context that openEncryptedFileRawW gave; null does nothing.
void closeEncryptedFileRaw(RawEncryptionContext context);

} // namespace platform
