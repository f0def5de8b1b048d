/*
 * Reads and rewrites lists of "name#value" entries by way of splitByChar, which undoes doubled
 * separators so that the other functions work on plain entries. Lookup stops at the first match
 * and compares the trimmed name with case; setOptionValue visits every entry, ignores case and
 * does not trim. It builds a new list through appendEntry, which doubles the separators again, and
 * replaces the caller's list only after a match.
 */
#include "hostagents/zurozira/common/option_list.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <strings.h>

namespace {

constexpr char kEntrySeparator = '|';

// The entry as it must be written inside a list: its separators doubled.
void appendEscaped(std::string& out, const std::string& text)
{
    for (char c : text) {
        out.push_back(c);
        if (c == kEntrySeparator)
            out.push_back(c);
    }
}

void appendEntry(std::string& out, const std::string& entry)
{
    if (!out.empty())
        out.push_back(kEntrySeparator);
    appendEscaped(out, entry);
}

} // namespace

void splitByChar(const std::string& text, char separator, std::vector<std::string>& entries)
{
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) {
            current.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == separator) {
            // The second separator of a pair is skipped so that it cannot end the entry: "a||b|c"
            // gives "a|b" and "c".
            current.push_back(separator);
            ++i;
        } else {
            entries.push_back(current);
            current.clear();
        }
    }
    if (!current.empty())
        entries.push_back(current);
}

bool getOptionValue(const std::string& list, const std::string& key, std::string& value)
{
    if (key.empty())
        return false;
    std::vector<std::string> entries;
    splitByChar(list, kEntrySeparator, entries);
    for (const std::string& entry : entries) {
        // Only a cheap filter, as the key may also sit inside a value; the name comparison below
        // decides.
        if (entry.find(key) == std::string::npos)
            continue;
        size_t hash = entry.find('#');
        if (hash == std::string::npos)
            continue;
        std::string name = trimSpace(entry.substr(0, hash));
        if (!name.empty() && name == key) {
            value = entry.substr(hash + 1);
            return true;
        }
    }
    return false;
}

bool getDecryptedOptionValue(const std::string& list, const std::string& key, std::string& value)
{
    std::string stored;
    if (!getOptionValue(list, key, stored))
        return false;
    value = decryptString(stored);
    return true;
}

bool setOptionValue(std::string& list, const std::string& key, const std::string& value)
{
    std::vector<std::string> entries;
    splitByChar(list, kEntrySeparator, entries);
    std::string result;
    bool found = false;
    for (const std::string& entry : entries) {
        size_t hash = entry.find('#');
        // The length test comes first so that a key "ab" does not match the entry "abc#1".
        if (hash != std::string::npos && hash == key.size() && strncasecmp(entry.c_str(), key.c_str(), hash) == 0) {
            found = true;
            if (!value.empty())
                appendEntry(result, entry.substr(0, hash) + "#" + value);
            continue;
        }
        // Empty entries are dropped: written back, they would put two separators side by side,
        // which reads as one literal "|".
        if (!entry.empty())
            appendEntry(result, entry);
    }
    if (found)
        list = std::move(result);
    return found;
}
