#pragma once
// The backup side of the RMAN and SQL*Plus stand-in (zur-oracle): hot-backup mode, control-file copies and trace,
// the control-file autobackup setting, the log switch, archive-log backups, cross-checks and deletion, and the
// parameter-file copy and backup scripts of SQL*Plus. Each is one fixed form, compared without case; anything else
// is not answered, so nothing it does not understand counts as done. Changes of the database are written back under
// its lock; files go where their Windows names map (path_mapping.h), and a name that maps nowhere fails the command.
#include "hostagents/platform/oracle_databases.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace backup_stand_in {

// What one RMAN run knows between its commands: the target and the channels of the current run block.
struct RmanSession {
    std::string sid;
    std::string dbid;
    std::map<std::string, std::string> channelFormats; // channel name -> format ('' doubled undone)
};

struct Outcome {
    bool failed = false;
    // Lines to print; on failure the lines of the error stack.
    std::string text;
};

// nullopt when the command (without its ";") is none of the backup forms.
std::optional<Outcome> runRmanCommand(RmanSession& session, const std::string& command);

// The statements below include the log-backup check: the count of redo-log rows of the backup pieces whose handle begins with a prefix,
// read from the pieces themselves (each names its thread and sequence), and the NLS session settings it makes.
// The SQL*Plus statements of the backup side: nullopt when none; else rows, or an "ORA-" error text with its code.
struct SqlOutcome {
    int code = 0;
    std::string error;
    std::vector<std::string> rows;
};
std::optional<SqlOutcome> runSqlStatement(const platform::OracleDatabase& database, const std::string& statement);

} // namespace backup_stand_in
