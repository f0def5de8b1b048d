#pragma once
// The records a job keeps in a folder of tmpdata of what it started and must end (the mounts it made, the hot-backup
// mode of a database ...): one file per name (a job, a database), of "key=value" lines (a key may come more than
// once), written atomically. An agent killed while a job ran leaves its records, and the next start ends what they
// name.

#include <string>
#include <utility>
#include <vector>

namespace RecordFiles {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Replaces the name's record in the folder; an empty list removes it. False, with the reason logged, when the
// name is not a record name (isRecordName), a value holds a line break (it would read back as another key) or the file could not
// be written; `owner` names the caller in the log.
bool write(const char* owner, const char* folder, const std::string& name, const Fields& fields);
// Nothing for a name that is not a record name.
void remove(const char* folder, const std::string& name);
// The record's fields; false when there is none or it cannot be read.
bool read(const char* folder, const std::string& name, Fields& fields);
// Whether a record may be kept under the name: a plain name that is not of the form of an atomic write's
// temporary file ("<name>.tmp.<pid>.<n>"), which the start would take for what a killed write left.
bool isRecordName(const std::string& name);
// The names the folder holds whole records of (regular files with record names). Temporary files that writes of
// ended processes left in the folder are removed first, each a write that never completed.
std::vector<std::string> names(const char* folder);
// The first value of the key, empty when it has none.
std::string valueOf(const Fields& fields, const std::string& key);

} // namespace RecordFiles
