#pragma once
// Raw access to encrypted files (OpenEncryptedFileRawW, ReadEncryptedFileRaw, WriteEncryptedFileRaw,
// CloseEncryptedFileRaw): a context that exports a file's raw form or imports one into a new file, so that an
// encrypted file is copied without being decrypted. EFS stand-in: an encrypted file carries the mark
// "user.zurozira.encrypted" (EncryptFile); its raw form is an opaque container sealed with the host's EFS key
// (efs/key under the platform root, 0600, made on first use), so that whoever moves raw data never holds the plain
// data:
//   "ZUREFS01", a 12-byte nonce, then chunks of: plain length (32 bits, little-endian, at most 65,536), the
//   AES-256-GCM ciphertext and its 16-byte tag; the nonce of chunk i is the nonce with i added to its last 8 bytes,
//   and the chunk's number and a final-chunk flag are authenticated with it. The last chunk has the flag set.
// An import checks every chunk before it writes its bytes and fails with ERROR_INVALID_DATA on anything else.
#include <cstdint>
#include <string>

namespace platform {

// An open context; null is none.
using RawEncryptionContext = void*;

constexpr uint32_t CREATE_FOR_IMPORT = 1;

// Called with each block of the raw form in turn; a non-zero result stops the export with that code.
using ExportCallback = uint32_t (*)(const uint8_t* data, void* callbackContext, uint32_t length);
// Fills up to *length bytes of the raw form and sets *length to the count; 0 bytes mark the end. A non-zero
// result stops the import with that code.
using ImportCallback = uint32_t (*)(uint8_t* data, void* callbackContext, uint32_t* length);

// Marks a file encrypted (EncryptFile). False with the last error set.
bool encryptFileW(const std::wstring& path);

// Flags 0 open an existing file for export; CREATE_FOR_IMPORT creates the file (replacing one that is there) for
// import. Returns 0 and sets *context, or a Win32 error code with *context null; other flags give
// ERROR_NOT_SUPPORTED. Fault point: "OpenEncryptedFileRaw".
uint32_t openEncryptedFileRawW(const std::wstring& path, uint32_t flags, RawEncryptionContext* context);

// Hands the raw form of an export context's file to the callback. Returns a Win32 code: the callback's code when it
// stopped the export. Fault point "ReadEncryptedFileRaw".
uint32_t readEncryptedFileRaw(ExportCallback callback, void* callbackContext, RawEncryptionContext context);
// Takes a whole raw form from the callback into an import context's file, and marks the file encrypted once the
// container was complete. Returns a Win32 code. Fault point "WriteEncryptedFileRaw" (fails before anything is
// read).
uint32_t writeEncryptedFileRaw(ImportCallback callback, void* callbackContext, RawEncryptionContext context);

// Releases a context that openEncryptedFileRawW gave; null does nothing.
void closeEncryptedFileRaw(RawEncryptionContext context);

} // namespace platform
