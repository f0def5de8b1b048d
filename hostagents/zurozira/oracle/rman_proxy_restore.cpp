// A database's restore from its staging copies and its open with RESETLOGS, by batch files that log on with the
// operating system's authentication. The batch and its scripts are the agent's alone: they live in an owner-only
// folder under names of this run, and every value written into them is checked before anything is written, so no
// value can change what runs as the agent.
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"

namespace {

// "Oracle: RMAN restore missing ORACLE_HOME."
constexpr int32_t kRestoreMissingOracleHome = 5752;
constexpr uint32_t kRestoreBatchMode = 0700;
// Quotes would end the quoted strings in the batch, RMAN and SQL texts, % would expand a variable,
// & | < > ^ have a meaning of their own to the command shell, and a line break would begin a new
// command. Values are refused rather than escaped, since one value may pass through several of
// these languages.
const char* const kRestoreUnsafeCharacters = "'\"%&|<>^\r\n";

// The stop after every step but the last: the first failing step ends the batch with its code.
const char* const kRestoreStopOnError = "if errorlevel 1 exit /b %errorlevel%\n";

// Empty text passes, which lets options that are not set go through the check.
bool restoreIsBatchSafe(const std::string& text)
{
    return text.find_first_of(kRestoreUnsafeCharacters) == std::string::npos;
}

// An empty path counts as missing. Files and folders both count as present, and callers ask about
// either.
bool restorePathExists(const std::string& path)
{
    platform::FileStatus status;
    return !path.empty() && platform::files().getStatus(path, status);
}

// The outer double quotes are for the command shell and the inner single ones for RMAN. NOCATALOG
// makes the control file the only repository. Both RMAN steps of a restore write to one log, so
// without append the second would overwrite the first.
std::string restoreRmanLine(const std::string& commandFile, const std::string& logPath)
{
    return "\"%ORACLE_HOME%\\bin\\rman\" target / NOCATALOG cmdfile=\"'" + commandFile + "'\" log=\"'" + logPath +
           "'\" append\n";
}

// -L allows a single logon attempt: a failed logon ends SQL*Plus instead of asking for a name that
// no one will type.
std::string restoreSqlPlusLine(const std::string& script)
{
    return "\"%ORACLE_HOME%\\bin\\sqlplus\" -L / as sysdba @\"" + script + "\"\n";
}

} // namespace

// In a cluster the SID belongs to the instance and not to the database: database ORCL may run here
// as ORCL1. The database name is used when no instance name is known.
std::string RMANProxy::restoreSid() const
{
    const std::string& name = instance()->getName();
    if (!instance()->isClustered)
        return name;
    const std::string instanceName = instance()->getInstanceName();
    LOG_INFO("RmanProxy.restore RAC %s using instance %s", name, instanceName);
    return instanceName.empty() ? name : instanceName;
}

// ORACLE_HOME is set before PATH because PATH expands it, and the program lines expand it again.
// The SID and home are written unquoted, so callers must have checked both before calling this.
std::string RMANProxy::buildRestoreEnvironment(const std::string& oracleHome) const
{
    return "@echo off\n\n\nset ORACLE_SID=" + restoreSid() + "\nset ORACLE_HOME=" + oracleHome +
           "\nset PATH=%ORACLE_HOME%\\bin;%PATH%\n\n";
}

std::string RMANProxy::getcontrolfile() const
{
    const RmanBackupOptions& opts = *options();
    LOG_INFO("RmanProxy.getcontrolfile archivelogdest=%s", opts.archiveLogDestination);
    const std::string start = opts.archiveLogDestination.empty() ? opts.destination : opts.archiveLogDestination;
    std::string folder = start + "parameterfiles";
    if (!restorePathExists(folder))
        folder = start;
    // The paths below are joined with one backslash, so trailing separators go first. A path of
    // nothing but separators ends up empty and is not listed.
    std::string base = folder;
    while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
        base.pop_back();
    std::vector<platform::FolderEntry> entries;
    if (base.empty() || !platform::files().listFolder(base, entries))
        return "";
    // The newest copy: a folder may keep the copies of several backups, listed in no particular order.
    std::string newest;
    int64_t newestWrite = 0;
    for (const platform::FolderEntry& entry : entries) {
        if (!entry.isRegular)
            continue;
        const std::string path = base + "\\" + entry.name;
        LOG_INFO("RmanProxy.getcontrolfile path=%s", path);
        // Standby control files are passed over. Both tests read the whole path, folder included.
        if (path.find("CF-D_") == std::string::npos || path.find("_STANDBY") != std::string::npos)
            continue;
        platform::FileStatus status;
        // The status supplies the write time, and an entry that went away since the listing is
        // skipped.
        if (!platform::files().getStatus(path, status, false) || !status.isRegular)
            continue;
        // The first match is taken whatever its time; after that only a strictly later one
        // replaces it, so of two equal times the one listed first stays.
        if (newest.empty() || status.lastWrite > newestWrite) {
            newest = path;
            newestWrite = status.lastWrite;
        }
    }
    return newest;
}

// Returns the refusal's message, or an empty string when all values may be written. It covers what
// is known before the staging folder is searched; restoreDatabase checks the files it finds there
// itself.
std::string RMANProxy::restoreValueRefused(const std::string& oracleHome) const
{
    const RmanBackupOptions& opts = *options();
    // The SID gets a stricter test than the paths: it has to be an Oracle name, not merely free of
    // special characters.
    if (!OracleUtil::isOracleName(restoreSid()))
        return "error: the SID " + restoreSid() + " is not an Oracle name";
    const std::pair<const char*, const std::string*> values[] = {
        {"Oracle home", &oracleHome},
        {"RMAN log path", &opts.rmanLogPath},
        {"server parameter file path", &opts.spfilePath},
        {"backup folder", &opts.destination},
        {"archive-log folder", &opts.archiveLogDestination},
    };
    for (const auto& [what, value] : values)
        if (!restoreIsBatchSafe(*value))
            return std::string("error: the ") + what + " " + *value +
                   " holds a character that cannot be written into a batch file";
    return "";
}

// The folder is filled in on failure too, because the callers name it in their error.
bool RMANProxy::restoreRunFolder(std::string& folder) const
{
    const OracleScriptRunner runner;
    folder = runner.getScriptFolder() + "\\tmp_restore";
    if (OracleUtil::preparePrivateFolder(folder))
        return true;
    SystemError failure;
    LOG_WARN("RmanProxy.restore: the folder %s is not the agent's alone (%s)", folder, failure);
    return false;
}

// Cuts the four characters of ".sql" from a unique script name. The rest goes into every file name
// of one run, so two restores at once do not overwrite each other's scripts.
std::string RMANProxy::restoreRunId() const
{
    const std::string unique = OracleUtil::uniqueSqlFileName(instance()->getName());
    return unique.substr(0, unique.size() - 4);
}

// Stops at the first file that cannot be written. Files already written are left to the caller,
// which deletes the whole list in any case.
bool RMANProxy::writeRestoreFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                  const std::string& batch)
{
    for (const auto& [path, text] : files)
        if (!writeCommandFile(path, text))
            return false;
    // The batch is started as a program: the agent's own, and no one else's to change.
    if (!platform::files().setMode(batch, kRestoreBatchMode)) {
        SystemError failure;
        LOG_WARN("RmanProxy.restoreDatabase.restore database unable to change permission on restore file (%s)",
                 failure);
    }
    return true;
}

// Checks every input first, then builds four texts, writes them, runs the batch and deletes the
// files. A missing Oracle home has a code of its own, other refused input gives 1, a failed write
// gives -1, and otherwise the result is that of the batch run.
int32_t RMANProxy::restoreDatabase(const std::string& recoveryTime, const std::string& /*osUser*/, std::string& error)
{
    const RmanBackupOptions& opts = *options();
    const std::string name = instance()->getName();
    const std::string oracleHome = instance()->getOracleHome();
    if (oracleHome.empty()) {
        error = "error: unable to get ORACLE_HOME for " + name;
        return kRestoreMissingOracleHome;
    }
    error = restoreValueRefused(oracleHome);
    if (!error.empty())
        return 1;
    const std::string secondCandidate = opts.destination + name + "__backup.ora";
    std::string parameterFile = opts.destination + "parameterfiles\\" + name + "__backup.ora";
    if (!restorePathExists(parameterFile))
        parameterFile = secondCandidate;
    if (!restorePathExists(parameterFile)) {
        error = "error: unable to find parameter file from the backup directory " + secondCandidate;
        return 1;
    }
    const std::string controlFile = getcontrolfile();
    if (controlFile.empty() || !restorePathExists(controlFile)) {
        error = "error: failed to get controlfile from the backup";
        return 1;
    }
    LOG_INFO("RmanProxy.restoreDatabase controlfile=%s", controlFile);
    // A recovery area that does not exist on this host is dropped, and the database script then
    // leaves the setting empty instead of pointing it at a missing folder.
    std::string recoveryDest = instance()->getRecoveryFileDest();
    if (!recoveryDest.empty() && !restorePathExists(recoveryDest))
        recoveryDest.clear();
    for (const std::string& value : {parameterFile, controlFile, recoveryDest})
        if (!restoreIsBatchSafe(value)) {
            error = "error: the staging file " + value + " holds a character that cannot be written into a batch file";
            return 1;
        }
    std::string untilTime;
    // Without a recovery time no limit is written, and recovery goes as far as the logs it finds
    // allow. A given time has to come out in the form that the to_date mask below expects.
    if (!recoveryTime.empty()) {
        LOG_INFO("RmanProxy.restoreDatabase recoverytime=%s", recoveryTime);
        untilTime = OracleUtil::formatTime(recoveryTime);
    }

    std::string folder;
    if (!restoreRunFolder(folder)) {
        error = "error: the restore scripts' folder " + folder + " is not the agent's alone";
        return 1;
    }
    const std::string id = restoreRunId();
    const std::string spfileScript = folder + "\\createspfile_" + id + ".sql";
    const std::string controlScript = folder + "\\restorectrlfile_" + id + ".rcv";
    const std::string databaseScript = folder + "\\restoredatabase_" + id + ".rcv";
    const std::string batchPath = folder + "\\restoreDatabase_" + id + ".bat";

    const std::string spfile = opts.spfilePath.empty() ? oracleHome + "\\dbs\\spfile" + name + ".ora" : opts.spfilePath;
    // WHENEVER SQLERROR turns an SQL error into the exit code that the batch tests; without it
    // SQL*Plus would carry on to the plain exit. The instance starts from the saved parameter
    // file, writes the spfile and starts again without a pfile, so that it can run on the spfile,
    // which SCOPE=BOTH needs later.
    const std::string spfileText = "WHENEVER SQLERROR EXIT SQL.SQLCODE\nset heading off\nset feedback off\n"
                                   "startup nomount force pfile='" +
                                   parameterFile + "';\ncreate spfile='" + spfile + "' from pfile='" + parameterFile +
                                   "';\nshutdown immediate;\nstartup nomount;\nexit;";

    // The control file is restored while the instance is not mounted, since mounting needs it.
    // RMAN passes the four single quotes to the server as two, an empty string, which switches the
    // recovery area off during the restore.
    std::string controlText = "run {\nrestore controlfile from '" + controlFile +
                              "';\nalter database mount;\n"
                              "sql \"ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = '''' SCOPE=BOTH\";\n}\n";
    // This comes after the mount because the incarnations are read from the control file. Zero or
    // less means that none was chosen.
    if (instance()->incarnation > 0)
        controlText += "reset database to incarnation " + std::to_string(instance()->incarnation) + ";\n";
    controlText += "exit;\n";

    std::string databaseText = "run {\n";
    // With a channel count of zero nothing is allocated, and RMAN falls back on its configured
    // channels. The release loop below runs over the same range, so the names match.
    for (int32_t i = 0; i < opts.channelCount; ++i)
        databaseText += "allocate channel d" + formatChannelIndex(i) + " device type disk;\n";
    // The restored control file may not know the staged files where they lie now, so they are
    // cataloged before the restore looks for them.
    databaseText += "catalog start with '" + opts.destination + "datafile' noprompt;\n";
    databaseText += "catalog start with '" + opts.destination + "archivelog' noprompt;\n";
    if (!opts.archiveLogDestination.empty())
        databaseText += "catalog start with '" + opts.archiveLogDestination + "archivelog' noprompt;\n";
    // The limit must stand in the same run block, ahead of both commands: it governs which copies
    // are restored and where recovery stops.
    if (!untilTime.empty())
        databaseText += "set until time \"to_date('" + untilTime + "', 'yyyy-mm-dd hh24:mi:ss')\";\n";
    databaseText += "restore database;\nrecover database;\n";
    for (int32_t i = 0; i < opts.channelCount; ++i)
        databaseText += "release channel d" + formatChannelIndex(i) + ";\n";
    // The recovery area is set again only after recovery. The doubled quotes reach the server as
    // single ones around the path.
    if (!recoveryDest.empty())
        databaseText += "sql \"ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = ''" + recoveryDest + "'' SCOPE=BOTH\";\n";
    databaseText += "}\nexit;\n";

    // The order is fixed: spfile and instance, then control file and mount, then the database.
    // Each step needs the state left by the one before, so the stop lines keep a later one from
    // running after a failure. The last needs none, as its code is the batch's own.
    const std::string batchText = buildRestoreEnvironment(oracleHome) + restoreSqlPlusLine(spfileScript) +
                                  kRestoreStopOnError + restoreRmanLine(controlScript, opts.rmanLogPath) +
                                  kRestoreStopOnError + restoreRmanLine(databaseScript, opts.rmanLogPath) +
                                  "exit %errorlevel%\n";
    LOG_INFO("RmanProxy.restoreDatabase restore_cmd=%s", batchText);

    const std::vector<std::pair<std::string, std::string>> files = {{spfileScript, spfileText},
                                                                    {controlScript, controlText},
                                                                    {databaseScript, databaseText},
                                                                    {batchPath, batchText}};
    int32_t status = -1;
    if (!writeRestoreFiles(files, batchPath)) {
        error = "error: failed to write the restore scripts";
    } else {
        // runQuotedCommand puts the path in double quotes itself.
        status = runQuotedCommand(batchPath, error);
        if (status != 0)
            LOG_WARN("RmanProxy.restoreDatabase.restore database error=%s", error);
    }
    // The scripts are removed after success and failure alike, including after a write that
    // stopped halfway.
    for (const auto& file : files)
        OracleUtil::deletefile(file.first);
    return status;
}

// Opens the restored database with RESETLOGS, which Oracle requires after recovery with a restored
// control file, and then restarts it. It uses the same folder, names and codes as restoreDatabase,
// but needs no staging files.
int32_t RMANProxy::opendatabase(const std::string& /*osUser*/, std::string& error)
{
    const std::string oracleHome = instance()->getOracleHome();
    if (oracleHome.empty()) {
        error = "error: unable to get ORACLE_HOME for " + instance()->getName();
        return kRestoreMissingOracleHome;
    }
    // Only the SID and the home come from outside into this batch, so the other options are not
    // looked at.
    if (!OracleUtil::isOracleName(restoreSid()) || !restoreIsBatchSafe(oracleHome)) {
        error = "error: the SID or Oracle home cannot be written into a batch file";
        return 1;
    }
    std::string folder;
    if (!restoreRunFolder(folder)) {
        error = "error: the restore scripts' folder " + folder + " is not the agent's alone";
        return 1;
    }
    const std::string id = restoreRunId();
    const std::string script = folder + "\\opendatabase_" + id + ".sql";
    const std::string batchPath = folder + "\\openResetLog_" + id + ".bat";
    const std::string batchText = buildRestoreEnvironment(oracleHome) + restoreSqlPlusLine(script);
    LOG_INFO("RmanProxy.opendatabase sql=%s", batchText);
    // A failed open leaves the script at once, so the shutdown and the second startup are reached
    // only after RESETLOGS has worked.
    const std::vector<std::pair<std::string, std::string>> files = {
        {script, "WHENEVER SQLERROR EXIT SQL.SQLCODE\nalter database open resetlogs;\nshutdown immediate;\n"
                 "startup;\nexit;"},
        {batchPath, batchText}};
    int32_t status = -1;
    if (!writeRestoreFiles(files, batchPath)) {
        error = "error: failed to write the open scripts";
    } else {
        // The path is quoted here because, unlike runQuotedCommand, this call is given a whole
        // command line.
        status = runOracleCommand("\"" + batchPath + "\"", error);
        if (status != 0)
            LOG_WARN("RmanProxy.openDatabase. open resetlogs error=%s", error);
    }
    for (const auto& file : files)
        OracleUtil::deletefile(file.first);
    return status;
}
