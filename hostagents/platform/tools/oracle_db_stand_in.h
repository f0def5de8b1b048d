#pragma once
// The database side of the SQL*Plus stand-in (zur-oracle): the statements of the agent's query scripts and its own
// direct statements, answered from the database's file (oracle_databases.h). Each is one fixed form, compared without
// case and with blanks collapsed; anything else is not answered, so nothing it does not understand counts as done.
#include "hostagents/platform/oracle_databases.h"

#include <string>
#include <vector>

namespace db_stand_in {

// The rows of a statement (without its ";"); false when it is none of the known forms. `changed` when the statement
// changed the database (a killed session), which the caller then writes back. A session whose id (<sid>,<serial#>)
// is a line of <root>/oracle/session-kill-lingers outlives "alter system kill session": the kill answers ORA-00031
// (marked for kill) and the session stays, as one busy in a call does until the call returns; orakill ends it.
bool runStatement(platform::OracleDatabase& database, const std::string& statement, std::vector<std::string>& rows,
                  bool& changed);

} // namespace db_stand_in
