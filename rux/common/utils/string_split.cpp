/*
 * Cuts text into fields in two ways: by searching for a whole separator string, or by walking the
 * characters and collecting a pending field that each effective separator closes. Neither keeps
 * state between calls.
 */
#include "rux/common/utils/string_split.h"

void splitString(std::vector<std::string>& fields, const std::string& text, const std::string& separator,
                 bool skipSeparators)
{
    fields.clear();
    if (separator.empty()) {
        // Searching for nothing would match at the same place forever.
        fields.push_back(text);
        return;
    }
    size_t pos = 0;
    for (;;) {
        size_t match = text.find(separator, pos);
        if (match == std::string::npos)
            break;
        fields.push_back(text.substr(pos, match - pos));
        pos = match + separator.size();
        if (skipSeparators) {
            // Here the separator acts as a set of characters: with ", " the text "a, ,b" gives "a"
            // and "b".
            pos = text.find_first_not_of(separator, pos);
            if (pos == std::string::npos)
                pos = text.size();
        }
    }
    fields.push_back(text.substr(pos));
}

std::vector<std::string> tokenize(const std::string& text, char separator, unsigned mode)
{
    std::vector<std::string> fields;
    std::string pending;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c != separator) {
            pending.push_back(c);
            continue;
        }
        bool nextIsSeparator = i + 1 < n && text[i + 1] == separator;
        if (mode & kTokenizeMergeSeparators) {
            // Only the last separator of a run closes the field, so "::a" split at ':' gives ""
            // and "a".
            if (nextIsSeparator)
                continue;
        } else if ((mode & kTokenizeDoubledIsLiteral) && nextIsSeparator) {
            // Pairs are taken from the left: "a:::b" gives "a:" and "b".
            pending.push_back(separator);
            ++i;
            continue;
        }
        fields.push_back(pending);
        pending.clear();
        // Needed because the check after the loop ignores an empty pending field.
        if (i + 1 == n)
            fields.emplace_back();
    }
    if (!pending.empty())
        fields.push_back(pending);
    return fields;
}
