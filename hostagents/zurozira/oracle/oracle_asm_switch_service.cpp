/*
 * Runs an external restore script that moves an ASM database onto another diskgroup, and undoes
 * what a failed run leaves behind. asmSwitch leads: it lists the script's words once, logs them
 * behind a shell-style environment prefix, checks the texts, writes the RAC node file and then
 * runs the quoted words. The logged prefix and the environment really handed over are built by two
 * separate methods that must name the same variables. The standby flag and the image log offset
 * are no constructor arguments, so they have to be set before asmSwitch to have an effect.
 */
#include "hostagents/zurozira/oracle/oracle_asm_switch_service.h"

#include "hostagents/platform/environment.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

constexpr const char* kSwitchMethod = "OracleASMSwitchService::asmSwitch";
// standby_ picks between these two scripts; both get the same arguments in the same order.
constexpr const char* kSwitchScript = "/tal/tal_scripts/asmrestore/ASMOracleRestore.sh";
constexpr const char* kStandbySwitchScript = "/tal/tal_scripts/asmrestore/ASMOracleRestoreDG.sh";
// One fixed path for the whole host, so each switch replaces the node list of the one before.
constexpr const char* kNodeConfigFile = "/tal/tal_scripts/asmrestore/asm_node_config.conf";

// The cast matters: where char is signed, a byte above 127 would reach std::isalnum as a negative
// value, for which its behaviour is undefined.
bool isAsciiAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A host account as the script hands it to su: a letter or "_", then letters, digits, "_", "." or "-", at most 32.
bool isAccountName(const std::string& name)
{
    // The first character has a stricter rule than the rest: "_grid" and "oracle19" pass,
    // "19oracle" and "-oracle" do not. Refusing a leading "-" also keeps the name from being read
    // as an option.
    if (name.empty() || name.size() > 32 || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return isAsciiAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

// An absolute Unix path of plain characters: no blank, quote or character a shell acts on, and no ".." part.
bool isPlainAbsolutePath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    if (!std::all_of(path.begin(), path.end(), [](char c) {
            return isAsciiAlnum(c) || c == '/' || c == '_' || c == '.' || c == '-' || c == '+';
        }))
        return false;
    // The added "/" lets one search find a ".." at the end too: "/u01/.." becomes "/u01/../" and
    // is refused, while "/u01/..old" passes because its part is longer than "..".
    return (path + "/").find("/../") == std::string::npos;
}

// Dot-separated labels of letters, digits and inner "-", at most 63 each and 253 in all.
bool isHostName(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    size_t begin = 0;
    while (true) {
        size_t end = name.find('.', begin);
        // A name ending in a dot is refused here: for "db1." the second round starts at 4, the
        // size of the text, where substr still yields an empty label instead of throwing.
        const std::string label = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) { return isAsciiAlnum(c) || c == '-'; }))
            return false;
        if (end == std::string::npos)
            return true;
        begin = end + 1;
    }
}

// The launcher takes a path with "\" as the agent's own and places it on the current drive, as every other
// "/tal" path of the agent lies.
std::string onCurrentDrive(std::string path)
{
    // Turns "/tal/tal_scripts/x.sh" into "\tal\tal_scripts\x.sh". Meant for the script's own path;
    // the Oracle home and the mount are Unix paths and must keep their "/".
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

} // namespace

// errorOutput is just the starting value: it stays in place unless a script run fails and its
// output replaces it. The instance list may hold null entries, which nodeConfigText leaves out.
OracleASMSwitchService::OracleASMSwitchService(const std::string& databaseName, const std::string& instanceName,
                                               const std::string& oracleHome, const std::string& oracleUser,
                                               const std::string& gridUser, const std::string& diskgroup,
                                               const std::string& archiveMount, const std::string& recoveryTime,
                                               bool standalone, const std::string& errorOutput,
                                               RACInstanceList racInstances)
    : databaseName_(databaseName), instanceName_(instanceName), oracleHome_(oracleHome), oracleUser_(oracleUser),
      gridUser_(gridUser), diskgroup_(diskgroup), archiveMount_(archiveMount), recoveryTime_(recoveryTime),
      standalone_(standalone), errorOutput_(errorOutput), racInstances_(std::move(racInstances))
{}

void OracleASMSwitchService::buildEnvPrefix(const std::string& oracleHome, const std::string& sid,
                                            const std::string& osUser, std::string& command) const
{
    buildEnvPrefix(oracleHome, sid, OracleUtil::getUserShell(osUser), command);
}

// Appends to the command and does not clear it, so a caller can put text in front. The values go
// in unquoted; asmSwitch uses the result for its log line and passes the script its variables
// through scriptEnvironment instead.
void OracleASMSwitchService::buildEnvPrefix(const std::string& oracleHome, const std::string& sid, bool cShell,
                                            std::string& command) const
{
    const std::string nlsData = OracleUtil::getNlsDataPath(oracleHome);
    // The C-shell branch returns before the image log offset is added; scriptEnvironment keeps the
    // same rule through its cShell test, so the logged and the real environment agree.
    if (cShell) {
        command += "setenv ORACLE_SID " + sid + ";";
        command += "setenv ORACLE_HOME " + oracleHome + ";";
        if (!nlsData.empty())
            command += "setenv ORA_NLS10 " + nlsData + ";";
        command += "setenv PATH ${ORACLE_HOME}/bin:${PATH};";
        command += "setenv TAL_MAN_SWITCH true;";
        return;
    }
    command += "ORACLE_SID=" + sid + ";export ORACLE_SID;";
    command += "ORACLE_HOME=" + oracleHome + ";export ORACLE_HOME;";
    if (!nlsData.empty())
        command += "ORA_NLS10=" + nlsData + ";export ORA_NLS10;";
    // Has to follow the ORACLE_HOME assignment, since the shell expands $ORACLE_HOME when it
    // reaches this one.
    command += "PATH=$ORACLE_HOME/bin:$PATH;export PATH;";
    command += "TAL_MAN_SWITCH=true;export TAL_MAN_SWITCH;";
    // An offset of 0 or less means no variable at all, not a variable holding 0: 1200 gives
    // "imageLogOffset=1200;export imageLogOffset;".
    if (imageLogOffset_ > 0)
        command += "imageLogOffset=" + std::to_string(imageLogOffset_) + ";export imageLogOffset;";
}

std::map<std::string, std::string> OracleASMSwitchService::scriptEnvironment(bool cShell) const
{
    std::map<std::string, std::string> environment;
    environment["ORACLE_SID"] = instanceName_;
    environment["ORACLE_HOME"] = oracleHome_;
    const std::string nlsData = OracleUtil::getNlsDataPath(oracleHome_);
    if (!nlsData.empty())
        environment["ORA_NLS10"] = nlsData;
    // No shell expands these values, so PATH is put together here in full, where buildEnvPrefix
    // can leave ${PATH} to the shell.
    environment["PATH"] = oracleHome_ + "/bin:" + platform::environmentVariable("PATH").value_or("");
    environment["TAL_MAN_SWITCH"] = "true";
    if (!cShell && imageLogOffset_ > 0)
        environment["imageLogOffset"] = std::to_string(imageLogOffset_);
    return environment;
}

// The position gives each word its meaning: script, home, diskgroup, Oracle user, grid user,
// standalone as "yes" or "no", then mount and recovery time. That makes six words without a mount
// and eight with one. asmSwitch relies on the script being word 0.
std::vector<std::string> OracleASMSwitchService::scriptWords() const
{
    std::vector<std::string> words = {standby_ ? kStandbySwitchScript : kSwitchScript,
                                      oracleHome_,
                                      diskgroup_,
                                      oracleUser_,
                                      gridUser_,
                                      standalone_ ? "yes" : "no"};
    if (!archiveMount_.empty()) {
        words.push_back(archiveMount_);
        words.push_back(recoveryTime_);
    }
    return words;
}

bool OracleASMSwitchService::checkedSwitchTexts() const
{
    // Holds the kind of the first text that fails, for the log; later texts are then not tested.
    // The SID is checked as well, though it travels in the environment and not among the words.
    const char* refused = nullptr;
    if (!isPlainAbsolutePath(oracleHome_))
        refused = "ORACLE_HOME";
    else if (!isAccountName(oracleUser_))
        refused = "Oracle user";
    else if (!isAccountName(gridUser_))
        refused = "grid user";
    else if (!OracleUtil::isOracleName(instanceName_))
        refused = "ORACLE_SID";
    else if (!ASMInstance::isAsmName(diskgroup_))
        refused = "diskgroup";
    if (!refused)
        return true;
    LOG_WARN("%s: the %s of database %s cannot be handed to the switch script; nothing run "
             "(home '%s', Oracle user '%s', grid user '%s', SID '%s', diskgroup '%s')\n",
             kSwitchMethod, refused, databaseName_, oracleHome_, oracleUser_, gridUser_, instanceName_, diskgroup_);
    return false;
}

std::string OracleASMSwitchService::nodeConfigText() const
{
    RACInstanceList ordered;
    // Null entries have to go before the sort, whose comparison dereferences both sides. The copy
    // holds the shared pointers, so the order of racInstances_ itself stays as it was.
    for (const auto& instance : racInstances_)
        if (instance)
            ordered.push_back(instance);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a->number < b->number; });
    std::string text;
    int node = 0;
    for (const auto& instance : ordered) {
        LOG_INFO("%s rac-instance %s on %s\n", kSwitchMethod, instance->name, instance->hostName);
        // A line break or blank in a host name would add lines or fields the script takes for nodes of its own.
        if (!isHostName(instance->hostName)) {
            LOG_WARN("%s: rac-instance %s: '%s' is no host name; left out of the node file\n", kSwitchMethod,
                     instance->name, instance->hostName);
            // Skipped before the counter moves, so the node numbers have no gap. They are
            // positions among the written hosts, not instance numbers: instances 3 on hostc, 1 on
            // hosta and 2 with a bad name give "ASM_NODE1:hosta" and "ASM_NODE2:hostc".
            continue;
        }
        if (node > 0)
            text += "\n";
        text += "ASM_NODE" + std::to_string(++node) + ":" + instance->hostName;
    }
    return text;
}

// Also runs with no instances at all: the file is then written empty, so the nodes of an earlier
// switch do not linger in it.
void OracleASMSwitchService::writeNodeConfigFile() const
{
    LOG_WARN("%s create node_config_file %s\n", kSwitchMethod, kNodeConfigFile);
    // The switch does not depend on it: a file that cannot be written is only logged.
    if (!platform::files().writeFileAtomically(kNodeConfigFile, nodeConfigText(), 0644))
        LOG_INFO("%s: the node file %s could not be written\n", kSwitchMethod, kNodeConfigFile);
}

int OracleASMSwitchService::asmSwitch()
{
    const bool cShell = OracleUtil::getUserShell(oracleUser_);
    const std::vector<std::string> words = scriptWords();
    std::string commandLine;
    buildEnvPrefix(oracleHome_, instanceName_, cShell, commandLine);
    for (size_t i = 0; i < words.size(); ++i)
        commandLine += (i == 0 ? "" : " ") + words[i];
    // Logged ahead of the check, so a refused switch still shows which command it would have been.
    // This text is for reading; what runs is argumentLine.
    LOG_INFO("%s: %s\n", kSwitchMethod, commandLine);
    if (!checkedSwitchTexts())
        return -1;

    // Placed after the check, so a refused switch leaves the node file alone, and before the run,
    // so the script finds the current nodes.
    writeNodeConfigFile();

    // Every word but the recovery time passed its check as not empty; an empty time is no argument at all.
    std::string argumentLine = quoteCommandWord(onCurrentDrive(words[0]));
    // With a mount but no recovery time, the eight words shrink to seven. Dropping a word is
    // harmless there because the time comes last and no later argument moves up into its place.
    for (size_t i = 1; i < words.size(); ++i)
        if (!words[i].empty())
            argumentLine += " " + quoteCommandWord(words[i]);
    std::string output;
    const int result = exportScriptEnvironment(argumentLine, scriptEnvironment(cShell), output);
    // Just a run that failed is cleaned up after; a refused switch returned earlier and touches
    // neither the lock nor errorOutput_. On success the script's output is dropped.
    if (result != 0) {
        OracleUtil::writeOracleEnvScript(oracleHome_, oracleUser_, databaseName_);
        ASMInstance::deleteSwitchLock(diskgroup_);
        errorOutput_ = output;
    }
    return result;
}
