#pragma once
// The scripts and output files the agent hands to sqlcmd are its own (private_temp_file.h); when sqlcmd runs
// logged on as a job's account, that account alone is given the one right it needs on the one file.
#include "hostagents/platform/security_descriptor.h"

#include <cstdint>
#include <string>
#include <vector>

// Adds an entry for the account sqlcmd runs as (`userName`, "name" or "DOMAIN\name"; empty: the agent's own, which
// needs none) to the file: read, or write with `write`. An account that runs children as the agent's own identity
// needs none either. False when the entry could not be made.
bool grantSqlcmdAccess(const std::wstring& path, const std::string& userName, bool write);
// The same entry with the given rights (FILE_GENERIC_READ, _WRITE, _EXECUTE, or'ed), added to an entry the account
// already has rather than beside it; every other entry stays.
bool grantAccountAccess(const std::wstring& path, const std::string& userName, uint32_t rights);
// The entries that give the account those rights on a file the agent is about to make (its user's entry and the
// ACL mask), appended to `entries`; none when the account needs none. False when its identity cannot be found.
bool appendAccountAccess(const std::string& userName, uint32_t rights, std::vector<platform::Ace>& entries);
