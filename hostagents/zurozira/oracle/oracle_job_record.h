#pragma once
// What an Oracle backup job made that outlives the job when the agent ends with it: the database's credential
// files and the RMAN lock of its staging sync (the staging volumes the sync mounts are on the disk manager's record
// of every job's mounts). Each is noted in the database's record in tmpdata before it is made and taken out once the
// job has undone it; the agent's next start undoes what the records still name.

#include <string>

namespace OracleJobRecord {

// The database's credential file of the kind ("dp", "cp") is noted, then written; false when either could not be
// (nothing is written then: a secret is never left where no record finds it).
bool storeCredentials(const std::string& password, const std::string& application, const std::string& kind);
void removeCredentials(const std::string& application, const std::string& kind);

// Noted before the job makes the thing, forgotten once it has undone it. A note that cannot be written is false,
// with the reason logged, and the thing is not to be made.
bool noteLock(const std::string& application, const std::string& job);
void forgetLock(const std::string& application, const std::string& job);

// At start-up, before any job runs, after the disk manager undid what jobs left mounted (so that a staging volume
// is off before its lock goes): every RMAN lock and credential file a record names is removed, each logged. What
// cannot be undone stays in its record for the next start.
void endLeftBehind();

} // namespace OracleJobRecord
