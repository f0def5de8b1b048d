#pragma once
// The run of the teardown script "OracleAppTeardown.bat" of the "oracleclone" script folder on one clone, and the
// look at what is left of a clone when the script fails. Every road that takes a clone down (an unmount, the
// clean-up of a failed mount, the agent's start) runs it here; callers hold `OracleRestoreService::appMountLock`.
#include <cstdint>
#include <map>
#include <string>

namespace OracleCloneTeardown {

// The script's result, its output in `output`. The SID must be an Oracle name and the home hold no double quote:
// both reach a batch interpreter's command line (callers check them, with their own answers).
int32_t run(const std::string& cloneSid, const std::string& oracleHome,
            const std::map<std::string, std::string>& environment, std::string& output);

// Whether nothing of the clone is left on this host: no service OracleService<SID> in any state (its instance runs
// as that service; a service manager that cannot answer counts as one left) and no <SID>_oraclehome.ora in the
// script folder (one that cannot be read counts as left). A teardown that failed on such a clone had nothing to take
// down: the clone's record line may go.
bool nothingLeftOf(const std::string& cloneSid);

} // namespace OracleCloneTeardown
