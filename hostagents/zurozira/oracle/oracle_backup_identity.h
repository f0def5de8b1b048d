#pragma once
// Which database an image holds, written into the image's metadata as the database names itself while the job runs:
// a restore checks the DBID and resets to the incarnation, so neither may be left at what a previous image said or
// at nothing.
class OracleBackupMetadata;
class OracleInstance;

// Copies the instance's DBID and incarnation into the metadata. The incarnation is asked of the database when the
// instance has not learnt it yet; a value the database does not give leaves the metadata's as it was.
void recordDatabaseIdentity(OracleInstance& instance, OracleBackupMetadata& metadata);
