#pragma once
// The restore side of the RMAN and SQL*Plus stand-in (zur-oracle): an instance's start and stop (SHUTDOWN, STARTED
// for NOMOUNT, MOUNTED, OPEN), the server parameter file made from a parameter file, the control file restored from
// a copy the backup side made, the reset to an incarnation, the datafiles restored byte for byte from the newest
// cataloged copy of each, media recovery and the open with RESETLOGS, which begins a new incarnation. Each command is
// one fixed form, compared without case, and checks the instance's state as Oracle does; anything else is not
// answered. Changes are written back under the database's lock. The copies carry no time: "set until time" is taken,
// and recovery applies nothing, so a restore gives the datafiles as the copies hold them.
#include <optional>
#include <string>

namespace restore_stand_in {

struct Outcome {
    int code = 0; // the ORA- number of a failed statement, 0 on success
    bool failed = false;
    std::string text; // lines to print; on failure the error lines
};

// SQL*Plus: startup [nomount] [force] [pfile='...'], create spfile='...' from pfile='...', shutdown immediate and
// alter database open resetlogs. nullopt when the statement is none of them.
std::optional<Outcome> runSqlStatement(const std::string& sid, const std::string& statement);

// RMAN (the command without its ";"): restore controlfile from '...', alter database mount, reset database to
// incarnation <n>, set until time, restore database, recover database and the recovery-destination setting by sql.
std::optional<Outcome> runRmanCommand(const std::string& sid, const std::string& command);

} // namespace restore_stand_in
