#pragma once
// The calling thread's stack as text, one line per frame, innermost first: the function's name, with its source
// file and line where the symbols give them. Empty when the symbol handler cannot be started.
#include <string>
#include <vector>

std::vector<std::string> getStackTrace();

// The folder of the running executable; empty on failure.
std::wstring getExecutableFolder();
