#pragma once
// What an in-band job put in hot-backup mode, kept in tmpdata while the mode lasts: an agent killed between the
// freeze and the unfreeze leaves the record, and its next start ends the mode the job could not.

#include <string>
#include <vector>

class OracleInstance;

namespace OracleHotBackupRecord {

// Written (atomically) before the database is put in hot-backup mode, with what connecting to it again takes: the
// password only in its protected form. False, with the reason logged, when it could not be written.
bool save(const OracleInstance& instance);
// Once the job has ended the mode itself.
void remove(const std::string& sid);
// The databases that records name: jobs of an earlier run that ended with the agent left them in hot-backup mode.
std::vector<std::string> leftBehind();
// At start-up (OracleHotBackupRecovery runs it): the database the record names is taken out of hot-backup mode, the
// record and the credential files its job left removed, and each logged. A database that is no longer in the mode
// (someone ended it, ORA-01142) has its record and files removed all the same; one that cannot be reached, or whose
// run was ended with the agent's stop, keeps its record for the next start.
void endLeftBehind(const std::string& sid);

} // namespace OracleHotBackupRecord
