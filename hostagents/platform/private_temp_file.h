#pragma once
// Script and answer files that the agent hands to a child program (diskpart ...): made in a folder of the agent's
// own, under a name nobody can guess, created exclusively and readable by the agent's account alone, so that no
// other local user can plant, swap or read the file between its writing and its use.
#include "hostagents/platform/handle.h"

#include <cstdio>
#include <string>

namespace platform {

// The C runtime's tmpfile: a nameless file in the Windows temporary folder (GetTempPathW), readable by the agent's
// account alone, open for reading and writing; it disappears when the stream is closed. nullptr with the last
// error set when the folder or the file cannot be made. Fault point "tmpfile".
FILE* temporaryFileStream();

// Creates (O_EXCL, mode 0600) a new file named by 16 random hexadecimal digits and the suffix in the folder (a
// Windows path), open for writing; its Windows path in `path`. INVALID_HANDLE_VALUE with the last error set when
// the folder is missing or no file could be made. Fault point "CreatePrivateTempFile".
HANDLE createPrivateTempFile(const std::wstring& folder, const std::wstring& suffix, std::wstring& path);

} // namespace platform
