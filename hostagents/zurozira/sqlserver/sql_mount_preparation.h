#pragma once
// What a mount or clone of SQL Server databases decides before anything is placed: which instance versions take a
// database, and the name each mounted database gets.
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
