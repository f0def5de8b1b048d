#pragma once
// The Oracle support's scratch folders: the value of the environment variable SystemDrive followed by a fixed
// text. The folders are not created here; their writers create them when missing.
#include <string>

namespace OracleTempFolders {

inline constexpr const char* kSystemDriveVariable = "SystemDrive";
// Stands in when SystemDrive is unset or empty, as Windows itself defaults it.
inline constexpr const char* kDefaultSystemDrive = "C:";
inline constexpr const char* kTempFolderSuffix = "\\tal_tmp\\";
inline constexpr const char* kCommandFolderSuffix = "\\tal_tmp\\rcmd\\";

// "<SystemDrive>\tal_tmp\": the scratch folder; its "log" sub-folder holds the RMAN logs.
std::string tempFolder();
// "<SystemDrive>\tal_tmp\rcmd\": the generated RMAN and SQL*Plus scripts.
std::string commandFolder();

// The two folders for a given SystemDrive value (null or empty: kDefaultSystemDrive).
std::string tempFolderFor(const char* systemDrive);
std::string commandFolderFor(const char* systemDrive);

} // namespace OracleTempFolders
