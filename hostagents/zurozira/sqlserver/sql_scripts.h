#pragma once
// The agent's own PowerShell scripts for SQL Server (tal_scripts below the install folder): where they lie, how
// long they may run, and the texts handed to them, which are outside input and must not change what they do.
#include <string>

// The install folder as the registry holds it now (read afresh: an upgrade may move it); empty when unset.
std::string sqlScriptInstallFolder();
// The SqlLogBackupTimeout key in seconds; a value that is no positive whole number gives the default, 3600.
int sqlScriptTimeoutSeconds();
// Whether the text can stand as one value between double quotes on a command line: no double quote, no control
// character, and no trailing backslash (which would turn the closing quote into a character of the value).
bool fitsQuotedArgument(const std::string& value);
