#pragma once
// The running program's own file (GetModuleFileName of the main module).
#include <string>

namespace platform {

// The absolute path of the running executable, or empty with the last error set when it cannot be found.
std::string moduleFileName();

} // namespace platform
