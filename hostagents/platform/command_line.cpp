/*
 * Walks the line once, character by character, with one flag for being inside quotes and one for
 * having begun a word.
 */
#include "hostagents/platform/command_line.h"

namespace platform {

std::vector<std::string> splitCommandLine(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Tested before the plain quote, so an escaped quote does not switch quoting. Other
        // backslashes are kept as they are.
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            word += '"';
            inWord = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            // Marks a word even without characters, so "" yields an empty word.
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

} // namespace platform
