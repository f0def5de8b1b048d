#pragma once
// What a request may put into an RMAN command or a SQL statement of the RMAN proxy, and how: tags only as RMAN
// reads tags, and folder and file names only inside quotes, so no name can end a command and start another.
#include <string>
#include <vector>

// 1 to 30 letters, digits and "_".
bool isRmanTag(const std::string& tag);

// The text as a quoted RMAN or SQL literal's inside: each "'" doubled. False for a text that holds a line break or
// another control character, which no command file line may carry.
bool rmanLiteral(const std::string& text, std::string& literal);

// The lines of an output or a list text, each without its line break (LF or CR LF); a last line without one counts.
std::vector<std::string> textLinesOf(const std::string& text);

// Whether the text begins with the prefix, letters compared without case (Windows names).
bool beginsWithIgnoringCase(const std::string& text, const std::string& prefix);
