#pragma once
// What a mount or clone of SQL Server databases decides before anything is placed: which instance versions take a
// database, and the name each mounted database gets.
#include <cstdint>
#include <string>

class NameValueCollection;

// Whether a database of the source version may be attached to an instance of the target version: the source's
// major.minor is not above the target's (build and revision do not count). Each text is first cut to what its
// last brackets hold ("SQL Server 2016 (13.0.1601.5)" reads 13.0). An empty or non-numeric version is refused.
bool isSourceVersionSupported(const std::string& targetVersion, const std::string& sourceVersion);

// The name a mounted database gets: the options' dbname; else the database's own name when the mount replaces a
// restore; else dbnameprefix + name + dbnamesuffix.
std::string mountTargetName(const std::string& databaseName, const NameValueCollection& provisioningOptions,
                            bool mountReplaceRestore);

// The file name with its first occurrence of the database name (letter case ignored) replaced by the target name.
std::string renamedFileName(const std::string& fileName, const std::string& databaseName,
                            const std::string& targetName);
// Creates the folder with its missing parents: 0 when it is there afterwards, else the system's error.
int32_t makeTargetFolder(const std::string& folder);
// The hint appended to a failed folder creation below C:\ClusterStorage whose cluster shared volume is not there
// (" To create <what> <folder>, CSV C:\ClusterStorage\Volume<number> should be present.\n", logged under the
// caller's name); empty otherwise.
std::string clusterStorageHint(const std::string& folder, const char* what, const char* logWhat, const char* caller);
