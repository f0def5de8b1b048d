#pragma once
// The configuration files that the disk manager names for a volume, opened for reading into a table by name.
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"

#include <string>

namespace volume_config_files {

// Adds each file the disk manager names for the volume. A name the table already holds keeps its file; the
// disk manager's code, or -1 when a named file cannot be opened (the files opened before stay in the table).
int add(const std::string& volume, ConfigFileTable& files);

// Moves every entry into `to`; an entry whose name `to` already holds is closed instead. `from` ends empty.
void moveInto(ConfigFileTable& from, ConfigFileTable& to);

// Closes every file of the table and empties it.
void closeAll(ConfigFileTable& files);

} // namespace volume_config_files
