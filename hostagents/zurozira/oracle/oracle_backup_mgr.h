#pragma once
// The backup of one Oracle application for the Oracle backup service: the manager holds the application's
// instance, its log-management settings, its RMAN options and backup metadata, the staging volume sets it asks the
// job for and the syncer that copies the data. OracleDbBackupMgr backs up the database onto a staging disk.
//
// Managers are used only on the backup service's thread; the one lock a manager holds is shared with its syncers,
// which take it while they write the instance, RMAN options and backup metadata the manager shares with them.
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/quorlin_processor.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"

#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class BackupStagingVolume;
class ExecutionResult;
class PhysicalComponent;
class RMANProxy;
class VolumeSyncer;
class OracleVolumeSyncer;
class VolumeSet;

class OracleBackupMgr {
public:
    OracleBackupMgr(std::shared_ptr<OracleInstance> instance, std::shared_ptr<QuorlinProcessor> quorlin);
    virtual ~OracleBackupMgr();
    OracleBackupMgr(const OracleBackupMgr&) = delete;
    OracleBackupMgr& operator=(const OracleBackupMgr&) = delete;

    // The codes of the managers' answers, as the appliance's error table reads them.
    static constexpr int32_t kErrorUnsupportedCommand = 5002;
    static constexpr int32_t kErrorMissingPassword = 5038;
    static constexpr int32_t kErrorHotBackup = 5541;
    static constexpr int32_t kErrorInsufficientPrivileges = 5555;
    static constexpr int32_t kErrorNoArchiveLogDb = 5556;
    static constexpr int32_t kErrorNoArchiveLogLog = 5557;
    static constexpr int32_t kErrorUnsupportedVersion = 5558;
    static constexpr int32_t kErrorCredentials = 5559;
    static constexpr int32_t kErrorDatabaseOffline = 5563;
    static constexpr int32_t kErrorProtect = 5564;
    static constexpr int32_t kErrorListenerDown = 5566;
    static constexpr int32_t kErrorMountedNotStandby = 5586;
    static constexpr int32_t kErrorRmanWaitTimeout = 5990;
    static constexpr int32_t kModeOutOfBand = 1;
    static constexpr int32_t kModeInBand = 2;

    // The main steps; each answers 0 or an error code with the error text set.
    // (oracle_backup_mgr_init.cpp) The database service must run (5563) and, without OS authentication, user and
    // password be given (5038); the instance is then discovered (5555, 5559, 5566 or 5564 with the validation
    // output as error text), and the RMAN options, the backup metadata and the manager's own options are taken from
    // the options. A staging size that cannot be computed without overflow fails with kErrorProtect. A failed init
    // leaves no credential file behind.
    virtual int32_t init(const std::string& name, const std::string& options);
    // 1 supported, 0 declined (another type), else 5556, 5558, 5559 or 5586. Secrets never reach the log.
    virtual int32_t isAppSupported(const std::string& name, const std::string& type, const std::string& options);
    // (oracle_backup_mgr_targets.cpp) One volume set with one staging volume named after the database, holding
    // the instance and its disk-group or datafile-volume components, sized for the whole database (at least 50
    // GiB, whole sectors). 0, the first component's code when no datafile volume could be resolved, or the code of
    // the primary component or of the set; the volume sets are then unchanged.
    virtual int32_t identifyBackupTargets(ExecutionResult& result, ConfigFileTable files);
    // Out of band waits, a minute at a time on the process clock, while another RMAN job runs: oracle.conf's
    // wait_timeout seconds (an hour without one), then kErrorRmanWaitTimeout; 5140 at the first minute's end after
    // the job was cancelled. Then appends the current log sequences to the metadata (out of band a thread "0" entry
    // when there are none) and answers the query's result; in band also sets the archive completion time.
    virtual int32_t prepareApplications(ExecutionResult& result);
    // In band: hot-backup mode, ended first when the database is in it already; out of band nothing.
    virtual int32_t freezeApplications(ExecutionResult& result);
    // (oracle_backup_mgr_sync.cpp) One Oracle syncer per staging-volume entry of every volume set (the archive-log
    // syncer when the log processor is enabled for type "log"). In band the syncer is only made and sized for
    // unfreezeApplications; out of band every syncer runs as a task under its RMAN lock file, watched every second:
    // the first failure stops the others, a cancelled job cancels RMAN's sessions and answers 5140 whatever its
    // syncers answered (the clean-up kills the sessions RMAN has not ended). 1 without a volume set, else 0 or the
    // first failing code.
    virtual int32_t syncStagingVolumes(ExecutionResult& result);
    // In band ends hot-backup mode (its failure answered as it is), points the RMAN destination at the touch
    // folder, lets the syncer update the log sequences (5000 when that fails) and backs up the parameter file (5551)
    // and the control file to trace (5633). Then, in either mode, the credential files are removed.
    virtual int32_t unfreezeApplications(ExecutionResult& result);
    // (oracle_backup_mgr_sync.cpp) Stamps the backup's completion time, ends hot-backup mode left on in band,
    // kills the RMAN sessions a cancelled sync left (once RMAN has had a minute from the cancel to end them), restores
    // the CRS dependencies saved for an ASM database out of band and removes the credential files; 0.
    virtual int32_t cleanupPostSnapshot(ExecutionResult& result);
    // (oracle_backup_config_files.cpp) Completes the backup metadata (RMAN tag, DBID, incarnation, recovery
    // destination, block change tracking) and adds its XML text as "<tag>_rman.conf", then the read-only datafiles,
    // joined with ",", as "<application>_datafiles_readonly_catalog.conf" when the database names any. 0, or -1 with
    // the table unchanged when the first file cannot be made; the second is optional. A file the table holds under
    // either name is closed and replaced. The "dp" credential file is gone afterwards.
    virtual int32_t getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files);
    // Credentials, then the log mode, product properties, open mode and ASM; whether the version is supported and
    // the database is in archive-log mode.
    virtual bool revalidateInstance();
    virtual int32_t createRmanOptions(const std::string& name, const std::string& options);
    // The RMAN tag of the backup metadata stored in the file (empty when there is none); 0.
    virtual int32_t readPreviousRmanTag(const std::string& path, std::string& tag);

    virtual std::string getRmanTag() const;
    virtual std::string getRmanLogFile() const;
    virtual void setStagingSize(uint64_t bytes) { stagingSize_ = bytes; }
    // The option's value read as whole GiB ("50GB" is 50) becomes the staging size in bytes. 0 when the option is
    // present (an empty value changes nothing); -1 when it is absent, or is not a number, is negative or does not
    // fit in 64 bits as bytes (these logged at WARN naming the option): the size then stays as it was.
    virtual int32_t setStagingSizeFromOption(const std::string& options, const std::string& key);
    // The staging file-system type and staging size from the options.
    virtual int32_t setStagingdiskSize(const std::string& options) = 0;
    virtual std::string getInstallDir() const;
    virtual std::shared_ptr<OracleInstance> getInstance() const { return instance_; }
    virtual void setStagingMountPoint(const std::string& value) { stagingMountPoint_ = value; }
    virtual std::string copyText(const std::string& text) const { return text; }
    virtual std::string getStagingMountPoint() const { return stagingMountPoint_; }
    virtual std::shared_ptr<OracleInstance> getSharedInstance() const { return instance_; }
    virtual std::shared_ptr<VolumeSyncer> getVolumeSyncer() const { return volumeSyncer_; }
    // Takes the syncer of a new synchronisation; this manager's hold on the previous one ends.
    virtual void setVolumeSyncer(std::shared_ptr<VolumeSyncer> syncer) { volumeSyncer_ = std::move(syncer); }
    virtual std::vector<std::shared_ptr<BackupVolumeSet>>& getVolumeSets() { return volumeSets_; }
    virtual uint64_t getStagingSize() const { return stagingSize_; }
    virtual std::shared_ptr<QuorlinProcessor> getQuorlinProcessor() const { return quorlin_; }
    virtual void setDataMovementMode(int32_t mode) { dataMovementMode_ = mode; }
    virtual int32_t getDataMovementMode() const { return dataMovementMode_; }
    virtual void setOptions(const std::string& value) { options_ = value; }
    virtual std::string getOptions() const { return options_; }
    virtual void setForceOOB(bool value) { forceOob_ = value; }
    virtual bool isForceOOB() const { return forceOob_; }
    virtual void setSingleStagingDisk(bool value) { singleStagingDisk_ = value; }
    virtual bool isSingleStagingDisk() const { return singleStagingDisk_; }
    virtual void setAsmInbandUnfrozen(bool value) { asmInbandUnfrozen_ = value; }
    virtual bool isAsmInbandUnfrozen() const { return asmInbandUnfrozen_; }
    virtual void setArchiveCompletionTime(uint64_t time) { instance_->lastArchiveCompletionTime = time; }
    virtual std::shared_ptr<OracleBackupMetadata> getMetadata() const { return metadata_; }
    virtual void setErrorText(const std::string& text) { errorText_ = text; }
    virtual std::string getErrorText() const { return errorText_; }
    virtual bool isDiskgroupTarget() const { return diskgroupTarget_; }
    // The disk-group road even for a database that does not use ASM.
    virtual void setDiskgroupTarget(bool value) { diskgroupTarget_ = value; }
    virtual void setStagingFsType(std::string value) { stagingFsType_ = std::move(value); }
    virtual std::string getStagingFsType() const { return stagingFsType_; }
    virtual void setAsmCompatibility(std::string value) { asmCompatibility_ = std::move(value); }
    virtual std::string getAsmCompatibility() const { return asmCompatibility_; }
    virtual std::string getStartDependencies() const { return startDependencies_; }
    virtual void setStartDependencies(const std::string& value) { startDependencies_ = value; }
    virtual std::string getStopDependencies() const { return stopDependencies_; }
    virtual void setStopDependencies(const std::string& value) { stopDependencies_ = value; }

protected:
    // The proxy of one step; tests give their own.
    virtual std::unique_ptr<RMANProxy> makeRmanProxy();
    // The support check after the type and the log line: credentials, refresh, then the answer, with
    // noArchiveLogCode for a database that keeps no archive logs. `who` prefixes the log lines.
    int32_t checkSupport(const char* who, int32_t noArchiveLogCode);
    // "stagingdiskfstype" when given (not empty) becomes the staging file-system type; logged either way.
    void readStagingFsType(const std::string& options);
    // Sets the error text and answers the code.
    int32_t fail(int32_t code, const std::string& text);
    // The part of init after the database answered: the RMAN options, the backup metadata and the manager's own
    // options. 0, or the staging options' failure (the credential files then removed).
    int32_t takeOptions(const std::string& name, const std::string& options);
    // fail, after removing the application's credential files.
    int32_t forgetCredentials(const std::string& name, int32_t code, const std::string& text);
    // The component of one path with its file set (the path, every file, recursive, the whole partition).
    static std::shared_ptr<PhysicalComponent> makeComponent(const std::string& name, const std::string& displayName,
                                                            const std::string& type, const std::string& description);
    // The two roads of identifyBackupTargets: the components of the staging volume and the instance.
    void addDiskgroupComponents(BackupStagingVolume& volume);
    int32_t addDatafileVolumeComponents(BackupStagingVolume& volume);
    // The staging disk and volume sizes of the database, recorded in the instance, the metadata and the volume.
    void sizeStagingVolume(BackupStagingVolume& volume);
    // The steps' parts (oracle_backup_mgr_hot_backup.cpp; the wait beside prepareApplications).
    // 0 once no other RMAN job runs, kErrorRmanWaitTimeout after the limit, 5140 when the job was cancelled.
    int32_t waitForRunningRman(RMANProxy& proxy);
    // Appends one metadata entry per thread and sequence pair the query printed; with `placeholder`, a failed or
    // empty query appends one thread "0" entry. The query's result.
    int32_t recordLogSequences(RMANProxy& proxy, bool placeholder);
    // <install>\touch\<application>, both folders made when missing; 0, or an error code with the error text.
    int32_t makeTouchFolder(std::string& folder);
    // The job's syncer, its start time set, updates the log sequences, which the instance then takes. 0 or 5000.
    int32_t updateSyncerLogSequences(RMANProxy& proxy);
    // The in-band unfreeze up to the credential files: 0, or the first failure's code with the error text.
    int32_t unfreezeInBand();
    // The syncer of one staging-volume entry, of the archive logs or of the datafiles; tests give their own.
    virtual std::shared_ptr<OracleVolumeSyncer> makeOracleSyncer(bool archiveLogs, std::shared_ptr<VolumeSet> volumeSet,
                                                                 const SyncerVolumeMetadataMap& entry);
    // "orakill <application> <pid>" for a numeric server process id; anything else is refused (WARN, -1) and an empty
    // id (no session listed) skipped (0). The command's code.
    int32_t killRmanSession(const std::string& application, const std::string& pid);
    // After a cancel of the sync: waits (polling) until no RMAN session is left or a minute has passed since the
    // cancel, then kills the sessions still running. Nothing when the sync was not cancelled.
    void killRmanSessionsLeftByCancel();

    std::shared_ptr<RmanBackupOptions> rmanOptions_;
    std::shared_ptr<OracleBackupMetadata> metadata_;

private:
    std::shared_ptr<OracleInstance> instance_;
    std::shared_ptr<VolumeSyncer> volumeSyncer_;
    std::shared_ptr<QuorlinProcessor> quorlin_;
    std::vector<std::shared_ptr<BackupVolumeSet>> volumeSets_;
    uint64_t stagingSize_ = 0;
    std::string stagingMountPoint_;
    int32_t dataMovementMode_ = 0;
    std::string options_;
    bool forceOob_ = false;
    bool singleStagingDisk_ = false;
    bool asmInbandUnfrozen_ = false;
    std::string errorText_;
    bool diskgroupTarget_ = false;
    std::string stagingFsType_;
    std::string asmCompatibility_;
    std::string startDependencies_;
    std::string stopDependencies_;
    // Held by this manager's syncers while they write the instance, the RMAN options and the backup metadata they
    // share.
    std::shared_ptr<std::mutex> syncerLock_ = std::make_shared<std::mutex>();
    // When the sync cancelled RMAN's sessions; empty when it did not.
    std::optional<std::chrono::steady_clock::time_point> rmanCancelledAt_;
};

// The database's manager: datafile image copies on a staging disk.
class OracleDbBackupMgr : public OracleBackupMgr {
public:
    using OracleBackupMgr::OracleBackupMgr;
    ~OracleDbBackupMgr() override;

    // "stagingdiskfstype" when given (not empty), then the size of "stagingdisksize"; the size's code.
    int32_t setStagingdiskSize(const std::string& options) override;
};
