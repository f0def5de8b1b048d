#pragma once
// The agent's own PowerShell scripts for SQL Server (tal_scripts below the install folder): where they lie and how
// long they may run. The texts handed to them are checked with powershell_command.h's argument checks.
#include <string>

// The install folder as the registry holds it now (read afresh: an upgrade may move it); empty when unset.
std::string sqlScriptInstallFolder();
// The SqlLogBackupTimeout key in seconds; a value that is no positive whole number gives the default, 3600.
int sqlScriptTimeoutSeconds();
