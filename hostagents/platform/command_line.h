#pragma once
// Splitting a Windows command line into its words: blanks and tabs separate words outside double quotes, quotes
// group and are dropped, and \" stands for a quote inside a word.
#include <string>
#include <vector>

namespace platform {

std::vector<std::string> splitCommandLine(const std::string& line);

} // namespace platform
