/*
 * Turns what the host's files, service manager, process table and Oracle tools report into plain
 * answers about installed instances, homes and accounts. Functions that build a path, a service
 * name or a command line from a SID or database name check that name before using it. Failure
 * shows in different ways: some functions return a code, the yes/no tests fold errors into their
 * answer, and the service listing drops them. A caller that has to tell "none" from "could not
 * ask" should therefore look at the function concerned.
 */
#include "hostagents/zurozira/oracle/oracle_host_probes.h"

#include "hostagents/platform/environment.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/running_processes.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"

#include <cctype>
#include <map>
#include <memory>
#include <sstream>

namespace {

constexpr const char* kOracleServicePrefix = "OracleService";
constexpr const char* kAsmMonitorMark = "pmon_+ASM";

// The words of a line of disc.bat's output: runs of characters that are neither blank nor punctuation.
std::vector<std::string> discoveryWords(const std::string& line)
{
    // A word is only stored when a separator follows it, so a blank is added to the line to push
    // out the last one. "NAME: OracleServiceORCL" gives "NAME" and "OracleServiceORCL"; the colon
    // and blank together add no empty word.
    std::vector<std::string> words;
    std::string word;
    for (char c : line + " ") {
        // The character tests are undefined for negative values, which a plain char can hold for
        // non-ASCII bytes.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isspace(byte) || std::ispunct(byte)) {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

} // namespace

int32_t readOracleHomeFile(const std::string& sid, std::string& output)
{
    // The SID becomes part of a file name, so it is checked before the path is put together.
    if (!isPlainName(sid)) {
        LOG_WARN("readOracleHomeFile: refusing the SID '%s', which is not a plain name", sid);
        return -1;
    }
    const std::string path = OracleScriptRunner().getScriptFolder() + "\\" + sid + "_oraclehome.ora";
    // A missing file is not an error here. The caller recognises it by the output it passed in
    // being unchanged, so it should pass an empty string.
    if (!OracleUtil::fileExists(path))
        return 0;
    std::string content;
    if (!platform::files().readFile(path, content)) {
        output = "The system cannot read the file " + path + ".";
        return -1;
    }
    output = trimOutput(content);
    return 0;
}

bool readOracleBase(const std::string& home, std::string& oracleBase)
{
    const std::string sep = OracleUtil::pathSeparator();
    const std::string path = home + sep + "inventory" + sep + "ContentsXML" + sep + "oraclehomeproperties.xml";
    std::string content;
    if (!OracleUtil::fileExists(path) || !platform::files().readFile(path, content) || content.empty())
        return false;
    std::unique_ptr<XmlCommand> root(XmlCommand::create(content));
    if (!root)
        return false;
    bool found = false;
    // findChild starts a walk over the children of that name and findNextChild continues it. The
    // walk's position belongs to the element, so another findChild on the same element inside the
    // loop would disturb it.
    for (XmlCommand* list = root->findChild("PROPERTY_LIST"); list; list = root->findNextChild()) {
        for (XmlCommand* property = list->findChild("PROPERTY"); property; property = list->findNextChild()) {
            if (property->getAttribute("NAME", "") != "ORACLE_BASE")
                continue;
            oracleBase = property->getAttribute("VAL", "");
            // An entry whose folder does not exist is passed over and the search goes on. The
            // break leaves only the inner loop, so a further PROPERTY_LIST is still read.
            if (!oracleBase.empty() && OracleUtil::fileExists(oracleBase)) {
                found = true;
                break;
            }
        }
    }
    return found;
}

int32_t getSqlplusVersion(std::string& version)
{
    std::string output;
    const int32_t result = runOracleCommand("sqlplus -version", output);
    // The whole output is handed over first, so that on failure the caller still has the tool's
    // own message. Only a successful run with "Release" in it is cut down: "SQL*Plus: Release
    // 19.0.0.0.0" becomes "Release 19.0.0.0.0".
    version = output;
    if (result != 0)
        return result;
    const size_t release = output.find("Release");
    if (release == std::string::npos)
        return -1;
    version = output.substr(release);
    return 0;
}

int32_t listOracleServices(std::vector<std::string>& sids)
{
    std::string output;
    // A script that fails looks the same to the caller as a host without instances: 0, with
    // nothing appended.
    if (runOracleCommand(quoteCommandWord(OracleScriptRunner().getScriptFolder() + "\\disc.bat"), output) != 0)
        return 0;
    const std::string prefix = kOracleServicePrefix;
    // The size test drops a bare "OracleService", which would give an empty SID.
    // "OracleServiceORCL" gives "ORCL". Duplicates are kept, and entries already in the list stay.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        for (const std::string& word : discoveryWords(line))
            if (word.size() > prefix.size() && word.compare(0, prefix.size(), prefix) == 0)
                sids.push_back(word.substr(prefix.size()));
    return 0;
}

bool findGridUser(std::string& user)
{
    // The first matching process decides, in the order the process table gives them.
    for (const platform::RunningProcess& process : platform::runningProcesses()) {
        if (process.commandLine.find(kAsmMonitorMark) == std::string::npos)
            continue;
        std::string name;
        // A uid without an account name is still an answer: the number itself is returned as text,
        // for example "1001".
        if (!platform::userNameOfUid(process.uid, name))
            name = std::to_string(process.uid);
        user = name;
        return true;
    }
    return false;
}

namespace OracleUtil {

bool isOracleServiceRunning(const std::string& sid, const std::string&)
{
    // The SID names a service record: anything Oracle would not take as a name is no instance of this host.
    if (!isOracleName(sid))
        return false;
    platform::ServiceStatus status;
    // Both parts must hold: a failed query counts as not running, and so does a service that is
    // still starting, stopping or paused.
    return platform::serviceControlManager().queryServiceStatus(kOracleServicePrefix + sid, status) == 0 &&
           status.currentState == platform::SERVICE_RUNNING;
}

bool isOracleServiceRegistered(const std::string& sid)
{
    // As for the running test: what Oracle would not take as a name is no instance here (the mount refuses it).
    if (!isOracleName(sid))
        return false;
    return platform::serviceControlManager().openService(kOracleServicePrefix + sid) !=
           platform::ERROR_SERVICE_DOES_NOT_EXIST;
}

bool isInstanceRunning(const std::string& sid, const std::string& unused, const std::string&, bool)
{
    return isOracleServiceRunning(sid, unused);
}

bool getUserShell(const std::string& user)
{
    std::string shell;
    // The test looks for "csh" anywhere in the path, so "/bin/csh" and "/bin/tcsh" both match,
    // while "/bin/bash" does not. A user whose shell cannot be found gives false.
    return platform::loginShellOfUser(user, shell) && shell.find("csh") != std::string::npos;
}

std::string getNlsDataPath(const std::string& home)
{
    const std::string path = home + "/nls/data";
    return fileExists(path) ? path : std::string();
}

int32_t writeOracleEnvScript(const std::string& home, const std::string& user, const std::string& database,
                             const std::string& password)
{
    // The name is pasted into both srvctl command lines below, so it has to be checked before
    // either is built.
    if (!isOracleName(database)) {
        LOG_WARN("OracleUtil::writeOracleEnvScript: refusing the database name '%s'", database);
        return -1;
    }
    std::map<std::string, std::string> environment;
    std::string base;
    // The variable is left out altogether when no existing base is found, rather than set to an
    // empty or stale path.
    if (readOracleBase(home, base))
        environment["ORACLE_BASE"] = base;
    environment["ORACLE_SID"] = database;
    environment["ORACLE_HOME"] = home;
    const std::string nlsData = getNlsDataPath(home);
    if (!nlsData.empty())
        environment["ORA_NLS10"] = nlsData;
    environment["PATH"] = home + "/bin:" + platform::environmentVariable("PATH").value_or("");

    std::string output;
    // The result of the stop is dropped on purpose of the sequence: the removal runs whether or
    // not the stop worked, and its code alone is returned. The output of both runs stays in this
    // function.
    runCommandAsUser("srvctl stop database -d " + database + " -f", user, password, environment, output);
    return runCommandAsUser("srvctl remove database -d " + database + " -f", user, password, environment, output);
}

} // namespace OracleUtil
