#pragma once
// What is installed for Oracle on this host: the instances with a service, an instance's Oracle home and the
// home's Oracle base, the SQL*Plus release, whether an instance's service runs, the owner of the ASM instance, a
// user's login shell, and the stop-and-remove of a clustered database's registration. Each probe asks afresh;
// none keeps state. Nothing here goes through a command processor: files are read, services are asked of the
// service control manager, processes and users of the host's tables, and tools run as argument vectors.
#include <cstdint>
#include <string>
#include <vector>

// The Oracle home written in the script folder's <sid>_oraclehome.ora, without its line end. 0 with the output
// untouched when there is no such file; -1 with the reason in the output when it cannot be read, and -1 (logged)
// for a SID that is not a plain name.
int32_t readOracleHomeFile(const std::string& sid, std::string& output);
// ORACLE_BASE of the home's inventory (inventory\ContentsXML\oraclehomeproperties.xml). True when a value names
// something that exists; the output holds the last value found, also when the answer is false.
bool readOracleBase(const std::string& home, std::string& oracleBase);
// "sqlplus -version" on the tool path: the output from "Release" on. The run's result, or -1 without "Release".
int32_t getSqlplusVersion(std::string& version);
// Appends the SID of every word "OracleService<SID>" that the script folder's disc.bat prints (words end at
// blanks and punctuation, "_" included; case counts). Always 0.
int32_t listOracleServices(std::vector<std::string>& sids);
// The owner of a running process whose command line holds "pmon_+ASM"; false (output untouched) when none runs.
bool findGridUser(std::string& user);

namespace OracleUtil {

// Whether the service OracleService<SID> runs (the name compared without case, as the service control manager
// does). The second text is not used; with asUser the answer is the same, the service manager answering for any
// account.
bool isInstanceRunning(const std::string& sid, const std::string& unused, const std::string& user, bool asUser);
bool isOracleServiceRunning(const std::string& sid, const std::string& unused);
// Whether the service OracleService<SID> is registered, in any state; true also when the service control manager
// answers anything but that no such service exists (a check that cannot be made counts as a conflict).
bool isOracleServiceRegistered(const std::string& sid);
// Whether the user's login shell is a C shell.
bool getUserShell(const std::string& user);
// <home>/nls/data when it exists, else empty.
std::string getNlsDataPath(const std::string& home);
// Stops and removes the database's cluster registration (srvctl stop database -d <name> -f, then remove database
// -d <name> -f) as the account given, with ORACLE_BASE (when the inventory names an existing one), ORACLE_SID,
// ORACLE_HOME, ORA_NLS10 (when the home has nls/data) and PATH (the home's bin first) set in the children only.
// The result of the removal; -1 (logged) for a name Oracle would not take, or an account that cannot run here.
int32_t writeOracleEnvScript(const std::string& home, const std::string& user, const std::string& database,
                             const std::string& password = std::string());

} // namespace OracleUtil
