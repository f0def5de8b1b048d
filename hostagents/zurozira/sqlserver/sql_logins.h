#pragma once
// The SQL Server logins kept with a VSS backup and re-created on the instance a backup image is mounted on, and
// the access rights of the files the agent makes or mounts for SQL Server. The login files hold password hashes:
// they stay private to the agent, plus the one account the scripts run as.
#include <string>
#include <vector>

// Whether an export whose script printed "Error" still left a usable file: only on Windows Server 2003 (R2), and
// only when SqlUserLogins.xml is not empty, at least as long as the folder's TmpSqlUserLogins.xml, and parses when
// wrapped in <root>. True when the export is NOT valid.
bool validateUserLoginXml(const std::string& instance, const std::string& loginsFile);

// The agent's account made the path's owner, with the only entry of its access list. True when both were set.
bool setDefaultSecurityDescriptor(const std::string& path);
// setDefaultSecurityDescriptor, then a read-write entry (plus traverse for a folder) for each account of
// `accounts` ("name" or "DOMAIN\name"; an unknown one is logged and passed over). False only when an entry
// could not be built.
bool setPermissionOnFile(const std::string& path, const std::vector<std::string>& accounts = {});
