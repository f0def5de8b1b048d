/*
 * Manages an Oracle ASM instance by running SQL*Plus scripts and command-line tools under the grid
 * account and reading their text output. Catalogued scripts are found by key and statements built
 * here go into a short-lived file; both end in runSqlWords, while asmcmd and cluster commands go
 * through executeASMCmd. Both ways take the account from runAccount. Account, versions and
 * allocation unit size are shared state under one mutex, which is not held while commands run.
 * Dismounting or dropping a disk group first looks for its switch lock file and does nothing while
 * that file exists.
 */
#include "hostagents/zurozira/oracle/asm_instance.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_sql_text.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_script_catalog.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

#include <atomic>
#include <cctype>
#include <random>
#include <regex>
#include <sstream>

using asm_sql::isPlainValue;
using asm_sql::literalContent;

namespace {

constexpr const char* kAsmSid = "+ASM";
// The slash stands for a logon by operating-system account, so no password appears on the command
// line and the right to log on depends on the user the command runs as.
constexpr const char* kAsmLogon = "/ as sysasm";
constexpr const char* kSwitchLockFolder = "/tal/touch";
// Stands in front of the wanted value in a script's output, so that text printed before it can be
// cut off.
constexpr const char* kSeparatorTag = "TAL_SEPARATOR_TAG=";

bool holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string lowerCased(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The lines of an output that hold something; the line ends of the last one and of empty ones add nothing.
std::vector<std::string> nonEmptyLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        line = trimSpace(line);
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// The number a text begins with, as a stream reads it; 0 when it begins with none.
int64_t leadingNumber(const std::string& text)
{
    std::istringstream stream(text);
    int64_t value = 0;
    // A number too large for 64 bits fails the read as well and gives 0.
    if (!(stream >> value))
        return 0;
    return value;
}

// An ASM path for asmcmd: parts joined by the Oracle separator; every part must be there and name itself (no "."
// or ".."), and the path may not read as an option.
bool isAsmPath(const std::string& path)
{
    if (!isPlainValue(path) || path[0] == '-')
        return false;
    std::string part;
    // The appended separator makes the loop check the last part too. "+DATA\orcl\.." is refused
    // for its last part, and "+DATA\" because the part after its own separator is empty.
    for (char c : path + "\\") {
        if (c == '\\' || c == '/') {
            if (part.empty() || part == "." || part == "..")
                return false;
            part.clear();
        } else {
            part += c;
        }
    }
    return true;
}


} // namespace

ASMInstance* ASMInstance::instance()
{
    // Never destroyed: service threads may still read it while the program's statics are torn down.
    static ASMInstance* single = new ASMInstance;
    return single;
}

void ASMInstance::setUser(const std::string& user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    user_ = user;
}

std::string ASMInstance::getUser() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return user_;
}

void ASMInstance::setPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    password_ = password;
}

std::string ASMInstance::getPassword() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return password_;
}

// User and password change under one lock, so runAccount cannot pick up the new user with the old
// password. The lock is released before keepGridUser runs, whose result is the answer.
int32_t ASMInstance::setGridInfo(const std::string& user, const std::string& password)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        user_ = user;
        password_ = password;
    }
    return OracleUtil::keepGridUser(user);
}

void ASMInstance::setAllocationUnitSize(int32_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allocationUnitSize_ = size;
}

int32_t ASMInstance::getAllocationUnitSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return allocationUnitSize_;
}

// Accepts 1 to 30 letters, digits and underscores, the first a letter. The strictness is needed
// because the name goes unquoted into SQL statements and also into the names of statement files.
bool ASMInstance::isAsmName(const std::string& name)
{
    if (name.empty() || name.size() > 30 || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// ---- Executors -----------------------------------------------------------------------------------------------------

bool ASMInstance::runAccount(const char* method, const std::string& what, std::string& user, std::string& password)
{
    {
        // Works on copies so that the lock is gone before the search below. setUser takes the same
        // mutex, which is not recursive, so calling it with the lock still held would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        user = user_;
        password = password_;
    }
    if (!user.empty())
        return true;
    std::string found;
    // A user found here is kept for later calls. The password stays as it was copied above, which
    // may be empty.
    if (findGridUser(found) && !found.empty()) {
        setUser(found);
        user = found;
        return true;
    }
    LOG_WARN("%s: failed to acquire grid user, not executing %s", method, what);
    return false;
}

int32_t ASMInstance::runSqlWords(const std::string& scriptFile, const std::vector<std::string>& arguments,
                                 std::string& output, const BeforeRun& beforeRun)
{
    output.clear();
    const OracleScriptRunner runner;
    // A bare file name is taken from the script folder; a name with a separator, such as the path
    // runStatementFile passes, is used as it stands.
    const bool bare = scriptFile.find_first_of("\\/") == std::string::npos;
    const std::string path = bare ? runner.getScriptFolder() + "\\" + scriptFile : scriptFile;
    std::string commandLine = quoteCommandWord(runner.getScriptFolder() + "\\sqlplusShell.bat") + " " +
                              quoteCommandWord(kAsmLogon) + " @" + quoteCommandWord(path);
    // This copy of the script name and arguments serves only the log message written when no
    // account is found.
    std::string shown = scriptFile;
    for (const std::string& argument : arguments) {
        commandLine += " " + quoteCommandWord(argument);
        shown += " " + argument;
    }
    std::string user;
    std::string password;
    if (!runAccount("ASMInstance::executeASMSql", shown, user, password))
        return -1;
    return runCommandAsUser(commandLine, user, password, {{"ORACLE_SID", kAsmSid}}, beforeRun, output);
}

// An empty argument is left out altogether instead of being passed to the script as an empty word.
int32_t ASMInstance::executeASMSql(const std::string& scriptFile, const std::string& argument, std::string& output)
{
    return runSqlWords(scriptFile, argument.empty() ? std::vector<std::string>() : std::vector<std::string>{argument},
                       output);
}

// Takes separate words and quotes each one by itself, so callers must not join an option and its
// value in one element. Without a grid account nothing runs and the answer is -1 with an empty
// output.
int32_t ASMInstance::executeASMCmd(const std::vector<std::string>& command, std::string& output)
{
    output.clear();
    std::string commandLine;
    for (const std::string& word : command)
        commandLine += (commandLine.empty() ? "" : " ") + quoteCommandWord(word);
    std::string user;
    std::string password;
    if (!runAccount("ASMInstance::executeASMCmd", commandLine, user, password))
        return -1;
    return runCommandAsUser(commandLine, user, password, {{"ORACLE_SID", kAsmSid}}, output);
}

// The statement is wrapped in settings that turn off headings, feedback and echo, so the output
// holds little but the selected values. WHENEVER SQLERROR makes a failing statement end SQL*Plus
// with an error status, which the callers test, and the closing "exit" keeps it from waiting for
// more input.
bool ASMInstance::writeSqlFile(const std::string& path, const std::string& statement)
{
    OracleUtil::deletefile(path);
    // DEFINE off: a "&" in a disk path is text, not a substitution variable.
    const std::string text = "set pages 0\nset head off\nset feed off\nset timing off\nset echo off\nset verify off\n"
                             "set linesize 300\nWHENEVER SQLERROR EXIT SQL.SQLCODE\nset define off\n" +
                             statement + "\nexit;";
    // Mode 0600 leaves the file to its owner; runStatementFile afterwards lets the grid account
    // read it.
    if (!platform::files().writeFileAtomically(path, text, 0600)) {
        SystemError failure;
        LOG_WARN("ASMInstance::writeSqlFile: failed to write %s (%s)", path, failure);
        return false;
    }
    return true;
}

// The found flag separates a key without a script from a script that ran and failed, since both
// can give -1. The output is empty when no script was found.
int32_t ASMInstance::runScriptOfKey(const char* key, const std::vector<std::string>& arguments, std::string& output,
                                    bool& found)
{
    output.clear();
    std::string file;
    found = getOracleScriptFile(key, file) == 0;
    if (!found)
        return -1;
    return runSqlWords(file, arguments, output);
}

bool ASMInstance::runStatementFile(const char* method, const std::string& name, const std::string& statement,
                                   int32_t& status, std::string& output)
{
    // The agent's own folder, which only the grid account may pass through: no other account may read the
    // statements or put its own in their place, and the grid account reads only the statement handed to it.
    const std::string folder = InstallationPaths::instance()->tmpDataDir + "\\asm";
    const std::string path = folder + "\\" + OracleUtil::uniqueSqlFileName(name);
    // Stays true when no grid account is found, because runSqlWords then returns -1 before the
    // callback is ever called. Callers thus see a failed run, not a file that could not be made.
    bool made = true;
    // Written once the grid account has logged on: its token names the user that the statement is handed to.
    const auto handOver = [&](const platform::TokenHandle& token) {
        if (!platform::prepareHandoverFolder(platform::fromUtf8(folder), token)) {
            SystemError failure;
            LOG_WARN("%s: the folder %s cannot be kept for the agent and the grid account alone (%s)", method, folder,
                     failure);
            made = false;
        } else if (!writeSqlFile(path, statement)) {
            LOG_WARN("%s: failed to generate %s", method, name + ".sql");
            made = false;
        } else if (!platform::allowAccountToRead(platform::fromUtf8(path), token)) {
            SystemError failure;
            LOG_WARN("%s: the grid account cannot be let read %s (%s)", method, path, failure);
            made = false;
        }
        return made;
    };
    status = runSqlWords(path, {}, output, handOver);
    // Whatever the run answered, and also when the file could not be handed over.
    OracleUtil::deletefile(path);
    return made;
}

// ---- Versions ------------------------------------------------------------------------------------------------------

void ASMInstance::processVersion()
{
    std::string output;
    bool found = false;
    // Each version is queried only while it is unknown, so a failed query is repeated at the next
    // call and a known value costs nothing.
    if (getMajorVersion() == 0) {
        const int32_t status = runScriptOfKey("asmMajorVersion", {}, output, found);
        // Only an answer of exactly two characters, such as "19", is taken. Any longer or shorter
        // output leaves the major version at 0, to be asked for again.
        if (found && status == 0 && output.size() == 2) {
            const int32_t major = static_cast<int32_t>(leadingNumber(output));
            if (major == 0)
                LOG_WARN("%s: stringstream conversion  of major version %s thrown invalid string",
                         "ASMInstance::processVersion", output);
            std::lock_guard<std::mutex> lock(mutex_);
            majorVersion_ = major;
        }
    }
    if (getSoftwareVersion().empty()) {
        // The major version has to be settled first because it selects the script. While it is
        // still 0 it counts as below 18.
        const char* key = getMajorVersion() < 18 ? "asmSoftwareVersion" : "asmSoftwareVersion18c";
        const int32_t status = runScriptOfKey(key, {}, output, found);
        if (found && status == 0 && !output.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            softwareVersion_ = output;
        }
    }
}

// With both values back at unknown, the next processVersion queries the instance again.
void ASMInstance::clearVersions()
{
    std::lock_guard<std::mutex> lock(mutex_);
    softwareVersion_.clear();
    majorVersion_ = 0;
}

std::string ASMInstance::getSoftwareVersion() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return softwareVersion_;
}

int32_t ASMInstance::getMajorVersion() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return majorVersion_;
}

// Calls processVersion first, so this may run SQL scripts while the versions are unknown.
// "19.3.0.0.0" gives 19 and true, "11.2.0.4.0" gives 11 and false; an unknown version counts as
// older than 12c.
bool ASMInstance::is12cOrHigher()
{
    processVersion();
    std::string version = getSoftwareVersion();
    if (version.empty())
        return false;
    LOG_INFO("%s:ASM version %s", "ASMInstance::is12cOrHigher", version);
    version = trimSpace(version);
    static const std::regex firstNumber("([0-9]+).+");
    std::smatch match;
    if (!std::regex_search(version, match, firstNumber))
        return false;
    return leadingNumber(match[1].str()) > 11;
}

// The result can hold two words, which runAsmcmd splits again before quoting them.
std::string ASMInstance::getAsmcmd() { return is12cOrHigher() ? "asmcmd --nocp" : "asmcmd"; }

// Reads only the stored version and never asks for it, so the answer is 11 until processVersion
// has succeeded. "11.2.0.4.0" reaches the fourth piece, finds 4 and gives 1024; "11.2.0.1.0" finds
// 1 there and gives 11. Any 12 or later gives 1024 from its first piece alone.
int32_t ASMInstance::getPowerFactor()
{
    const std::string version = getSoftwareVersion();
    if (version.empty())
        return 11;
    // A piece that is not a number counts as 0, which keeps to the smaller power.
    std::vector<int64_t> pieces;
    std::istringstream stream(version);
    for (std::string piece; std::getline(stream, piece, '.');)
        pieces.push_back(leadingNumber(piece));
    // The first piece is there without a size check, because the version is known not to be empty
    // and so yields at least one piece.
    if (pieces[0] <= 10)
        return 11;
    if (pieces[0] >= 12)
        return 1024;
    if (pieces.size() < 2 || pieces[1] < 2)
        return 11;
    if (pieces[1] > 2)
        return 1024;
    if (pieces.size() < 4 || pieces[3] < 2)
        return 11;
    return 1024;
}

// ---- Disk groups and disks -----------------------------------------------------------------------------------------

bool ASMInstance::isDiskgroupMounted(const std::string& diskgroup, const std::string& devicePath)
{
    LOG_DEBUG("%s diskgroup %s, devpath %s", "ASMInstance::isDiskgroupMounted", diskgroup, devicePath);
    std::string argument;
    // A device path takes precedence: the query then goes by the path, and the disk-group name is
    // neither checked nor used.
    if (!devicePath.empty()) {
        if (!isPlainValue(devicePath))
            return false;
        argument = literalContent(devicePath);
    } else {
        if (!isAsmName(diskgroup)) {
            LOG_WARN("ASMInstance::isDiskgroupMounted: '%s' is no disk-group name; nothing runs", diskgroup);
            return false;
        }
        argument = diskgroup;
    }
    std::string output;
    bool found = false;
    const char* key = devicePath.empty() ? "asmDiskgroupState" : "asmDiskgroupStateViaDevpath";
    const int32_t status = runScriptOfKey(key, {argument}, output, found);
    if (!found)
        return false;
    LOG_DEBUG("%s query %s, result %s", "ASMInstance::isDiskgroupMounted", key, output);
    // The whole answer is compared, not searched, because "DISMOUNTED" also contains the word. A
    // failed query counts as not mounted.
    return status == 0 && equalsNoCase(output, "mounted");
}

namespace {

// The name, or false (logged) when it is no disk-group name.
bool checkedGroup(const char* method, const std::string& diskgroup)
{
    if (ASMInstance::isAsmName(diskgroup))
        return true;
    LOG_WARN("%s: refusing the disk-group name '%s'", method, diskgroup);
    return false;
}

} // namespace

// A refused name, a missing script and a failed statement all give kErrorMount; only the log tells
// the refusal apart.
int32_t ASMInstance::mountDiskgroup(const std::string& diskgroup)
{
    if (!checkedGroup("ASMInstance::mountDiskgroup", diskgroup))
        return kErrorMount;
    std::string output;
    bool found = false;
    const int32_t status = runScriptOfKey("asmMountDiskgroup", {diskgroup}, output, found);
    return found && status == 0 ? 0 : kErrorMount;
}

// The force argument does not choose the statement: the plain dismount is tried first in either
// case, and the forced script runs whenever the plain one fails. Force only skips the disk listing
// before it.
int32_t ASMInstance::dismountDiskgroup(const std::string& diskgroup, bool force)
{
    if (!checkedGroup("ASMInstance::dismountDiskgroup", diskgroup))
        return kErrorDismount;
    bool locked = false;
    bool unmap = false;
    readSwitchLock(diskgroup, locked, unmap);
    // A switch lock leaves the group as it is and still gives 0, so success does not prove that
    // the group was dismounted.
    if (locked)
        return 0;
    // getASMDisks may itself mount and dismount the group. It asks for that dismount with force
    // set, which skips this block; without that the two methods could call each other endlessly.
    if (!force) {
        std::vector<std::string> unused;
        getASMDisks(diskgroup, unused, "");
    }
    std::string output;
    bool found = false;
    int32_t status = runScriptOfKey("asmDismountDiskgroup", {diskgroup}, output, found);
    if (!found)
        return kErrorDismount;
    if (status != 0) {
        status = runScriptOfKey("asmDismountDiskgroupForce", {diskgroup}, output, found);
        if (!found)
            status = -1;
        // A failed forced dismount ends the method only while the group is still mounted;
        // otherwise the parameter is cleaned up as well.
        if (status != 0 && isDiskgroupMounted(diskgroup, ""))
            return kErrorDismount;
    }
    // The group name is also taken out of asm_diskgroups, the list of groups that ASM mounts when
    // it starts. A failure of this step does not change the answer.
    cleanupDiskgroup(diskgroup);
    return status != 0 ? kErrorDismount : 0;
}

int32_t ASMInstance::dropDiskgroup(const std::string& diskgroup)
{
    if (!checkedGroup("ASMInstance::dropDiskgroup", diskgroup))
        return kErrorDrop;
    bool locked = false;
    bool unmap = false;
    readSwitchLock(diskgroup, locked, unmap);
    // As with dismounting, a switch lock means that nothing is dropped although the answer is 0.
    if (locked)
        return 0;
    std::string output;
    bool found = false;
    const int32_t status = runScriptOfKey("asmDropDiskgroup", {diskgroup}, output, found);
    return found && status == 0 ? 0 : kErrorDrop;
}

// Rewrites the asm_diskgroups parameter without the given group. With "DATA, FRA" and the group
// DATA, the remaining list is 'FRA' and the statement sets the parameter to that. A statement file
// that could not be made gives kErrorDismount; otherwise the status of the last run is the answer.
int32_t ASMInstance::cleanupDiskgroup(const std::string& diskgroup)
{
    const char* const self = "ASMInstance::cleanupDiskgroup";
    if (!checkedGroup(self, diskgroup))
        return -1;
    std::string output;
    bool found = false;
    int32_t status = runScriptOfKey("asmDiskgroups", {}, output, found);
    if (!found) {
        LOG_WARN("%s: unable to get asmDiskgroups.sql\n", self);
        return -1;
    }
    if (status != 0) {
        LOG_WARN("%s: unable to get asmDiskgroups\n", self);
        return status;
    }
    LOG_DEBUG("%s: query result %s", self, output);
    std::string groups = output;
    // The tag ends in "=", so the groups begin right after the first "=" found from the tag on.
    // Output without the tag is taken whole.
    const size_t tag = output.find(kSeparatorTag);
    if (tag != std::string::npos) {
        groups = output.substr(output.find('=', tag) + 1);
        LOG_DEBUG("%s: diskgroups - %s", self, groups);
    }
    if (trimSpace(groups).empty()) {
        LOG_INFO("%s: No disk groups found for cleanup\n", self);
        return 0;
    }
    bool listed = false;
    std::string list;
    std::istringstream pieces(groups);
    for (std::string piece; std::getline(pieces, piece, ',');) {
        piece = trimSpace(piece);
        if (piece.empty())
            continue;
        // The comparison respects case, so the name has to be spelled as the parameter holds it.
        if (piece == diskgroup) {
            listed = true;
            continue;
        }
        list += (list.empty() ? "" : ",") + asm_sql::literal(piece);
    }
    // If the group was not in the list, the parameter is already right and no statement runs.
    if (!listed)
        return 0;
    // With no other group left the parameter is emptied: "asm_diskgroups=" alone is no statement.
    if (list.empty())
        list = "''";
    const std::string update = "alter system set asm_diskgroups=" + list + ";";
    LOG_DEBUG("%s: updateDiskgroups %s\n", self, update);
    if (!runStatementFile(self, "asmUpdateDiskgroups", update, status, output)) {
        LOG_WARN("%s: failed to generate asmUpdateDiskgroups sql file\n", self);
        return kErrorDismount;
    }
    if (status == 0)
        return 0;
    // Second attempt, made only when the plain statement failed, with the scope spelled out to
    // cover both the running instance and the stored parameters.
    const std::string scoped = "alter system set asm_diskgroups=" + list + " SCOPE=BOTH;";
    LOG_DEBUG("%s: updateDiskgroupsScope %s\n", self, scoped);
    if (!runStatementFile(self, "asmUpdateDiskgroupsScope", scoped, status, output)) {
        LOG_WARN("%s: failed to generate asmUpdateDiskgroupsScope sql file\n", self);
        return kErrorDismount;
    }
    if (status != 0)
        LOG_WARN("%s: Failed to update diskgroups using scope\n", self);
    return status;
}

// Shared by the two listing methods. Disks can be read only from a mounted group, so a group that
// is not mounted is mounted for the query and dismounted after it. Lines found are appended to the
// caller's list, which is not cleared first.
int32_t ASMInstance::listGroupDisks(const char* method, const char* key, bool forceDismount,
                                    const std::string& diskgroup, std::vector<std::string>& disks,
                                    const std::string& devicePath)
{
    if (!checkedGroup(method, diskgroup))
        return kErrorGetDisks;
    const bool mounted = isDiskgroupMounted(diskgroup, devicePath);
    if (!mounted && mountDiskgroup(diskgroup) != 0)
        return kErrorGetDisks;
    std::string output;
    bool found = false;
    const int32_t status = runScriptOfKey(key, {diskgroup}, output, found);
    if (!found)
        return kErrorGetDisks;
    // A failed query is only noted here instead of returned, so that the dismount below still
    // takes place.
    const int32_t result = status == 0 ? 0 : kErrorGetDisks;
    if (result == 0)
        for (const std::string& line : nonEmptyLines(output))
            disks.push_back(line);
    // A failed dismount is logged but does not spoil the list that was read.
    if (!mounted && dismountDiskgroup(diskgroup, forceDismount) != 0)
        LOG_WARN("%s: failed to unmount diskgroup %s \n", method, diskgroup);
    return result;
}

// Passes true for the dismount, which keeps dismountDiskgroup from calling back into this method.
int32_t ASMInstance::getASMDisks(const std::string& diskgroup, std::vector<std::string>& disks,
                                 const std::string& devicePath)
{
    return listGroupDisks("ASMInstance::getASMDisks", "asmDiskgroupDisks", true, diskgroup, disks, devicePath);
}

// Passes false, so a group mounted just for this query goes through the unforced dismount, which
// lists its disks once more beforehand.
int32_t ASMInstance::getASMDiskNames(const std::string& diskgroup, std::vector<std::string>& names)
{
    return listGroupDisks("ASMInstance::getASMDiskNames", "asmDiskgroupDisknames", false, diskgroup, names, "");
}

// 0 stands for a refused path, a failed query, an unreadable answer and a negative number alike,
// so callers should read it as an unknown size.
uint64_t ASMInstance::getDeviceOSSizeMB(const std::string& devicePath)
{
    if (!isPlainValue(devicePath)) {
        LOG_WARN("ASMInstance::getDeviceOSSizeMB: refusing the device path '%s'", devicePath);
        return 0;
    }
    std::string output;
    bool found = false;
    const int32_t status = runScriptOfKey("asmDeviceSize", {literalContent(devicePath)}, output, found);
    if (!found || status != 0)
        return 0;
    const int64_t size = leadingNumber(output);
    // An answer of a single character, such as "0", gives no warning; longer text that does not
    // start with a number does.
    if (size == 0 && output.size() > 1)
        LOG_WARN("%s: unable to get ASM device OS_MB for %s", "ASMInstance::getDeviceOSSizeMB", devicePath);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

int32_t ASMInstance::runAsmcmd(const std::string& verb, const std::string& path, std::string& output)
{
    std::vector<std::string> command;
    // Tool and verb are split at white space, while the path is added afterwards as one word and
    // so keeps any spaces. "asmcmd --nocp" with "rm -rf" and a path becomes five words.
    std::istringstream words(getAsmcmd() + " " + verb);
    for (std::string word; words >> word;)
        command.push_back(word);
    command.push_back(path);
    return executeASMCmd(command, output);
}

int32_t ASMInstance::makeDirectory(const std::string& base, const std::string& directory,
                                   const std::string& subDirectory)
{
    const std::string& separator = OracleUtil::pathSeparator();
    const std::string folder = base + separator + directory;
    const std::string inner = folder + separator + subDirectory;
    // Checking the inner path covers the outer one as well, since it begins with it.
    if (base.empty() || directory.empty() || subDirectory.empty() || !isAsmPath(inner)) {
        LOG_WARN("ASMInstance::makeDirectory: refusing the ASM path '%s'", inner);
        return kErrorMakeDirectory;
    }
    std::string output;
    runAsmcmd("mkdir", folder, output); // it may be there already
    // The inner directory alone decides the result; if the outer one could not be made, this
    // command fails as well.
    return runAsmcmd("mkdir", inner, output) == 0 ? 0 : kErrorMakeDirectory;
}

int32_t ASMInstance::removeDirectory(const std::string& base, const std::string& directory)
{
    const std::string folder = base + OracleUtil::pathSeparator() + directory;
    // Both parts must be given because the removal is recursive: with an empty directory name the
    // target would be the base itself.
    if (base.empty() || directory.empty() || !isAsmPath(folder)) {
        LOG_WARN("ASMInstance::removeDirectory: refusing the ASM path '%s'", folder);
        return kErrorRemoveDirectory;
    }
    std::string output;
    return runAsmcmd("rm -rf", folder, output) == 0 ? 0 : kErrorRemoveDirectory;
}

// Counts the entries that "ls" prints, one per line that is not empty. A refused path and a failed
// command give 0 too, just like an empty directory.
int32_t ASMInstance::getFileCount(const std::string& directory)
{
    if (!isAsmPath(directory)) {
        LOG_WARN("ASMInstance::getFileCount: refusing the ASM path '%s'", directory);
        return 0;
    }
    std::string output;
    if (runAsmcmd("ls", directory, output) != 0)
        return 0;
    return static_cast<int32_t>(nonEmptyLines(output).size());
}

// ---- Rebalance and switch locks ------------------------------------------------------------------------------------

int32_t ASMInstance::rebalanceDiskgroup(const std::string& diskgroup, const std::string& power,
                                        const std::vector<std::string>& newDisks,
                                        const std::vector<std::string>& oldDisks)
{
    const char* const self = "ASMInstance::rebalanceDiskgroup";
    LOG_WARN("%s: newdisk.size %d", self, static_cast<int32_t>(newDisks.size()));
    LOG_WARN("%s: olddisk.size %d", self, static_cast<int32_t>(oldDisks.size()));
    if (!checkedGroup(self, diskgroup))
        return kErrorCreateQuery;
    // The power goes into the statement without quotes, so anything but a number is refused.
    if (!OracleUtil::isNumber(power)) {
        LOG_WARN("%s: refusing the rebalance power '%s'", self, power);
        return kErrorCreateQuery;
    }
    // Turns a disk list into quoted SQL literals joined by commas and stops at the first path that
    // is refused. The parameter "what" is the log format and receives the method name and the
    // disk.
    auto listOf = [&](const std::vector<std::string>& disks, const char* what, std::string& list) {
        for (const std::string& disk : disks) {
            LOG_WARN(what, self, disk);
            if (!isPlainValue(disk)) {
                LOG_WARN("%s: refusing the disk path '%s'", self, disk);
                return false;
            }
            list += (list.empty() ? "" : ",\n") + asm_sql::literal(disk);
        }
        return true;
    };
    std::string newList;
    std::string oldList;
    if (!listOf(newDisks, "%s: newdisk %s", newList) || !listOf(oldDisks, "%s: olddisk %s", oldList))
        return kErrorCreateQuery;
    // Adding and dropping in one statement lets a single rebalance do both moves. With "nowait"
    // the statement returns before the data has moved, so 0 here means only that the rebalance was
    // started; checkRebalanceStatus tells how far it is.
    const std::string statement = "alter diskgroup " + diskgroup + " add disk " + " " + newList + " drop disk " + " " +
                                  oldList + " rebalance power " + power + " nowait;";
    int32_t status = -1;
    std::string output;
    // The group name becomes part of the file name, which isAsmName permits by leaving out
    // separators and dots.
    if (!runStatementFile(self, "asmRebalance_" + diskgroup, statement, status, output))
        return kErrorCreateQuery;
    if (status != 0) {
        LOG_WARN("%s: failed to rebalance for diskgroup %s, with message %s\n", self, diskgroup, output);
        return kErrorStartRebalance;
    }
    return 0;
}

// Writes the number reported by the script into the caller's object. A missing object, a refused
// name, a missing script or an answer without a number gives kErrorRebalanceStatus; a failed run
// gives its own status. In each of these cases the old count stays.
int32_t ASMInstance::checkRebalanceStatus(const std::shared_ptr<ASMRebalanceStatus>& status,
                                          const std::string& diskgroup)
{
    const char* const self = "ASMInstance::checkRebalanceStatus";
    if (!status || !checkedGroup(self, diskgroup))
        return kErrorRebalanceStatus;
    std::string output;
    bool found = false;
    const int32_t result = runScriptOfKey("asmrestorerebalancestatus", {diskgroup}, output, found);
    if (!found)
        return kErrorRebalanceStatus;
    LOG_INFO("%s:rebalance result %s", self, output);
    if (result != 0)
        return result;
    // Only a line that is a number counts: anything else (an empty line, a message) says nothing of the rebalance,
    // and an answer with no number is no answer.
    bool counted = false;
    for (const std::string& line : nonEmptyLines(output)) {
        if (!OracleUtil::isNumber(line)) {
            LOG_WARN("ASMInstance : getvalue failed");
            continue;
        }
        // If several lines are numbers, the last one stands.
        status->count = static_cast<int32_t>(leadingNumber(line));
        counted = true;
    }
    if (!counted) {
        LOG_WARN("%s: no count of rebalance operations for diskgroup %s", self, diskgroup);
        return kErrorRebalanceStatus;
    }
    return 0;
}

int32_t ASMInstance::checkStatusOfASMDisks(const std::string& diskgroup, const std::string& diskList, bool)
{
    const char* const self = "ASMInstance::checkStatusOfASMDisks";
    // Without disks there is nothing to check, and the group name is not looked at either.
    if (diskList.empty())
        return 0;
    std::vector<std::string> disks;
    if (!checkedGroup(self, diskgroup))
        return -1;
    if (!asm_sql::parseLiteralList(diskList, disks)) {
        LOG_WARN("%s: refusing the disk list %s: not a list of quoted paths", self, diskList);
        return -1;
    }
    // The caller's list is taken apart and quoted anew, so only the paths reach the statement and
    // not the caller's own SQL text.
    std::string list;
    for (const std::string& disk : disks)
        list += (list.empty() ? "" : ",") + asm_sql::literal(disk);
    const std::string statement = "select 'TAL_SEPARATOR_TAG=' || d.path ||':'|| upper(d.header_status) "
                                  "||':'||upper(d.state)\nfrom v$asm_disk d\nwhere d.path in (" +
                                  list + ")\nand d.path like '%talvoro%';";
    int32_t result = -1;
    std::string output;
    if (!runStatementFile(self, "asmRebalanceDisksStatus_" + diskgroup, statement, result, output))
        return -1;
    LOG_INFO("%s:rebalance talvoro disks result %s", self, output);
    if (result != 0)
        return result;
    // A line with "FORMER" and "NORMAL" passes, "FORMER" with "DROPPING" gives
    // kErrorRebalanceUndropped, and a line without "FORMER", such as one ending in
    // ":MEMBER:NORMAL", gives kErrorRebalanceGuarded. The first deciding line ends the check. The
    // words are sought in the whole line, path included.
    for (const std::string& line : nonEmptyLines(output)) {
        LOG_INFO("%s:rebalance talvoro disk header_status %s", self, line);
        const bool former = holds(line, "FORMER");
        if (former && holds(line, "NORMAL"))
            continue;
        if (former && holds(line, "DROPPING"))
            return kErrorRebalanceUndropped;
        if (!former)
            return kErrorRebalanceGuarded;
    }
    return result;
}

// Runs the catalogued script with group and power as two separate arguments and returns its
// status. Refused arguments give -1, while a missing script is logged and gives 0.
int32_t ASMInstance::undropWithRebalanceDiskgroup(const std::string& diskgroup, const std::string& power)
{
    const char* const self = "ASMInstance::undropWithRebalanceDiskgroup";
    if (!checkedGroup(self, diskgroup))
        return -1;
    if (!OracleUtil::isNumber(power)) {
        LOG_WARN("%s: refusing the rebalance power '%s'", self, power);
        return -1;
    }
    std::string file;
    if (getOracleScriptFile("asmUndropRebalance", file) != 0) {
        LOG_WARN("%s: unable to get asmUndropRebalance.sql\n", self);
        return 0;
    }
    LOG_INFO("%s: %s %s", self, file, diskgroup + " " + power);
    std::string output;
    return runSqlWords(file, {diskgroup, power}, output);
}

// The name is put in lower case, so "DATA" and "data" share one lock file, ".data_switch.conf".
std::string ASMInstance::switchLockPath(const std::string& diskgroup)
{
    return std::string(kSwitchLockFolder) + OracleUtil::pathSeparator() + "." + lowerCased(diskgroup) + "_switch.conf";
}

// The answer is 0 on every path; callers have to look at the two flags. These are cleared before
// anything else, so a refused name reads as not locked.
int32_t ASMInstance::readSwitchLock(const std::string& diskgroup, bool& exists, bool& unmapOrManaged)
{
    exists = false;
    unmapOrManaged = false;
    if (!checkedGroup("ASMInstance::readSwitchLock", diskgroup))
        return 0;
    const std::string path = switchLockPath(diskgroup);
    if (!OracleUtil::fileExists(path))
        return 0;
    // The mere presence of the file is the lock; its content decides only the second flag.
    exists = true;
    std::string content;
    OracleUtil::readFile(path, content);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        line = lowerCased(line);
        // One line such as "UNMAP=YES" or "TAL_MANAGED_SWITCH=YES" is enough, in any case, while
        // "UNMAP=NO" does not count.
        if ((holds(line, "unmap") || holds(line, "tal_managed_switch")) && holds(line, "yes")) {
            unmapOrManaged = true;
            break;
        }
    }
    return 0;
}

// Replaces the content of an existing lock file with four entries, all set to YES, and never
// creates one. Afterwards readSwitchLock reports both flags as true. The answer is 0 even when the
// write failed, which only the log shows.
int32_t ASMInstance::unsetUnmapFlag(const std::string& diskgroup)
{
    const char* const self = "ASMInstance::unsetUnmapFlag";
    if (!checkedGroup(self, diskgroup))
        return 0;
    const std::string path = switchLockPath(diskgroup);
    if (!OracleUtil::fileExists(path)) {
        LOG_WARN("%s: failed to find switch lock file for diskgroup %s\n", self, diskgroup);
        return 0;
    }
    LOG_WARN("%s: overwrite switch lock file for diskgroup %s\n", self, diskgroup);
    if (!platform::files().writeFileAtomically(
            path, "DB_SWITCH=YES\nDB_REBALANCE=YES\nUNMAP=YES\nTAL_MANAGED_SWITCH=YES\n", 0644)) {
        SystemError failure;
        LOG_WARN("%s: failed to write %s (%s)", self, path, failure);
    }
    return 0;
}

// Deletes the lock file only once it says that no rebalance is outstanding. A file with
// "DB_REBALANCE=YES", or without such a line, stays and goes on holding back dismount and drop.
void ASMInstance::deleteSwitchLock(const std::string& diskgroup)
{
    const char* const self = "ASMInstance::deleteSwitchLock";
    if (!checkedGroup(self, diskgroup))
        return;
    const std::string path = switchLockPath(diskgroup);
    if (!OracleUtil::fileExists(path))
        return;
    std::string content;
    OracleUtil::readFile(path, content);
    bool rebalanceDone = false;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        line = lowerCased(line);
        LOG_WARN("%s: lock string %s\n", self, line);
        if (!holds(line, "db_rebalance"))
            continue;
        LOG_WARN("%s: DB_REBALANCE %s\n", self, line);
        // The line is already in lower case, so "DB_REBALANCE=NO" matches here as
        // "db_rebalance=no".
        if (holds(line, "no")) {
            LOG_WARN("%s: DB_REBALANCE=NO %s\n", self, line);
            rebalanceDone = true;
            break;
        }
    }
    if (rebalanceDone) {
        LOG_WARN("%s: deleting lock file %s\n", self, path);
        OracleUtil::deletefile(path);
    }
}
