#pragma once
// The folder of a new or cloned virtual machine, made with every missing folder above it.
#include <string>

// Brings the Windows path to its normal form (separators single, a drive letter alone as that drive's root, a final
// backslash) and creates every missing folder of it. 0 with `path` rewritten to that form; E_FAIL for an empty
// text, a text that is neither a drive path nor a network path, one with a "." or ".." element, or a missing drive
// or share; the Windows error as HRESULT when a folder cannot be made or an element is no folder (a file, a link).
int createDirectoryRecursive(std::string& path);

// The first half of createDirectoryRecursive, on the text alone: 0 with `path` in its normal form (without the
// final backslash a folder gets once made), or E_FAIL.
int normaliseVmFolder(std::string& path);
