// The cluster side of the ASM instance: the dependencies that tie database resources to disk-group resources, the
// disk-group resources themselves, a database's SPFILE attribute, and disk groups per node. Every command runs as
// an argument vector through executeASMCmd; what a pipe to grep did is done here on the output.
#include "hostagents/zurozira/oracle/asm_instance.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <regex>
#include <sstream>

namespace {

constexpr const char* kStartDependencies = "START_DEPENDENCIES";
constexpr const char* kStopDependencies = "STOP_DEPENDENCIES";

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// can hold for bytes above 127.
std::string crsLower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool crsSameText(const std::string& a, const std::string& b) { return upperCased(a) == upperCased(b); }

// The group name is put in upper case, so "data" gives "ora.DATA.dg".
std::string diskgroupResource(const std::string& diskgroup) { return "ora." + upperCased(diskgroup) + ".dg"; }

// Puts a backslash before each character that has a meaning in a regular expression. Names that
// isCrsName lets through may hold "$" or ".", so "MY$DB" has to become "MY\$DB" before
// getCRSDependency builds its pattern from it.
std::string regexLiteral(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the line holds the word, without regard to case, as grep -i -w finds it.
bool holdsWord(const std::string& line, const std::string& word)
{
    const std::string text = upperCased(line);
    const std::string sought = upperCased(word);
    // A hit inside a longer word does not end the search; it goes on one character later.
    // "START_DEPENDENCIES" is found in "START_DEPENDENCIES=hard(...)" because "=" is no word
    // character, but not in "OLD_START_DEPENDENCIES=", where an underscore stands before it.
    for (size_t at = text.find(sought); at != std::string::npos; at = text.find(sought, at + 1)) {
        const size_t end = at + sought.size();
        if ((at == 0 || !isWordChar(text[at - 1])) && (end == text.size() || !isWordChar(text[end])))
            return true;
    }
    return false;
}

// A reference without its global: and uniform: modifiers.
std::string bareReference(std::string reference)
{
    // Runs until a pass strips nothing, so the modifiers may come in either order.
    // "uniform:global:ora.DATA.dg" loses "uniform:" in the first pass and "global:" in the second.
    // Other prefixes, such as "shutdown:", stay and take part in the comparison.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const char* modifier : {"global:", "uniform:"}) {
            if (crsLower(reference.substr(0, std::string(modifier).size())) == modifier) {
                reference.erase(0, std::string(modifier).size());
                stripped = true;
            }
        }
    }
    return reference;
}

// Takes every reference to `target` (with any global:/uniform: modifiers) out of a dependency value and drops the
// clauses left empty. False when the value is not a row of clauses name(references).
bool dropReferences(const std::string& value, const std::string& target, std::string& edited, bool& removed)
{
    edited.clear();
    removed = false;
    // Parsing works on the text without white space, so clauses follow one another directly, as in
    // "hard(...)pullup(...)". The edited value gets a single space between clauses again, whatever
    // the spacing was before.
    std::string compact;
    for (char c : value)
        if (!std::isspace(static_cast<unsigned char>(c)))
            compact += c;
    size_t at = 0;
    while (at < compact.size()) {
        const size_t open = compact.find('(', at);
        const size_t close = open == std::string::npos ? open : compact.find(')', open);
        // Refuses text without a complete pair of parentheses, a clause without a name and nested
        // parentheses. The edited text may already hold earlier clauses by then, so a caller must
        // not use it after false.
        if (close == std::string::npos || open == at || compact.find('(', open + 1) < close)
            return false;
        // With the target "ora.DATA.dg", the value
        // "hard(global:uniform:ora.DATA.dg,ora.LISTENER.lsnr) weak(ora.DATA.dg)" becomes
        // "hard(ora.LISTENER.lsnr)": the first clause keeps its other reference, and the second is
        // left empty and goes altogether.
        std::string kept;
        std::istringstream references(compact.substr(open + 1, close - open - 1));
        for (std::string reference; std::getline(references, reference, ',');) {
            if (crsSameText(bareReference(reference), target))
                removed = true;
            else if (!reference.empty())
                kept += (kept.empty() ? "" : ",") + reference;
        }
        if (!kept.empty())
            edited += (edited.empty() ? "" : " ") + compact.substr(at, open - at) + "(" + kept + ")";
        at = close + 1;
    }
    return true;
}

} // namespace

// Accepts 1 to 128 characters, the first a letter, so the name cannot read as a command option.
// Spaces, quotes, "=" and "/" are refused, while dots are allowed because full resource names such
// as "ora.orcl.db" pass through here too.
bool ASMInstance::isCrsName(const std::string& name)
{
    if (name.empty() || name.size() > 128 || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#' && c != '.' && c != '-')
            return false;
    return true;
}

// Only a version text that starts with "Release 10." counts; an empty one answers false, and the
// callers then go on as for a later release.
bool ASMInstance::is10g()
{
    std::string version;
    getSqlplusVersion(version);
    LOG_INFO("%s: ASM Client Version %s", "ASMInstance::is10g", version);
    return version.rfind("Release 10.", 0) == 0;
}

// Keeps the lines that begin with the key in any case. The two excluded markers are looked for in
// the whole line, value included, and in upper case only. -1 covers empty input and no matching
// line alike, so callers cannot tell these apart from the code.
int32_t ASMInstance::selectLines(const std::string& output, const std::string& key, std::string& selected)
{
    selected.clear();
    if (output.empty() || key.empty())
        return -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (crsSameText(line.substr(0, key.size()), key) && line.find("_TEMPLATE") == std::string::npos &&
            line.find("_RTE_INTERNAL") == std::string::npos)
            selected += line + "\n";
    }
    return selected.empty() ? -1 : 0;
}

// Goes through the database resources of the cluster and takes the disk group out of the start and
// stop dependencies of each. A refused group name gives -1; a group with a switch lock, a 10g
// client or a cluster without database resources gives 0 with nothing changed.
int32_t ASMInstance::listCRSDatabases(const std::string& diskgroup)
{
    const char* self = "ASMInstance::listCRSDatabases";
    if (!isAsmName(diskgroup)) {
        LOG_WARN("%s: refusing the disk group name '%s'", self, diskgroup);
        return -1;
    }
    bool locked = false;
    bool unmap = false;
    readSwitchLock(diskgroup, locked, unmap);
    if (locked || is10g())
        return 0;
    std::string output;
    // The status is not looked at: without usable output selectLines finds no "NAME=" line, and
    // the method ends there.
    executeASMCmd({"crsctl", "status", "resource", "-w", "TYPE = ora.database.type"}, output);
    std::string selected;
    if (selectLines(output, "NAME=", selected) != 0)
        return 0;
    int32_t result = 0;
    std::istringstream lines(selected);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        // A line "NAME=ora.orcl.db" gives "ora.orcl.db". The removal methods therefore receive the
        // full resource name, not the bare database name that getCRSDependency expects.
        const std::string database = trimSpace(equals == std::string::npos ? line : line.substr(equals + 1));
        if (database.empty())
            continue;
        removeCRSStartDependency(diskgroup, database);
        // A failure does not end the loop, so the remaining databases are still handled; the last
        // failing code is the one returned.
        if (int32_t code = removeCRSStopDependency(diskgroup, database))
            result = code;
    }
    return result;
}

int32_t ASMInstance::removeCRSStartDependency(const std::string& diskgroup, const std::string& database)
{
    return removeCRSDependency("ASMInstance::removeCRSStartDependency", kStartDependencies,
                               diskgroupResource(diskgroup), diskgroup, database);
}

// In the stop attribute the group is sought as "shutdown:ora.DATA.dg", so a stop reference without
// that prefix is left alone.
int32_t ASMInstance::removeCRSStopDependency(const std::string& diskgroup, const std::string& database)
{
    return removeCRSDependency("ASMInstance::removeCRSStopDependency", kStopDependencies,
                               "shutdown:" + diskgroupResource(diskgroup), diskgroup, database);
}

// Reads one attribute of the resource, takes the reference out and writes the whole attribute
// back. The database argument is the full resource name and goes into the command as it stands. A
// read failure gives kErrorCrsDependencies; a value that cannot be parsed or a failed write gives
// kErrorCrsModify.
int32_t ASMInstance::removeCRSDependency(const char* method, const char* attribute, const std::string& reference,
                                         const std::string& diskgroup, const std::string& database)
{
    if (!isAsmName(diskgroup) || !isCrsName(database)) {
        LOG_WARN("%s: refusing the disk group '%s' or the resource '%s'", method, diskgroup, database);
        return kErrorCrsDependencies;
    }
    if (is10g())
        return 0;
    std::string output;
    if (executeASMCmd({"crsctl", "status", "resource", database, "-f"}, output) != 0 || output.empty())
        return kErrorCrsDependencies;
    std::string selected;
    // A resource without the attribute has nothing to remove, which counts as success.
    if (selectLines(output, std::string(attribute) + "=", selected) != 0)
        return 0;
    const std::string line = selected.substr(0, selected.find('\n'));
    LOG_INFO("%s: %s: %s ", method, attribute, line);
    std::string value;
    bool removed = false;
    // Text that does not parse is never written back, since the modify command replaces the
    // complete attribute and would lose whatever was not understood.
    if (!dropReferences(line.substr(line.find('=') + 1), reference, value, removed)) {
        LOG_WARN("%s: %s of %s is no list of clauses: %s", method, attribute, database, line);
        return kErrorCrsModify;
    }
    // Without a match no modify command runs, so calling this again after a successful removal
    // changes nothing.
    if (!removed) {
        LOG_INFO("%s: %s has no %s with %s", method, database, attribute, diskgroup);
        return 0;
    }
    LOG_INFO("%s: %s has FOUND %s with %s in %s", method, database, attribute, diskgroup, line);
    // The single quotes keep the value together, because crsctl takes commas in the -attr argument
    // as separators between attributes. When no clause is left, the attribute is set to an empty
    // value.
    std::vector<std::string> command = {
        "crsctl", "modify", "resource", database, "-attr", std::string(attribute) + "='" + value + "'", "-f"};
    // From 12c on, crsctl refuses to modify the cluster's own "ora." resources without this
    // option; older releases do not get it.
    if (is12cOrHigher())
        command.push_back("-unsupported");
    return executeASMCmd(command, output) == 0 ? 0 : kErrorCrsModify;
}

// Removes the disk group's resource from the cluster registry if it is listed there. The answer is
// 0 on every path, and a failed removal shows only in the log, so callers cannot use the result to
// learn whether the resource is gone.
int32_t ASMInstance::clearCRSResource(const std::string& diskgroup)
{
    const char* self = "ASMInstance::clearCRSResource";
    if (!isAsmName(diskgroup)) {
        LOG_WARN("%s: refusing the disk group name '%s'", self, diskgroup);
        return 0;
    }
    bool locked = false;
    bool unmap = false;
    readSwitchLock(diskgroup, locked, unmap);
    if (locked)
        return 0;
    const std::string resource = diskgroupResource(diskgroup);
    std::string output;
    if (executeASMCmd({"crsctl", "status", "resource", "-t"}, output) != 0)
        return 0;
    bool listed = false;
    std::istringstream lines(output);
    // The whole trimmed line must equal the resource name, so a longer name that merely contains
    // it does not count. The loop stops at the first match.
    for (std::string line; std::getline(lines, line) && !listed;)
        listed = crsSameText(trimSpace(line), resource);
    if (!listed)
        return 0;
    // From 12c on the group is removed through srvctl, which takes the bare group name; before
    // that crsctl deletes the resource by its full "ora." name.
    const int32_t status =
        is12cOrHigher() ? executeASMCmd({"srvctl", "remove", "diskgroup", "-g", upperCased(diskgroup), "-f"}, output)
                        : executeASMCmd({"crsctl", "delete", "resource", resource, "-f"}, output);
    if (status != 0)
        LOG_WARN("%s: failed to delete diskgroup %s from CRS with force option", self, diskgroup);
    return 0;
}

// Gathers the lines that hold the attribute as a whole word anywhere, not just at the start as
// selectLines does. False means either a failed command or no such line; getCRSDependency takes
// both as a reason to try the other spelling.
bool ASMInstance::crsAttributeLines(const std::string& resource, const std::string& attribute, std::string& lines)
{
    lines.clear();
    std::string output;
    if (executeASMCmd({"crsctl", "status", "resource", resource, "-f"}, output) != 0)
        return false;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        if (holdsWord(line, attribute))
            lines += line + "\n";
    return !lines.empty();
}

// Takes the bare database name and tries the resource in lower case, then in upper case. The
// result keeps the "ATTRIBUTE=value" form that setCRSDependency splits again; it is empty when the
// name is refused or neither spelling yields the attribute.
std::string ASMInstance::getCRSDependency(const std::string& database, const std::string& attribute)
{
    const char* self = "ASMInstance::getCRSDependency";
    if (!isCrsName(database) || attribute.empty()) {
        LOG_WARN("%s: refusing the database name '%s'", self, database);
        return std::string();
    }
    std::string output;
    const std::string lower = "ora." + crsLower(database) + ".db";
    if (!crsAttributeLines(lower, attribute, output)) {
        LOG_INFO("Unable to run command %s to get CRS dependencies. Retrying, after adjusting case.",
                 "crsctl status resource " + lower + " -f");
        const std::string upper = "ora." + upperCased(database) + ".db";
        if (!crsAttributeLines(upper, attribute, output)) {
            LOG_WARN("No return value from command %s", "crsctl status resource " + upper + " -f");
            return std::string();
        }
    }
    LOG_INFO("%s: %s string for %s before filter is: %s", self, attribute, database, output);
    // Shortens a run of the same white-space character to one; a space followed by a tab stays as
    // two.
    std::string collapsed;
    for (char c : output)
        if (collapsed.empty() || c != collapsed.back() || !std::isspace(static_cast<unsigned char>(c)))
            collapsed += c;
    // Takes out the groups named "TAL" plus the database name, with the separators before them so
    // that no comma dangles. For "orcl", "hard(ora.DATA.dg,global:ora.TALORCL_1.dg)" becomes
    // "hard(ora.DATA.dg)". Only underscores and ones may follow the name, so "TALORCL2" stays.
    const std::string own = regexLiteral("TAL" + upperCased(database));
    const std::regex ownGroups("([, ]*uniform:global:ora\\." + own + "[_1]*\\.dg|[, ]*global:uniform:ora\\." + own +
                               "[_1]*\\.dg|[, ]*global:ora\\." + own + "[_1]*\\.dg)");
    const std::string filtered = trimSpace(std::regex_replace(collapsed, ownGroups, ""));
    LOG_INFO("%s: %s string for %s after filter is: %s", self, attribute, database, filtered);
    return filtered;
}

std::string ASMInstance::getStartDependencies(const std::string& database)
{
    return getCRSDependency(database, kStartDependencies);
}

std::string ASMInstance::getStopDependencies(const std::string& database)
{
    return getCRSDependency(database, kStopDependencies);
}

// Adds to the caller's set without clearing it. The code is 0 even when the dependencies could not
// be read, so an unchanged set may mean either no groups or no answer.
int32_t ASMInstance::getDiskgroupDependencies(const std::string& database, std::set<std::string>& diskgroups)
{
    static const std::regex group(R"(ora\.(\w+)\.dg)");
    const std::string dependencies = getStartDependencies(database);
    for (std::sregex_iterator match(dependencies.begin(), dependencies.end(), group), end; match != end; ++match)
        diskgroups.insert((*match)[1].str());
    return 0;
}

// Expects the text in the form getCRSDependency returns: "START_DEPENDENCIES=hard(ora.DATA.dg)" is
// sent as "START_DEPENDENCIES='hard(ora.DATA.dg)'". Text without "=" gives 1 and a refused name
// gives -1, both before any command runs.
int32_t ASMInstance::setCRSDependency(const std::string& database, const std::string& dependency)
{
    const char* self = "ASMInstance::setCRSDependency";
    const size_t equals = dependency.find('=');
    if (equals == std::string::npos) {
        LOG_WARN("%s: CRS dependency string %s does not seem like it is valid. Not updating CRS dependency.", self,
                 dependency);
        return 1;
    }
    if (!isCrsName(database)) {
        LOG_WARN("%s: refusing the database name '%s'", self, database);
        return -1;
    }
    const std::string attribute = dependency.substr(0, equals);
    const std::string value = attribute + "='" + dependency.substr(equals + 1) + "'";
    LOG_INFO("%s: Setting CRS dependency %s", self, value);
    int32_t status = -1;
    // The resource may be registered in either case, so the upper-case spelling is tried when the
    // lower-case one does not succeed. Success needs a zero status and also attribute lines that
    // no longer hold the name.
    for (const std::string& name : {crsLower(database), upperCased(database)}) {
        const std::string resource = "ora." + name + ".db";
        std::vector<std::string> command = {"crsctl", "modify", "resource", resource, "-attr", value, "-f"};
        if (is12cOrHigher())
            command.push_back("-unsupported");
        std::string output;
        status = executeASMCmd(command, output);
        LOG_INFO("Verifying CRS dependency removal for %s", database);
        // The name still in the attribute: one of the agent's own groups was not taken out.
        std::string lines;
        bool stillNamed = false;
        if (crsAttributeLines(resource, attribute, lines))
            stillNamed = lines.find(name) != std::string::npos;
        if (status == 0 && !stillNamed)
            return 0;
        LOG_INFO("Failed to set CRS dependency for %s,  %s. Retrying after adjusting case", database, value);
        // A command that succeeded but left the name in place must not end as 0 if this was the
        // last spelling.
        if (status == 0)
            status = 1;
    }
    LOG_INFO("Failed to remove CRS dependency for %s, %s", database, value);
    return status;
}

// Points the SPFILE attribute at the given disk group and keeps the path within the group. The
// database argument is the full resource name. An empty argument means nothing to do and gives 0;
// a resource without an SPFILE line gives -1.
int32_t ASMInstance::updateCRSSpfileLoc(const std::string& database, const std::string& diskgroup)
{
    const char* self = "ASMInstance::updateCRSSpfileLoc";
    if (database.empty() || diskgroup.empty())
        return 0;
    if (!isCrsName(database) || !isAsmName(diskgroup)) {
        LOG_WARN("%s: refusing the resource '%s' or the disk group '%s'", self, database, diskgroup);
        return -1;
    }
    std::string output;
    int32_t status = executeASMCmd({"crsctl", "status", "resource", database, "-f"}, output);
    std::string selected;
    if (status != 0 || selectLines(output, "SPFILE=", selected) != 0)
        return status != 0 ? status : -1;
    const std::string spfile = trimSpace(selected.substr(0, selected.find('\n')));
    LOG_INFO("%s: SPfile %s", self, spfile);
    std::string path;
    // "SPFILE=" has seven characters, so fewer than nine leaves at most one for the value, too
    // little for a path. One is then built from the resource name: "ora.orcl.db" gives "orcl" and
    // the path "/orcl/spfileorcl.ora".
    if (spfile.size() < 9) {
        const size_t first = database.find('.');
        const size_t last = database.rfind('.');
        // Refuses names with a single dot, such as "ora.db", and names with nothing between the
        // first and the last dot.
        if (first == std::string::npos || last <= first + 1) {
            LOG_WARN("%s: no database name in the resource name %s", self, database);
            return -1;
        }
        const std::string name = database.substr(first + 1, last - first - 1);
        path = "/" + name + "/spfile" + name + ".ora";
    } else {
        // The search starts behind the first character of the value, the "+" of the group.
        // "SPFILE=+DATA/orcl/spfileorcl.ora" yields "/orcl/spfileorcl.ora", which is then put
        // behind the new group's name.
        const size_t slash = spfile.find('/', spfile.find('=') + 2);
        if (slash == std::string::npos) {
            LOG_WARN("%s: the SPFILE %s has no path within a disk group", self, spfile);
            return -1;
        }
        path = spfile.substr(slash);
    }
    std::vector<std::string> command = {
        "crsctl", "modify", "resource", database, "-attr", "SPFILE='+" + diskgroup + path + "'", "-f"};
    if (is12cOrHigher())
        command.push_back("-unsupported");
    return executeASMCmd(command, output);
}

// An empty node asks about the whole cluster, where one line saying that the group runs is enough.
// Refused names and a failed command also answer false.
bool ASMInstance::isDiskgroupRunning(const std::string& diskgroup, const std::string& node)
{
    if (!isAsmName(diskgroup) || (!node.empty() && !isCrsName(node)))
        return false;
    std::vector<std::string> command = {"srvctl", "status", "diskgroup", "-g", diskgroup};
    if (!node.empty())
        command.insert(command.end(), {"-n", node});
    std::string output;
    if (executeASMCmd(command, output) != 0)
        return false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("is running on") != std::string::npos) {
            LOG_INFO("%s: Diskgroup %s is running in the cluster", "ASMInstance::isDiskgroupRunning", diskgroup);
            return true;
        }
    }
    return false;
}

// isDiskgroupRunning has checked both names before they reach the stop command. A group that is
// not reported as running needs no stop and gives 0.
int32_t ASMInstance::stopDiskgroup(const std::string& diskgroup, const std::string& node)
{
    if (!isDiskgroupRunning(diskgroup, node))
        return 0;
    std::vector<std::string> command = {"srvctl", "stop", "diskgroup", "-g", diskgroup};
    if (!node.empty())
        command.insert(command.end(), {"-n", node});
    command.push_back("-f");
    std::string output;
    const int32_t status = executeASMCmd(command, output);
    // A failed stop is forgiven when the group is no longer reported as running, since that is the
    // state the caller wanted.
    if (status != 0 && !isDiskgroupRunning(diskgroup, node))
        return 0;
    return status;
}

// Checks the names itself because, unlike stopDiskgroup, it does not ask for the state first. The
// status of srvctl is passed on unchanged, also for a group that already runs.
int32_t ASMInstance::startDiskgroup(const std::string& diskgroup, const std::string& node)
{
    if (!isAsmName(diskgroup) || (!node.empty() && !isCrsName(node))) {
        LOG_WARN("%s: refusing the disk group '%s' or the node '%s'", "ASMInstance::startDiskgroup", diskgroup, node);
        return -1;
    }
    std::vector<std::string> command = {"srvctl", "start", "diskgroup", "-g", diskgroup};
    if (!node.empty())
        command.insert(command.end(), {"-n", node});
    std::string output;
    return executeASMCmd(command, output);
}
