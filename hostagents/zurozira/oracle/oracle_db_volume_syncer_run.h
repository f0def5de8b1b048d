#pragma once
// The state of one syncFilesets run, shared by its steps.
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/oracle/oracle_db_volume_syncer.h"
#include "hostagents/zurozira/session/session_context.h"

#include <cstdint>
#include <string>
#include <vector>

// Connection and file errors that fail an RMAN step even when the run's status was 0.
inline constexpr const char* kOracleSyncErrorCodes =
    "ORA-12162;ORA-12528;ORA-12520;ORA-12154;RMAN-00558;ORA-19566;ORA-27037;ORA-01565;ORA-09210;ORA-27040";
// Tells an out-of-space failure from the others.
inline constexpr const char* kOracleSyncSpaceCodes = "No space left on device";

struct OracleDbVolumeSyncer::Run {
    SessionContext* session = nullptr;
    std::vector<SyncerVolumeMetadataMap> stagingEntries;
    // RMAN output of the current step.
    std::string output;
    std::string application;
    std::string job;
    std::string archiveLogDestination;
    std::string datafileFolder;
    bool forceLevel0 = false;
    int32_t fileCount = 0;
    bool firstIngest = false;
    bool hasStagingCopy = false;
    bool needCatalog = true;
    bool autobackupWasOn = false;
    // The database's date (Julian seconds) before the RMAN steps.
    std::string databaseDate;
    // Start of the archived logs of the run: milliseconds since 1970, or a standby's applied-log time.
    std::string timeMarker;
    bool deleteObsolete = true;
    // Backup-set tags to delete besides the run's (versions 10 and 11.1), one a line.
    std::string level1Tags;
    int32_t stepResult = 0;
};
