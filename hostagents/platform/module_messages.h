#pragma once
// The message tables of the libraries of module_table.h that have one: the texts FormatMessage finds in them
// (US English; each ends in a line break as the system's do).
#include <cstdint>
#include <string>

namespace platform {

// The text of the message id in the named library's table (its bare file name, lower case); null when it has none.
const char* moduleMessageText(const std::wstring& lowerFileName, uint32_t messageId);

} // namespace platform
