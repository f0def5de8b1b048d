#pragma once
// The log staging volume of a Quorlin log backup: RMAN backs the database's archived logs up into the archivelog
// folder of the mounted staging volume, a control-file and parameter-file copy go into its parameterfiles folder,
// old log backups are trimmed, and the image's metadata learns what the new log image covers (end point, log
// sequences, log staging space, bytes written). No block is copied by the agent itself.
#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"

#include <cstdint>
#include <string>

class OracleLogVolumeSyncer : public OracleVolumeSyncer {
public:
    using OracleVolumeSyncer::OracleVolumeSyncer;
    ~OracleLogVolumeSyncer() override;

    // 0, an agent error code (5547 archive logs, 5548 a gap, 5550 control file, 5140 cancelled, 5994 no mounted
    // staging volume), or the volume set's code for its staging metadata. Control-file autobackup is as it was
    // before on every way out.
    int32_t sync() override { return syncFilesets(); }
    int32_t syncFilesets();
};
