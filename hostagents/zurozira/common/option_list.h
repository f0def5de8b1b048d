#pragma once
// Option lists: the free-form "key#value|key#value" texts of requests (policyoptions and the like). A "|" inside
// an entry is written "||"; the first "#" of an entry separates key and value, so values may hold "#".
#include <string>
#include <vector>

// Appends the entries of text, cut at each single separator; a doubled separator stands for one separator inside
// an entry. An empty entry before a separator is kept, a trailing empty one is not.
void splitByChar(const std::string& text, char separator, std::vector<std::string>& entries);

// The value of the first entry whose name (blanks around it ignored) equals key exactly. False, value untouched,
// when there is none; an empty key is never found.
bool getOptionValue(const std::string& list, const std::string& key, std::string& value);

// getOptionValue, with the value (a protected value) decrypted; one that does not decrypt reads as empty.
bool getDecryptedOptionValue(const std::string& list, const std::string& key, std::string& value);

// Replaces the value of every entry whose name (as written) equals key ignoring case, or removes those entries
// when value is empty. A missing key is not added: false, list unchanged. Separators inside entries and in the new
// value are written doubled, so the rebuilt list reads back as it was meant.
bool setOptionValue(std::string& list, const std::string& key, const std::string& value);
