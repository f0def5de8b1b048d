#pragma once
// Joining Windows path texts without touching the file system.
#include <string>

// Appends the component to the path in place, with one backslash between them when the path is not empty and
// neither side brings one; backslashes already there stay (a path ending in one and a component beginning with
// one give two).
void appendPathComponent(std::string& path, const std::string& component);
