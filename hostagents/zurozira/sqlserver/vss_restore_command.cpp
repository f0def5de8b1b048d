/*
 * Runs the vssrestore command from its options to an exit code, 0 for success and 1 for failure.
 * The run opens its log, sets up COM, completes the password and the database name, and finds the
 * database's files. After that it either attaches the files through sqlcmd scripts or restores
 * through the VSS writer. The options object is the shared state: early steps fill in names, paths
 * and file lists that later steps read, so their order matters. Hooks in the services replace the
 * log, the password prompt, the requestor and the disk manager.
 */
#include "hostagents/zurozira/sqlserver/vss_restore_command.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/console.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_command.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/vss_restore_files.h"
#include "hostagents/zurozira/sqlserver/vss_restore_road.h"
#include "hostagents/zurozira/vss/com_initializer.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <iostream>
#include <vector>

namespace {

// RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IDENTIFY, EOAC_NONE.
constexpr uint32_t kAuthenticationLevelPacketPrivacy = 6;
constexpr uint32_t kImpersonationLevelIdentify = 2;
constexpr uint32_t kNoCapabilities = 0;

// A sqlcmd run of the tool may take this long; one that takes longer is ended and has failed.
constexpr int kSqlcmdSeconds = 3600;

// Used for the log folder only when no install folder is known, not even after reading the
// registry.
const char* const kDefaultInstallFolder = "C:\\Program Files\\Talvoro";
// Type given to an application that restoreMode builds itself when the host's writers report none.
const char* const kSqlServerWriter = "SqlServerWriter";

using Applications = std::vector<std::shared_ptr<Application>>;

// The tool's own log, <install folder>\log\VssRestore.log, kept as one file that is never rotated.
void openVssRestoreLog()
{
    InstallationPaths* paths = InstallationPaths::instance();
    // A folder that is already set in the shared instance is kept, and the registry is read only
    // when there is none.
    if (paths->installDir.empty())
        paths->initFromRegistry();
    const std::string installFolder = paths->installDir.empty() ? kDefaultInstallFolder : paths->installDir;
    TalvoroLogger::instance()->openLog(platform::fromUtf8(installFolder + "\\log"), "VssRestore.log", 1, -1, -1);
}

// Every application the host's writers name with this name on the tool's instance (both without regard to case),
// in discovery order; none when the discovery fails.
Applications findVssApplications(const VssRestoreOptions& options, const VssRestoreServices& services,
                                 const std::string& name)
{
    Applications found;
    std::unique_ptr<VssRequestor> requestor = services.makeRequestor ? services.makeRequestor() : createVssRequestor();
    VssRequestor::ApplicationList discovered;
    if (!requestor || requestor->discoverApplications(discovered, 0, false, false) < 0)
        return found;
    // Entities that are not applications drop out through the cast. An empty result may mean a
    // failed discovery as well as an absent database, and the callers treat both alike.
    for (const auto& entity : discovered) {
        auto application = std::dynamic_pointer_cast<Application>(entity);
        if (application && equalsNoCase(application->getName(), name) &&
            equalsNoCase(application->getPath(), options.sqlInstance))
            found.push_back(application);
    }
    return found;
}

// The script in a file of the agent's own, readable by the account sqlcmd runs as; empty when a name or path
// cannot stand in a script line or the file cannot be written (the failure is logged).
std::string writeScript(const VssRestoreOptions& options, const std::string& script, const char* heading)
{
    LOG_DEBUG("%s\n", heading);
    LOG_DEBUG("%s\n", script);
    // The script must be readable by whoever runs sqlcmd. With SQL Server authentication that is
    // the agent itself, as the user name is then a login and not a Windows account, so no other
    // reader is named.
    const std::string reader = options.sqlAuthentication ? std::string() : options.userName;
    const std::string path = writeSqlScript(script, reader);
    if (path.empty())
        LOG_ERROR("Failed to write the sqlcmd script for database: %s\n", options.targetName());
    return path;
}

// Names and paths stand in the script as quoted identifiers and literals: an outside name never changes what
// the script does.
std::string createAttachScript(const VssRestoreOptions& options, const std::string& name,
                               const std::vector<std::string>& files)
{
    LOG_DEBUG("Preparing attach script for database: %s\n", name);
    // Collects the verdict on the name and on every path, and is false from the start when there
    // are no files, because CREATE DATABASE needs at least one.
    bool fits = fitsSqlScriptLine(name) && !files.empty();
    std::string script = "USE [master]\nGO\nCREATE DATABASE " + quoteSqlIdentifier(name) + " ON\n";
    for (size_t i = 0; i < files.size(); ++i) {
        fits = fits && fitsSqlScriptLine(files[i]);
        // A comma follows every file but the last. For two files the first line ends in "),", the
        // second in ")".
        script += "( FILENAME = " + quoteSqlLiteral(files[i]) + ")" + (i + 1 < files.size() ? "," : "") + "\n";
    }
    script += "FOR ATTACH\nGO\n";
    // Checked before writeScript, so a statement with an unfit name or path never reaches the
    // disk. The empty result makes runAndDelete fail without starting sqlcmd.
    if (!fits) {
        LOG_ERROR("The database name %s or one of its file paths cannot stand in a script\n", name);
        return std::string();
    }
    return writeScript(options, script, "DB Attach Script");
}

// The statement runs from master and names the database in full, so it does not depend on the
// login's default database.
std::string createReadOnlyScript(const VssRestoreOptions& options, const std::string& name)
{
    LOG_DEBUG("Preparing setReadonly script for database: %s\n", name);
    if (!fitsSqlScriptLine(name)) {
        LOG_ERROR("The database name %s cannot stand in a script\n", name);
        return std::string();
    }
    return writeScript(options, "USE [master]\nGO\nALTER DATABASE " + quoteSqlIdentifier(name) + " SET READ_ONLY\nGO\n",
                       "Set DB ReadOnly Script");
}

// One sqlcmd run of a script. With SQL Server authentication the login reaches sqlcmd in its own environment
// alone; otherwise sqlcmd runs logged on as the given Windows account, or as the agent. Succeeds only when sqlcmd
// ended in time with exit code 0 and printed no error of SQL Server (which it prints with exit code 0).
bool runScript(const VssRestoreOptions& options, const std::string& scriptPath)
{
    const SqlCommand command = SqlCommand::script(getServerName(options.sqlInstance), scriptPath);
    // A user name has two meanings: a Windows account to run sqlcmd as, or, with
    // sqlAuthentication, a login passed to sqlcmd. In the second case the process runs as the
    // agent.
    const bool asUser = !options.userName.empty() && !options.sqlAuthentication;
    // The arguments go over as a vector instead of one command line, so a server name or script
    // path containing spaces remains a single argument.
    ChildProcessRunner runner(ChildArgumentVector{command.arguments}, asUser ? options.userName : std::string(),
                              asUser ? options.password : std::string());
    // sqlcmd reads these two variables itself, so neither the login nor its password has to be
    // among the arguments, which other processes can often see.
    if (options.sqlAuthentication) {
        runner.setEnvironment("SQLCMDUSER", options.userName);
        runner.setEnvironment("SQLCMDPASSWORD", options.password);
    }
    LOG_DEBUG("Executing command: %s\n", command.text());
    const int status = runner.run(kSqlcmdSeconds);
    LOG_DEBUG("Command output: %s\n", runner.output);
    if (status == ChildProcessRunner::kNotAuthenticated) {
        LOG_ERROR("Failed log on as User: %s, Error: %s\n", options.userName, SystemError());
        return false;
    }
    // Covers every other way of not ending normally, the timeout included. Only after this check
    // does the exit code mean anything.
    if (status != ChildProcessRunner::kExited) {
        LOG_ERROR("Failed to execute command: %s, Error: %s\n", command.text(), runner.getStatusText());
        return false;
    }
    if (runner.exitCode != 0 || sqlOutputShowsError(runner.output)) {
        LOG_ERROR("Command %s failed with exit code %d\n", command.text(), runner.exitCode);
        return false;
    }
    return true;
}

// Takes over the script file: it is deleted after the run whether the run succeeded or not. An
// empty path means that no script was written, and counts as a failure.
bool runAndDelete(const VssRestoreOptions& options, const std::string& scriptPath)
{
    if (scriptPath.empty())
        return false;
    const bool succeeded = runScript(options, scriptPath);
    platform::deleteFileW(platform::fromUtf8(scriptPath));
    return succeeded;
}

// The copy comes first because the script names the copied files, and SQL Server opens them while
// it attaches. A failed copy ends the attach, so no database is created from a partial set of
// files.
bool attachDatabase(VssRestoreOptions& options)
{
    if (options.copyFiles) {
        LOG_DEBUG("Copying files\n");
        if (!copyDatabaseFiles(options.sourceFiles, options.targetFiles)) {
            LOG_ERROR("Copy failed. Aborting restore...\n");
            return false;
        }
    }
    // Without the copy the database is attached where its files lie on the mounted volumes.
    const std::string script =
        createAttachScript(options, options.targetName(), options.copyFiles ? options.targetFiles : options.sourceFiles);
    LOG_DEBUG("Attaching database: %s\n", options.targetName());
    return runAndDelete(options, script);
}

bool setDatabaseReadOnly(const VssRestoreOptions& options)
{
    const std::string script = createReadOnlyScript(options, options.targetName());
    LOG_DEBUG("seting readonly for database: %s\n", options.targetName());
    return runAndDelete(options, script);
}

// Attaches only when no application with the target name is on the instance yet. Otherwise the
// existing database is left as it is, apart from the read-only setting. The result is 1 only when
// the attach itself fails.
int attachMode(VssRestoreOptions& options, const VssRestoreServices& services, Applications found)
{
    const std::string& name = options.targetName();
    if (found.empty()) {
        LOG_INFO("No VSS app found with name: %s\n", name);
        LOG_INFO("Trying to attach new database with name: %s\n", name);
        if (!attachDatabase(options)) {
            LOG_ERROR("Failed to attach database with name: %s\n", name);
            return 1;
        }
        // Asks the writers again, since sqlcmd's success does not yet show that VSS sees the
        // database. If it is not seen, this is logged as a warning and the result stays 0.
        found = findVssApplications(options, services, name);
        if (options.recover && found.empty())
            LOG_WARN("Failed to attach database %s\n", name);
    }
    if (options.readOnly)
        setDatabaseReadOnly(options);
    return 0;
}

// Restores through the VSS writer. The document is prepared first, so a database missing from the
// backup metadata ends the run before a requestor is asked to restore or a file is copied.
int restoreMode(VssRestoreOptions& options, const VssRestoreServices& services, Applications found)
{
    const std::string& name = options.targetName();
    LOG_DEBUG("Processing backup metadata\n");
    const std::string document = rewriteBackupMetadata(options, options.backupMetadataFile);
    if (document.empty()) {
        LOG_ERROR("Failed to generate backup metadata for %s\n", name);
        return 1;
    }
    // The writers know no such database, as when it was dropped or gets a new name. The restore
    // still needs an application with components, so one is built from the files identified
    // earlier.
    if (found.empty()) {
        LOG_DEBUG("Populating components for database: %s\n", options.databaseName);
        auto application = std::make_shared<VssApplication>(
            options.databaseName, options.databaseName, kSqlServerWriter, "SQLServer", options.sqlInstance,
            "\\" + options.sqlInstance + "\\" + options.databaseName);
        options.addDatabaseComponents(application);
        found.push_back(application);
    }
    VssRequestorFactory makeRequestor = services.makeRequestor;
    if (!makeRequestor)
        makeRequestor = createVssRequestor;
    // The factory is passed on instead of a requestor, so restoreDatabase creates its own and
    // decides when to release it.
    if (!restoreDatabase(options, document, found, makeRequestor)) {
        LOG_ERROR("Failed to restore application %s\n", name);
        return 1;
    }
    // Without recovery the database stays in the restoring state, in which SQL Server accepts no
    // such change, so the setting is made only after a recovery.
    if (options.recover && options.readOnly)
        setDatabaseReadOnly(options);
    LOG_DEBUG("Finished restore processing. Shutting down VDS manager\n");
    if (services.stopDiskManager)
        services.stopDiskManager();
    else
        getVdsManager()->uninitialize();
    return 0;
}

// Finds the database's files; a name given with a path that finds none is tried once more whole, as a name.
bool identifyFiles(VssRestoreOptions& options)
{
    if (options.identifyDataFiles())
        return true;
    if (!options.databasePath.empty()) {
        // The part before the last backslash may belong to the name. From SRV\INST\Sales the first
        // try looks for Sales on SRV\INST, and this one for a database called SRV\INST\Sales.
        options.databaseName = options.databasePath + "\\" + options.databaseName;
        // Must be cleared, or the search would go on filtering by the path that is now part of the
        // name. The changed name also stays in the options for all later steps.
        options.databasePath.clear();
        LOG_INFO("Failed to identify data files, trying with database name %s\n", options.databaseName);
        if (options.identifyDataFiles())
            return true;
    }
    LOG_ERROR("Failed to identify data files for %s. Aborting...\n", options.databaseName);
    return false;
}

void logIdentifiedFiles(const VssRestoreOptions& options)
{
    // Source and target are paired by index, and the loop ends with the shorter list.
    for (size_t i = 0; i < options.sourceFiles.size() && i < options.targetFiles.size(); ++i)
        LOG_INFO("Database file: %s, target: %s\n", options.sourceFiles[i], options.targetFiles[i]);
}

} // namespace

// Reads one line from standard input with the echo switched off, and returns an empty string when
// the input is at its end.
std::string promptForPassword()
{
    bool echoWasOn = false;
    const bool echoOff = platform::setConsoleInputEcho(false, &echoWasOn);
    std::fputs("Type in password for user: \n", stdout);
    // The prompt has to be visible before the read blocks, and stdout may be buffered when it is
    // not a console.
    std::fflush(stdout);
    std::string password;
    std::getline(std::cin, password);
    // Input with Windows line ends leaves a carriage return that getline does not remove: "pw\r"
    // must become "pw" or the logon would fail.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    // The echo is switched back on only if this function turned it off and it was on before, so a
    // console that was already silent stays silent.
    if (echoOff && echoWasOn)
        platform::setConsoleInputEcho(true);
    return password;
}

// Passes services with no hooks set, which makes every step use the real implementation.
int runVssRestore(VssRestoreOptions& options) { return runVssRestore(options, VssRestoreServices()); }

int runVssRestore(VssRestoreOptions& options, const VssRestoreServices& services)
{
    LOG_DEBUG("Processing vssrestore command\n");
    if (services.openLog)
        services.openLog();
    else
        openVssRestoreLog();
    // Comes after the log is opened, so that the options are recorded in the tool's own log.
    options.logOptions();

    LOG_DEBUG("Initializing COM for VssRestore\n");
    // Lives until the run returns, because both VSS and VDS are reached through COM.
    ComInitializer com;
    com.initialize();
    // The process's security may be set already: that is no reason to stop.
    platform::coInitializeSecurity(-1, kAuthenticationLevelPacketPrivacy, kImpersonationLevelIdentify,
                                   kNoCapabilities);

    // A user without a password is asked for one whether the name is a Windows account or a login.
    // Without a user name there is no prompt, and sqlcmd runs as the agent.
    if (!options.userName.empty() && options.password.empty()) {
        LOG_DEBUG("No password specified for user: %s. Prompting for password\n", options.userName);
        options.password = services.readPassword ? services.readPassword() : promptForPassword();
    }

    LOG_DEBUG("Initializing VDS manager\n");
    if (services.startDiskManager)
        services.startDiskManager();
    else
        getVdsManager()->initialize(); // the run goes on without it: the files are found by their paths

    // Splits at the last backslash: SRV\INST\Sales gives the path SRV\INST and the name Sales, and
    // a plain Sales gives an empty path. The path is taken before the name is cut, as both come
    // from the same string.
    const size_t slash = options.databaseName.rfind('\\');
    options.databasePath = slash == std::string::npos ? std::string() : options.databaseName.substr(0, slash);
    if (slash != std::string::npos)
        options.databaseName.erase(0, slash + 1);
    // Needs the path set just before, which decides between databases of the same name. From here
    // on the name has the spelling of the writer metadata.
    options.databaseName = findRealApplicationName(options, options.databaseName, options.writerMetadataFile);
    LOG_DEBUG("User requested restore for database path: %s, name: %s, new name: %s\n", options.databasePath,
              options.databaseName, options.newName);

    if (!identifyFiles(options))
        return 1;
    // The dry run stops after the files are identified, so it still fails when one is missing, but
    // it starts neither discovery nor sqlcmd.
    if (options.dryRun) {
        logIdentifiedFiles(options);
        LOG_INFO("Dry run: nothing is copied, attached or restored\n");
        return 0;
    }

    // Looks for the target name and not the original one, because what matters is whether the
    // database to be created is there already.
    Applications found = findVssApplications(options, services, options.targetName());
    return options.attach ? attachMode(options, services, std::move(found))
                          : restoreMode(options, services, std::move(found));
}
