#pragma once
// Script and answer files that the agent hands to a child program (diskpart ...): made in a folder of the agent's
// own, under a name nobody can guess, created exclusively and readable by the agent's account alone, so that no
// other local user can plant, swap or read the file between its writing and its use.
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// The C runtime's tmpfile: a nameless file in the Windows temporary folder (GetTempPathW), readable by the agent's
// account alone, open for reading and writing; it disappears when the stream is closed. nullptr with the last
// error set when the folder or the file cannot be made. Fault point "tmpfile".
FILE* temporaryFileStream();

// A temporaryFileStream holding the text, rewound; nullptr when the file cannot be made or the text not written
// whole (the file is then closed, so nothing of it remains).
FILE* temporaryFileStreamHolding(const std::string& text);

// Creates (O_EXCL, mode 0600) a new file named by 16 random hexadecimal digits and the suffix in the folder (a
// Windows path), open for writing; its Windows path in `path`. INVALID_HANDLE_VALUE with the last error set when
// the folder is missing or no file could be made. Fault point "CreatePrivateTempFile".
HANDLE createPrivateTempFile(const std::wstring& folder, const std::wstring& suffix, std::wstring& path);

// CreateFileW given the new file's security descriptor (its lpSecurityAttributes): the file has the descriptor's
// owner and DACL from its first moment on. It is made as createPrivateTempFile makes one, in the folder of `path`,
// given the descriptor, and only then renamed to `path`, so nobody else ever opens it before its access list is in
// force. CREATE_ALWAYS replaces a file (or link) already there: whoever held that one open never sees what is
// written into the new one. CREATE_NEW fails with ERROR_FILE_EXISTS instead. Any other disposition is
// ERROR_INVALID_PARAMETER. Open for writing, and for reading too when `access` asks for GENERIC_READ.
// INVALID_HANDLE_VALUE with the last error set, and nothing left behind, on failure. Fault point
// "CreateFileWithSecurity".
HANDLE createFileWithSecurity(const std::wstring& path, uint32_t access, uint32_t disposition,
                              const std::vector<uint8_t>& descriptor);

// For the layer's own files: opens a new file (O_EXCL, O_NOFOLLOW, mode 0600, close-on-exec; `flags` O_WRONLY or
// O_RDWR) named by 16 random hexadecimal digits and the suffix in a Linux folder; its name in `name`. The
// descriptor, or -1 with errno set (EEXIST when every name tried was taken).
int openRandomPrivateFile(const std::string& hostFolder, const std::string& suffix, int flags, std::string& name);

} // namespace platform
