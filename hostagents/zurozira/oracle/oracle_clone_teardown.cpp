/*
 * Builds the teardown script's command line and runs it with the clone's settings, and separately
 * looks for the two traces of a clone, its service and its home file.
 */
#include "hostagents/zurozira/oracle/oracle_clone_teardown.h"

#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"

namespace OracleCloneTeardown {

int32_t run(const std::string& cloneSid, const std::string& oracleHome,
            const std::map<std::string, std::string>& environment, std::string& output)
{
    const std::string& separator = OracleUtil::pathSeparator();
    const std::string script = InstallationPaths::instance()->installDir + separator + "tal_scripts" + separator +
                               "oracleclone" + separator + "OracleAppTeardown.bat";
    // The SID goes in unquoted, which holds only for a plain Oracle name; the script's path and
    // the home are quoted because they may contain spaces.
    const std::string commandLine = quoteCommandWord(script) + " " + cloneSid + " " + quoteCommandWord(oracleHome);
    return exportScriptEnvironment(commandLine, environment, output);
}

bool nothingLeftOf(const std::string& cloneSid)
{
    // A text that is no Oracle name answers false, as if something were left, before it is used in
    // a service or file name.
    if (!OracleUtil::isOracleName(cloneSid) || OracleUtil::isOracleServiceRegistered(cloneSid))
        return false;
    // The file the clone script leaves for the clone's Oracle home (readOracleHomeFile reads it).
    return !OracleUtil::fileExists(OracleScriptRunner().getScriptFolder() + "\\" + cloneSid + "_oraclehome.ora");
}

} // namespace OracleCloneTeardown
