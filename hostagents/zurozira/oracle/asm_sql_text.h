#pragma once
// Values from requests as the ASM statements carry them: disk paths as SQL literals, and the lists of quoted disk
// paths that the restore side hands over, read back into their paths before they go into a statement of ours.
#include <string>
#include <vector>

namespace asm_sql {

// Not empty, and no line break or other control character: one value of one line of SQL or of a command.
bool isPlainValue(const std::string& value);
// The value as the inside of a SQL literal: each "'" doubled.
std::string literalContent(const std::string& value);
// The value as a SQL literal, in single quotes.
std::string literal(const std::string& value);
// Reads "'<path>', '<path>' ..." (blanks around the commas allowed, "''" a quote inside): the paths, each a plain
// value, or false for anything else (values then holds what was read).
bool parseLiteralList(const std::string& text, std::vector<std::string>& values);

} // namespace asm_sql
