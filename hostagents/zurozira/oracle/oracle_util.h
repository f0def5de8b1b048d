#pragma once
// Small Oracle helpers shared by the jobs and the Oracle services.
#include <cstdint>
#include <string>

namespace OracleUtil {

// The grid-keeper file could not be written.
constexpr int32_t kErrorKeepGridUser = 5159;

// Records the Oracle grid user in the grid-keeper file, once: a file already there is kept as it is, and an empty
// name records nothing. 0, or kErrorKeepGridUser when the folder or the file cannot be made.
int32_t keepGridUser(const std::string& user);

} // namespace OracleUtil
