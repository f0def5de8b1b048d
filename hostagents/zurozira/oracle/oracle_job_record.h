#pragma once
// What an Oracle backup job made that outlives the job when the agent ends with it: the database's credential
// files, the RMAN lock of its staging sync and the staging volumes the sync mounted. Each is noted in the database's
// record in tmpdata before it is made and taken out once the job has undone it; the agent's next start undoes what
// the records still name.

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
bool noteMount(const std::string& application, const std::string& mountPoint);
void forgetMount(const std::string& application, const std::string& mountPoint);

// At start-up, before any job runs: every staging volume a record names is unmounted through the disk manager, every
// RMAN lock and credential file removed, each logged. What cannot be undone stays in its record for the next start.
void endLeftBehind();

} // namespace OracleJobRecord
