/*
 * Turns the text files in the writers folder into VssFixtureWriter records. The folder reader
 * lists and sorts the names, loads each file and hands its text to the line parser, which tries a
 * key first as the writer's own and then as one of the component opened last. The small value
 * parsers beneath report failure by returning false, and the line parser turns that into a message
 * with the line number, to which the folder reader adds the file name. The first bad file ends the
 * whole read. No state is kept between calls.
 */
#include "hostagents/platform/vss_writer_fixture.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace platform {

namespace {

// Carriage returns count as blanks here, so files with CRLF line ends read the same as those with
// LF.
std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Empty parts are kept, so positions stay fixed: "a||b" gives "a", "" and "b", and an empty text
// gives one empty part. Callers can therefore check the field count by the size of the result.
std::vector<std::string> splitBars(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return parts;
        start = bar + 1;
    }
}

bool parseFixtureNumber(const std::string& text, int64_t& number)
{
    if (text.empty())
        return false;
    // The conversion calls set errno only on failure, so a value left by an earlier call would
    // make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    // A bare "0x" is too short to count as hexadecimal; the decimal reading then stops at the "x"
    // and refuses it. A leading zero does not mean octal: "010" is ten.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    long long value =
        hex ? static_cast<long long>(std::strtoull(text.c_str() + 2, &end, 16)) : std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0')
        return false;
    number = value;
    return true;
}

bool parseBool(const std::string& text, bool& value)
{
    if (text == "true" || text == "1" || text == "yes") {
        value = true;
        return true;
    }
    if (text == "false" || text == "0" || text == "no") {
        value = false;
        return true;
    }
    return false;
}

struct NamedValue {
    const char* name;
    int32_t value;
};

// Names are compared exactly, case included, and come before the number reading. Any number is
// accepted, even one that no name stands for, and an empty list of names leaves only numbers.
bool parseNamed(const std::string& text, std::initializer_list<NamedValue> names, int32_t& value)
{
    for (const NamedValue& row : names)
        if (text == row.name) {
            value = row.value;
            return true;
        }
    int64_t number = 0;
    if (!parseFixtureNumber(text, number))
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

bool parseFixtureGuid(const std::string& text, GUID& guid) { return clsidFromString(fromUtf8(text), guid) == S_OK; }

// Takes three or four fields: "C:\Data|*.mdf|true" gives the path, the spec and recursive set,
// with no alternate location. Only the flag is trimmed; blanks around the bars stay part of the
// path and spec.
bool parseFile(const std::string& text, VssFixtureFile& file)
{
    std::vector<std::string> parts = splitBars(text);
    if (parts.size() < 3 || parts.size() > 4 || !parseBool(trim(parts[2]), file.recursive))
        return false;
    file.path = fromUtf8(parts[0]);
    file.spec = fromUtf8(parts[1]);
    if (parts.size() == 4)
        file.alternateLocation = fromUtf8(parts[3]);
    return true;
}

bool parseStatus(const std::string& text, VssFixtureStatus& status)
{
    // The first space divides the two numbers; without one the whole text is the state and the
    // failure is 0.
    std::string state = text.substr(0, text.find(' '));
    std::string failure = text.find(' ') == std::string::npos ? "0" : trim(text.substr(text.find(' ') + 1));
    int64_t stateNumber = 0, failureNumber = 0;
    if (!parseFixtureNumber(state, stateNumber) || !parseFixtureNumber(failure, failureNumber))
        return false;
    status.state = static_cast<int32_t>(stateNumber);
    // A failure such as 0x800423F4 does not fit a signed 32-bit number, so it is read as 64 bits,
    // cut to 32 unsigned bits and only then made an HRESULT, which keeps its bit pattern.
    status.failure = static_cast<HRESULT>(static_cast<uint32_t>(failureNumber));
    return true;
}

// False means either an unknown key or a value that does not parse; the caller treats both as a
// bad line. Keys for files and dependencies add an entry each time they occur, while the others
// overwrite the earlier value.
bool parseComponentKey(const std::string& key, const std::string& value, VssFixtureComponent& component)
{
    if (key == "logicalpath")
        component.logicalPath = fromUtf8(value);
    else if (key == "caption")
        component.caption = fromUtf8(value);
    else if (key == "type")
        return parseNamed(value, {{"database", 1}, {"filegroup", 2}, {"undefined", 0}}, component.type);
    else if (key == "selectable")
        return parseBool(value, component.selectable);
    else if (key == "selectableforrestore")
        return parseBool(value, component.selectableForRestore);
    else if (key == "notify")
        return parseBool(value, component.notifyOnBackupComplete);
    else if (key == "file" || key == "databasefile" || key == "logfile") {
        VssFixtureFile file;
        if (!parseFile(value, file))
            return false;
        (key == "file"           ? component.files
         : key == "databasefile" ? component.databaseFiles
                                 : component.logFiles)
            .push_back(file);
    } else if (key == "dependency") {
        std::vector<std::string> parts = splitBars(value);
        VssFixtureDependency dependency;
        if (parts.size() != 3 || !parseFixtureGuid(trim(parts[0]), dependency.writerId))
            return false;
        dependency.logicalPath = fromUtf8(parts[1]);
        dependency.componentName = fromUtf8(parts[2]);
        component.dependencies.push_back(dependency);
    } else
        return false;
    return true;
}

// No key here is also a component key. That lets the caller try this first and fall back on false:
// a bad writer value is refused there too, and a writer key placed after a component still sets
// the writer. A key added to both would go to the writer.
bool parseWriterKey(const std::string& key, const std::string& value, VssFixtureWriter& writer)
{
    int64_t number = 0;
    if (key == "name")
        writer.name = fromUtf8(value);
    else if (key == "id")
        return parseFixtureGuid(value, writer.writerId);
    else if (key == "instance")
        return parseFixtureGuid(value, writer.instanceId);
    else if (key == "usage")
        return parseNamed(value, {{"undefined", 0}, {"bootable", 1}, {"system", 2}, {"userdata", 3}, {"other", 4}},
                          writer.usage);
    else if (key == "source")
        return parseNamed(value, {{"undefined", 0}, {"transacteddb", 1}, {"nontransacteddb", 2}, {"other", 3}},
                          writer.source);
    else if (key == "restoremethod")
        return parseNamed(value, {}, writer.restoreMethod);
    else if (key == "writerrestore")
        return parseNamed(value, {{"undefined", 0}, {"never", 1}, {"ifreplacefails", 2}, {"always", 3}},
                          writer.writerRestore);
    else if (key == "reboot")
        return parseBool(value, writer.rebootRequired);
    else if (key == "schema") {
        if (!parseFixtureNumber(value, number))
            return false;
        writer.backupSchema = static_cast<uint32_t>(number);
    } else if (key == "exclude") {
        VssFixtureFile file;
        if (!parseFile(value, file))
            return false;
        writer.excludeFiles.push_back(file);
    } else if (key == "status")
        return parseStatus(value, writer.status);
    else if (key.rfind("status.", 0) == 0)
        return parseStatus(value, writer.statusByPhase[key.substr(7)]);
    else
        return false;
    return true;
}

} // namespace

// A phase's own line replaces the general status as a whole: with "status=5 0x800423F4" and
// "status.restore=1", the restore phase has state 1 and failure 0.
VssFixtureStatus VssFixtureWriter::statusIn(const std::string& phase) const
{
    auto found = statusByPhase.find(phase);
    return found == statusByPhase.end() ? status : found->second;
}

bool parseVssWriterFixture(const std::string& text, VssFixtureWriter& writer, std::string& error)
{
    // Starts from the defaults, so nothing from an earlier parse remains. On failure the writer
    // keeps what was read before the bad line.
    writer = VssFixtureWriter();
    size_t lineNumber = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // One past the size ends the loop. A text ending in a newline gives one more, empty line
        // first, which is skipped.
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // line's place in the file.
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first equals sign divides the line; later ones belong to the value.
        size_t equals = line.find('=');
        bool ok = equals != std::string::npos;
        if (ok) {
            std::string key = trim(line.substr(0, equals));
            std::string value = trim(line.substr(equals + 1));
            if (key == "component") {
                writer.components.emplace_back();
                writer.components.back().name = fromUtf8(value);
            } else if (!parseWriterKey(key, value, writer))
                ok = !writer.components.empty() && parseComponentKey(key, value, writer.components.back());
        }
        if (!ok) {
            error = "line " + std::to_string(lineNumber) + ": " + line;
            return false;
        }
    }
    return true;
}

bool readVssWriterFixtures(std::vector<VssFixtureWriter>& writers, std::string& error)
{
    // Cleared first, so a missing folder gives an empty list; after a failure the list holds the
    // writers read before the bad file.
    writers.clear();
    std::string folderPath = platformPath("vss/writers");
    DIR* folder = ::opendir(folderPath.c_str());
    if (folder == nullptr) {
        if (errno == ENOENT)
            return true;
        error = folderPath + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        // The length test asks for at least one character before the suffix, so a file named just
        // ".writer" is passed over.
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".writer") == 0)
            names.push_back(name);
    }
    ::closedir(folder);
    // readdir promises no order. The sort compares bytes, so "10.writer" comes before "2.writer".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string text;
        VssFixtureWriter writer;
        if (!readWholeFile(folderPath + "/" + name, text)) {
            error = folderPath + "/" + name + ": " + std::strerror(errno);
            return false;
        }
        if (!parseVssWriterFixture(text, writer, error)) {
            error = name + " " + error;
            return false;
        }
        writers.push_back(std::move(writer));
    }
    return true;
}

} // namespace platform
