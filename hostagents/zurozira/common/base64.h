#pragma once
// Base64 with the standard alphabet and "=" padding, in the two layouts that peers exchange: line mode (a line
// break after every 64 characters and one at the end) and one line without breaks.
#include <cstddef>
#include <string>
#include <string_view>

// Line mode; empty input gives an empty text.
std::string base64Encode(const unsigned char* bytes, size_t count);

// The decoded bytes of text in either layout (line breaks, carriage returns, blanks and tabs are skipped, and a
// missing final break is accepted). Text that is not Base64 gives an empty result and false.
bool base64Decode(std::string_view text, std::string& decoded);

// One line, no line break at all; replaces out's content.
void base64EncodeNoNewlines(const unsigned char* bytes, size_t count, std::string& out);
