#pragma once
// Text from outside the engine (file names, exception texts) as it may appear inside one result line: the agent
// reads the engine's output line by line and trusts lines that begin "ErrorInfo:" or name sizes, so a name holding
// a line break must not start a line of its own.
#include <string>

// Control characters written as escapes: "\n", "\r", "\t", others "\x" and two hexadecimal digits. Backslashes
// stay single: Windows paths keep their usual look, and the text is for reading, not for parsing back.
std::string printableText(const std::string& text);
std::string printableText(const std::wstring& text);
