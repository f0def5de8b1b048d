#pragma once
// What an in-band job put in hot-backup mode, kept in tmpdata while the mode lasts: an agent killed between the
// freeze and the unfreeze leaves the record, and its next start ends the mode the job could not.

#include <string>

class OracleInstance;

namespace OracleHotBackupRecord {

// Written (atomically) before the database is put in hot-backup mode, with what connecting to it again takes: the
// password only in its protected form. False, with the reason logged, when it could not be written.
bool save(const OracleInstance& instance);
// Once the job has ended the mode itself.
void remove(const std::string& sid);
// At start-up, before any job runs: every database a record names is taken out of hot-backup mode, its record and
// the credential files its job left removed, and each logged. A database that cannot be reached keeps its record
// for the next start.
void endLeftBehind();

} // namespace OracleHotBackupRecord
