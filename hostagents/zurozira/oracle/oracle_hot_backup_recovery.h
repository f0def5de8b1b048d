#pragma once
// The start-up's ending of what jobs of an earlier run left in hot-backup mode (OracleHotBackupRecord), on a thread
// of its own: the database the records exist for may be the very one that hangs, and RMAN runs have no time limit,
// so the agent opens for business without waiting for them and its stop ends the run in progress. Until a database's
// record has been dealt with, no backup of that database may start: its job would put the database in the mode and
// write the credential files that the recovery then ends and removes.

#include <string>

namespace OracleHotBackupRecovery {

// Marks every database a record names, then starts the thread that ends their modes one by one. Called once, before
// the listeners let the first request in.
void start();
// The agent stops: the run in progress is ended (its database keeps its record for the next start), no further one
// starts, and the thread is waited for.
void stop();
// Whether the database's left-behind mode is still to be ended (its name compared without letter case).
bool isPending(const std::string& sid);

} // namespace OracleHotBackupRecovery
