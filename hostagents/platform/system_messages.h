#pragma once
// The system's message texts (FormatMessage with FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS):
// US English only, each ending in a line break as Windows's texts do. Holds the texts of the Win32, Windows-sockets
// and COM codes that the agent reports.
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kLanguageNeutral = 0;
constexpr uint32_t kLanguageEnglishUs = 1033;

// Writes the message of `code` and a terminator into `buffer`; returns the characters written. Returns 0 and sets
// the last error when there is no text for the code (ERROR_MR_MID_NOT_FOUND), no text in that language
// (ERROR_RESOURCE_LANG_NOT_FOUND) or the buffer is too small (ERROR_INSUFFICIENT_BUFFER).
uint32_t formatSystemMessage(uint32_t code, uint32_t languageId, char* buffer, uint32_t bufferSize);

// Test interface: give a code another text (as a system with other message resources would), or drop the
// overrides again. The text is given without its line break.
void overrideSystemMessage(uint32_t code, const std::string& text);
void clearSystemMessageOverrides();

} // namespace platform
