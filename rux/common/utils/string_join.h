#pragma once
// Joining texts into one.
#include <string>
#include <vector>

// The elements in order, each preceded by the separator only when the text built so far is not empty: empty
// elements at the start add nothing, and an empty list gives empty text.
std::string joinStrings(const std::vector<std::string>& elements, const std::string& separator);
