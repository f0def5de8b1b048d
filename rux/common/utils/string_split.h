#pragma once
// Splitting text into fields.
#include <string>
#include <vector>

// Empties `fields`, then fills it with the pieces of `text` between occurrences of the whole `separator`. With
// `skipSeparators`, every character of `separator` that follows a match is skipped too, so runs of separators end
// one field. The result always has at least one field (the rest after the last match, also when empty). An empty
// separator leaves the text whole.
void splitString(std::vector<std::string>& fields, const std::string& text, const std::string& separator,
                 bool skipSeparators);

enum TokenizeMode : unsigned {
    kTokenizePlain = 0,
    kTokenizeMergeSeparators = 1,  // a run of separators ends the field once
    kTokenizeDoubledIsLiteral = 2, // a doubled separator stands for one separator character in the field
};

// Fields of `text` between `separator` characters; an empty text gives none, a separator at the end one more empty
// field. Mode bit 1 is tested first, so mode 3 behaves as mode 1.
std::vector<std::string> tokenize(const std::string& text, char separator, unsigned mode);
