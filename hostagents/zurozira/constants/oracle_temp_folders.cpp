#include "hostagents/zurozira/constants/oracle_temp_folders.h"

#include "hostagents/platform/environment.h"

namespace OracleTempFolders {

namespace {

// Without SystemDrive the folder would hang off whatever drive is current; the default drive keeps it a full
// Windows path, which the platform layer places below the platform root like every other drive path.
std::string drive(const char* systemDrive)
{
    return (systemDrive != nullptr && *systemDrive != '\0') ? std::string(systemDrive) : kDefaultSystemDrive;
}

} // namespace

std::string tempFolderFor(const char* systemDrive) { return drive(systemDrive) + kTempFolderSuffix; }

std::string commandFolderFor(const char* systemDrive) { return drive(systemDrive) + kCommandFolderSuffix; }

// Read on every call (it is cheap) so that a service, or a test, sees the value in force.
std::string tempFolder()
{
    auto systemDrive = platform::environmentVariable(kSystemDriveVariable);
    return tempFolderFor(systemDrive ? systemDrive->c_str() : nullptr);
}

std::string commandFolder()
{
    auto systemDrive = platform::environmentVariable(kSystemDriveVariable);
    return commandFolderFor(systemDrive ? systemDrive->c_str() : nullptr);
}

} // namespace OracleTempFolders
