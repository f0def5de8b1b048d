/*
 * Stores lists of key and value pairs as text files in a named folder under tmpdata and reads them
 * back. write, remove and read test a name with isRecordName before they build a path from it, and
 * names applies the same test to what it finds, so a listed name can be passed straight to read.
 * Nothing is held in memory between calls; the files are the whole state.
 */
#include "hostagents/zurozira/common/record_files.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <sstream>

namespace {

// Only a record written makes the folder: a host that never ran such a job keeps its tmpdata as it was.
std::string recordFolder(const char* folder, bool create)
{
    InstallationPaths* paths = InstallationPaths::instance();
    return create ? paths->tmpDataPath(folder) : paths->tmpDataDir + "\\" + folder;
}

std::string recordPath(const char* folder, const std::string& name, bool create = false)
{
    return recordFolder(folder, create) + "\\" + name;
}

} // namespace

namespace RecordFiles {

bool write(const char* owner, const char* folder, const std::string& name, const Fields& fields)
{
    if (!isRecordName(name)) {
        LOG_WARN("%s: no record for '%s': not a plain name, or one the start would take for an interrupted write",
                 owner, name);
        return false;
    }
    // The name is tested first, so a refused name gives false even without fields. Otherwise the
    // result is true whether or not there was a record to remove.
    if (fields.empty()) {
        remove(folder, name);
        return true;
    }
    // The text is complete before the file is touched, so a refused value leaves the former record
    // as it was. Keys are not tested: a key must hold neither '=' nor a line break to read back
    // the same.
    std::string text;
    for (const auto& [key, value] : fields) {
        if (value.find_first_of("\r\n") != std::string::npos) {
            LOG_WARN("%s: no record for %s: its %s holds a line break", owner, name, key);
            return false;
        }
        text += key + "=" + value + "\n";
    }
    if (!platform::files().writeFileAtomically(recordPath(folder, name, true), text, 0600)) {
        SystemError failure;
        LOG_WARN("%s: could not write the record of %s (%s)", owner, name, failure);
        return false;
    }
    return true;
}

void remove(const char* folder, const std::string& name)
{
    if (isRecordName(name))
        platform::files().unlink(recordPath(folder, name));
}

bool read(const char* folder, const std::string& name, Fields& fields)
{
    fields.clear();
    std::string text;
    if (!isRecordName(name) || !platform::files().readFile(recordPath(folder, name), text))
        return false;
    std::istringstream lines(text);
    // The first '=' splits a line, so "opts=a=b" gives the key "opts" and the value "a=b"; a line
    // without '=' is passed over.
    for (std::string line; std::getline(lines, line);)
        if (const size_t equals = line.find('='); equals != std::string::npos)
            fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    return true;
}

bool isRecordName(const std::string& name) { return isPlainName(name) && !platform::isInterruptedWriteName(name); }

std::vector<std::string> names(const char* folder)
{
    std::vector<std::string> found;
    const std::string path = recordFolder(folder, false);
    // What a write of a killed agent left is no record: it goes, and no name of its form is read.
    if (const int removed = platform::removeInterruptedWrites(path))
        LOG_INFO("RecordFiles: removed %d temporary files of interrupted writes in %s", removed, path);
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(path, entries))
        return found;
    for (const platform::FolderEntry& entry : entries)
        if (entry.isRegular && isRecordName(entry.name))
            found.push_back(entry.name);
    return found;
}

std::string valueOf(const Fields& fields, const std::string& key)
{
    // A missing key and a key with an empty value give the same result.
    for (const auto& [name, value] : fields)
        if (name == key)
            return value;
    return std::string();
}

} // namespace RecordFiles
