#pragma once
// The texts of the Oracle backup's configuration files (the manager's getBackupConfigFiles_Impl writes them).
#include <string>

// Appends the words of `text` to `out`, `separator` between them. Words end at blanks only: a tab or a line break
// stays inside its word. Empty words are dropped; a text without words leaves `out` as it was.
void joinTokens(const std::string& text, const std::string& separator, std::string& out);

// Whether a block change tracking status reads "enabled" in any letter case (nothing more, nothing less).
bool isEnabledStatus(const std::string& status);
