#pragma once
// RMAN and SQL*Plus runs for one database and one set of RMAN options: the proxy composes an RMAN command file,
// writes it into the command folder (<SystemDrive>\tal_tmp\rcmd\<entity name><fixed name>), and runs it through the
// installation's RMAN wrapper with the connect string of the instance and the options; or runs a SQL statement or a
// catalog script through the SQL*Plus wrapper. Every run gives the runner's result (0 when the wrapper exited with
// 0) and the wrapper's output; the callers judge full RMAN runs, the proxy only its yes/no questions.
//
// A proxy keeps no state beyond the two shared records: every operation composes its texts afresh, so a change of
// the options takes effect at once. It starts no thread and takes no lock: a command file's name depends only on
// the database and the operation, so the callers run one database's operations one after another.
//
// Nothing a request names changes what RMAN is told: the application name enters a file name only when it is one
// plain name, and the connect string's user, service, role and catalog must read as Oracle names (else the run is
// refused with a WARN and -1, nothing started). Passwords travel to the wrapper only on its input.
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RMANProxy {
public:
    // Both records are required.
    RMANProxy(std::shared_ptr<OracleInstance> instance, std::shared_ptr<RmanBackupOptions> options);
    virtual ~RMANProxy();
    RMANProxy(const RMANProxy&) = delete;
    RMANProxy& operator=(const RMANProxy&) = delete;

    // Writes a command file whole or not at all: into an owner-only folder (made with its parents when missing),
    // atomically, every line break as CR LF. False (logged at WARN) when it could not.
    virtual bool writeCommandFile(const std::string& path, const std::string& text);

    // The quoted connect argument of the RMAN wrapper: "TARGET <user>/<password>@<service>[ as <role>]" then
    // " CATALOG <user>/<password>@<database>" or " NOCATALOG".
    std::string buildConnectString() const;
    // The channel lines of a run block, one per channel (archiveChannelCount for archive logs, else channelCount):
    // "allocate channel <prefix><i> device type disk format '<folder>\<format>' ;" and "release channel <prefix><i>;".
    std::string allocateChannels(const std::string& format, const std::string& prefix, const std::string& folder,
                                 bool forArchiveLogs) const;
    std::string releaseChannels(const std::string& prefix, bool forArchiveLogs) const;
    static std::string formatChannelIndex(int32_t index);
    // The folder (the options' destination when empty) ending in exactly one more "\" than its last separator cut.
    std::string formatDirectory(const std::string& folder) const;
    // <destination>\datafile: where the datafile image copies live.
    std::string getDatafileDirectory() const;

    // The full name of a command file of this database: the command folder, the entity name, the fixed name.
    std::string commandFilePath(const std::string& fileName) const;

    // True only when the "detectRunningRman" script ran and printed a count above 0.
    bool detectRunningRman();
    // True when the "rmanoutputErrorWarning" script printed only digits, with a value above 0.
    bool hasRmanOutputErrorWarning();
    // The status text of the latest RMAN job ("rmanStatus"); -1 when the catalog lacks the key.
    int32_t getRmanStatus(std::string& output);

    // ---- Control files, parameter file, hot-backup mode and archive logs (rman_proxy_control_files.cpp) ----
    // Each run gives the runner's result and its output. Folders and file names reach RMAN and SQL only as literals
    // (their "'" doubled), tags only when they read as RMAN tags: otherwise the run is refused (-1, WARN, nothing
    // written). <dir> below is formatDirectory(parameterFileFolder).
    // "alter database backup controlfile to trace as '<dir><name>_controlfile.trace' reuse".
    int32_t backupControlfileToTrace(std::string& output);
    // "backup current controlfile format '<dir>cf-D_%d-id_%I.ctl' tag '<tag>ctl' reuse".
    int32_t backupControlfile(std::string& output);
    // The same "for standby" into ..._standby.ctl with the tag <tag>standby_ctl; 0 at once, nothing written, on a
    // standby.
    int32_t backupStandbyControlfile(std::string& output);
    // "create pfile='<parameterFileFolder or destination>\<tag>_backup.ora' from spfile;" through SQL*Plus.
    int32_t createPfileBackup(std::string& output);
    // Yes only when "show controlfile autobackup" ran and printed "AUTOBACKUP ON".
    bool isControlfileAutobackupOn();
    int32_t setControlfileAutobackup(bool on);
    // Switches the current online log, so it becomes one more archive log.
    int32_t archiveLogCurrent(std::string& output);
    // The "dgLogReceived" (standby) or "logSequences" script's output; -1 when the catalog lacks it.
    int32_t queryLogSequences(std::string& output);
    // Backs up the archive logs from the time ("yyyy-mm-dd hh24:mi:ss") into the folder (the destination when
    // empty), truncating the old logs when the instance's options ask for it: only logs already backed up at least
    // once (or the options' count of times) are deleted.
    int32_t backupArchiveLogs(const std::string& fromTime, const std::string& folder, std::string& output);
    // Yes only when the script answered plainly that the database is in hot-backup mode.
    bool isInHotBackupMode();
    int32_t beginHotBackup(std::string& output);
    int32_t endHotBackup(std::string& output);
    // sql "alter database <mode> backup"; for "begin" or "end".
    static std::string hotBackupCommands(const std::string& mode);

    // ---- Datafile image copies of the tag on the staging disk, kept current by incremental merge, and their catalog.
    // The tag must read as an RMAN tag and folders and file names enter RMAN and SQL as literals (each "'" doubled,
    // no line break): else -1 (WARN) and nothing run.
    // The "run {" blocks: corruption allowance, one channel per channelCount into the image-copy folder, the
    // incremental-merge commands, the channels released.
    int32_t backupLevel0(std::string& output);
    int32_t backupLevel1(std::string& output);
    // Recover-then-backup for "0", backup-then-recover for any other level text.
    std::string incrementalBackupCommands(const std::string& level) const;
    int32_t restoreValidate(std::string& output);
    int32_t validateRestore(std::string& output);
    // Catalogs whatever RMAN finds under the image-copy folder.
    int32_t catalogDatafileCopies(std::string& output);
    int32_t catalogStartWith(const std::string& folder, std::string& output);
    int32_t uncatalogImageCopies(std::string& output);
    // 0 with nothing written or run when the commands are empty.
    int32_t runCatalogBatch(const std::string& commands, std::string& output);
    // The tag's listed copies under the image-copy folder, cataloged as level 0 in runs of at most 9: the first
    // failing run's result, else the last run's; the listing's failure, or -1 for an empty listing.
    int32_t catalogImageCopiesAsLevel0(std::string& output);
    // kind "backup" or "copy".
    int32_t crosscheckByTag(const std::string& kind, std::string& output);
    // Deletes the tag's backups and the backup sets of each non-empty line of tags.
    int32_t deleteBackupsByTag(const std::string& tags, std::string& output);
    int32_t countImageCopies(const std::string& tag, std::string& output);
    // One file name a line.
    int32_t listImageCopies(const std::string& tag, std::string& output);

private:
    // The level-0 or level-1 block, as r_level<level>.rcv.
    int32_t runIncrementalMerge(const std::string& level, std::string& output);

public:
    // ---- Retention policy, obsolete copies on the staging disk, corruption allowance and database time.
    // The policy's value; type "window" or "redundancy", left empty (value 7) when the policy could not be read.
    int32_t getRMANRetention(std::string& type);
    // Refuses (-1, nothing run) an empty type: an unread policy is never written back as a default.
    int32_t configureRMANRetention(const std::string& type, int32_t value);
    // Appends the datafile copies RMAN reports obsolete that lie under the staging destination.
    int32_t getObsoleteBackupFiles(std::vector<std::string>& files);
    // Crosschecks and deletes the copies in runs of at most 9: 0, or the first failing run's result.
    int32_t cleanupObsoleteBackpsOnStaging(const std::vector<std::string>& files);
    int32_t cleanupObsoleteBackpsBatch(const std::string& commands, std::string& output);
    // "SET MAXCORRUPT" lines for the datafiles with corrupt blocks when the options ask for an allowance.
    virtual std::string getMaxCorruptCommands();
    // The database's time as Julian seconds ("systemDate").
    int32_t getSystemDate(std::string& output);
    // Bytes RMAN backup jobs wrote since the Julian-seconds time; 0 on a failed query.
    uint64_t getOutputBytes(const std::string& since);

    // ---- Archive-log backup sets on the staging disk (rman_proxy_archive_logs.cpp). The from time must read as
    // "yyyy-mm-dd hh24:mi:ss", tags as RMAN tags, the reference time and thread as numbers, and folders and the
    // handle prefix enter RMAN and SQL as literals: else -1 (WARN) and nothing run.
    // The archive logs since the time into backup sets in the folder (the destination when empty).
    int32_t backupArchivelogFromTime(const std::string& fromTime, const std::string& folder, std::string& output);
    // The tags, one a line, of backup sets under the datafile folder completed after the Julian-seconds time that do
    // not carry the options' tag; the query file is this run's alone and removed after it.
    int32_t getRmanBackupsetTag(const std::string& referenceTime, std::string& output);
    std::string backupSetTagsQuery(const std::string& referenceTime) const;
    int32_t uncatalogBackupPieces(const std::string& tag);
    // Crosschecks the archive-log backups and deletes the expired ones when the options ask for it (daily: only when
    // a database backup ended after the last log backup); 0 with nothing written or run otherwise.
    int32_t crosscheckArchiveBackup(std::string& output);
    bool archiveBackupCrosscheckDue() const;
    // Deletes archive-log backups older than the days ("0" is 7; anything but a number is refused), then, once RMAN
    // succeeded, the old files of the archive-log folder.
    int32_t deleteArchivelogBackups(const std::string& retentionDays, std::string& output);
    // Removes the regular files directly in the archive-log folder last written at least days + 1 whole days ago
    // (platform clock), when the options crosscheck archive-log backups; never in an unnamed folder or a drive's
    // root. Always 0.
    int32_t deleteArchivelogBackupFromFilesystem(const std::string& retentionDays);
    // True only when the query ran and counted both sequences (one for equal sequences) in backup pieces whose
    // handle begins with the prefix; sequences that are not an ordered pair of numbers give false (WARN).
    bool hasValidLogBackup(const std::string& handlePrefix, const std::string& thread,
                           const std::string& lowestSequence, const std::string& highestSequence);
    // Empty when the thread is not a number or the prefix cannot be a literal.
    static std::string logBackupCheckQuery(const std::string& handlePrefix, const std::string& thread, int32_t lowest,
                                           int32_t highest);

    // ---- A database's restore from the staging copies and its open (rman_proxy_restore.cpp), by batch files that
    // log on with the operating system's authentication. The batch and its scripts are written, with names of the
    // run, into an owner-only folder, run and removed; the batch stops at its first failing step with that code.
    // A value that cannot be written into them (an SID that is no Oracle name; a path holding ', ", %, &, |, <, >, ^
    // or a line break) gives 1 and the error text, before any file is written. The OS user is not read.
    // 0; 5752 without an Oracle home; 1 without a parameter file or control-file copy; else the batch's status. The
    // error text gets the batch's output.
    int32_t restoreDatabase(const std::string& recoveryTime, const std::string& osUser, std::string& error);
    // Opens the restored database with RESETLOGS and restarts it: 0, 5752, 1 or the batch's status.
    int32_t opendatabase(const std::string& osUser, std::string& error);
    // The newest control-file copy ("CF-D_" in its name, letter case kept, and not "_STANDBY") in the archive-log
    // folder, else the backup folder, or their "parameterfiles" folders when there; empty when none.
    std::string getcontrolfile() const;
    // The batch's header: echo off, ORACLE_SID, ORACLE_HOME and PATH.
    std::string buildRestoreEnvironment(const std::string& oracleHome) const;

private:
    // The entity name, or a RAC instance's name when it has one.
    std::string restoreSid() const;
    // The error text for the first value that cannot be written into the batch or its scripts; empty when none.
    std::string restoreValueRefused(const std::string& oracleHome) const;
    bool restoreRunFolder(std::string& folder) const;
    std::string restoreRunId() const;
    bool writeRestoreFiles(const std::vector<std::pair<std::string, std::string>>& files, const std::string& batch);

protected:
    // Writes the command file <entity name><fileName> and runs it with the connect string and the options' RMAN
    // log. -1 (WARN) without a run when the name is not plain, the connect string is refused or the file cannot be
    // written.
    int32_t runCommandFile(const std::string& fileName, const std::string& text, std::string& output);
    // The same with an RMAN log of the caller's (none when empty).
    int32_t runCommandFileLogged(const std::string& fileName, const std::string& text, const std::string& logPath,
                                 std::string& output);
    // One SQL statement as the instance's SQL*Plus account.
    int32_t runSqlStatement(const std::string& statement, std::string& output);
    // The catalog's script of the key as the instance's SQL*Plus account; -1 and nothing run for an unknown key.
    int32_t runStoredScript(const std::string& key, std::string& output);

    const std::shared_ptr<OracleInstance>& instance() const { return instance_; }
    const std::shared_ptr<RmanBackupOptions>& options() const { return options_; }

private:
    // The service name, else the instance name, else the entity name.
    std::string targetService() const;
    // A catalog with its database, user and password: the connect string names it.
    bool connectsToCatalog() const;
    // Whether the connect string's parts read as Oracle names (logged when not).
    bool connectPartsAreSafe() const;

    std::unique_ptr<OracleScriptRunner> runner_;
    std::shared_ptr<OracleInstance> instance_;
    std::shared_ptr<RmanBackupOptions> options_;
};

// The wait for a running RMAN job, in seconds, from the first "wait_timeout" line of <install>\config\oracle.conf;
// -1 when the file is missing or unreadable or has no such line.
int32_t getOracleWaitTimeout();

// Appends the text as one line (CR LF) to the file (an RMAN log), taken as written; line breaks inside it become
// blanks. Failures are logged at WARN and otherwise ignored.
void appendLineToFile(const std::string& text, const std::string& path);
