#include "hostagents/zurozira/constants/oracle_temp_folders.h"

#include <cstdlib>

namespace OracleTempFolders {

namespace {

// Without SystemDrive the folder would hang off whatever drive is current; the default drive keeps it a full
// Windows path, which the platform layer places below the platform root like every other drive path.
std::string drive(const char* systemDrive)
{
    return (systemDrive != nullptr && *systemDrive != '\0') ? std::string(systemDrive) : kDefaultSystemDrive;
}

} // namespace

std::string tempFolderFor(const char* systemDrive)
{
    return drive(systemDrive) + kTempFolderSuffix;
}

std::string commandFolderFor(const char* systemDrive)
{
    return drive(systemDrive) + kCommandFolderSuffix;
}

// Read on every call (it is cheap) so that a service, or a test, sees the value in force.
std::string tempFolder()
{
    return tempFolderFor(std::getenv(kSystemDriveVariable));
}

std::string commandFolder()
{
    return commandFolderFor(std::getenv(kSystemDriveVariable));
}

} // namespace OracleTempFolders
