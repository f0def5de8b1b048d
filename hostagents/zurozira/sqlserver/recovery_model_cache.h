#pragma once
// The recovery models of SQL Server databases as one thread has asked them: instance text → database name →
// recovery model ("FULL", "SIMPLE" ...), keys compared exactly. A discovery or snapshot pass asks every database of
// an instance, and the cache lets one query per instance answer them all. Each thread has its own, so no lock.
#include <map>
#include <string>

using RecoveryModelCache = std::map<std::string, std::map<std::string, std::string>>;

// Gives the calling thread an empty cache when it has none; one it has already stays as it is, for the thread's
// life.
void enableRecoveryModelCache();

// The calling thread's cache; null until enableRecoveryModelCache ran on the thread.
RecoveryModelCache* recoveryModelCache();
