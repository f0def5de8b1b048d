#pragma once
// The backup of one Oracle application for the Oracle backup service: the manager holds the application's
// instance, its log-management settings, its RMAN options and backup metadata, the staging volume sets it asks the
// job for and the syncer that copies the data. OracleDbBackupMgr backs up the database onto a staging disk.
//
// Managers are used only on the backup service's thread and hold no locks.
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/quorlin_processor.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"

#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ExecutionResult;
class RMANProxy;
class VolumeSyncer;

class OracleBackupMgr {
public:
    OracleBackupMgr(std::shared_ptr<OracleInstance> instance, std::shared_ptr<QuorlinProcessor> quorlin);
    virtual ~OracleBackupMgr();
    OracleBackupMgr(const OracleBackupMgr&) = delete;
    OracleBackupMgr& operator=(const OracleBackupMgr&) = delete;

    // The codes of the managers' answers, as the appliance's error table reads them.
    static constexpr int32_t kErrorUnsupportedCommand = 5002;
    static constexpr int32_t kErrorHotBackup = 5541;
    static constexpr int32_t kErrorNoArchiveLogDb = 5556;
    static constexpr int32_t kErrorNoArchiveLogLog = 5557;
    static constexpr int32_t kErrorUnsupportedVersion = 5558;
    static constexpr int32_t kErrorCredentials = 5559;
    static constexpr int32_t kErrorProtect = 5564;
    static constexpr int32_t kErrorMountedNotStandby = 5586;
    static constexpr int32_t kErrorRmanWaitTimeout = 5990;
    static constexpr int32_t kModeOutOfBand = 1;
    static constexpr int32_t kModeInBand = 2;

    // The main steps (oracle_backup_mgr_steps.cpp); each answers 0 or an error code with the error text set.
    // RMAN options and metadata from the application's options, then the staging size and the manager's own
    // options. A size that cannot be computed without overflow fails with kErrorProtect.
    virtual int32_t init(const std::string& name, const std::string& options);
    // 1 supported, 0 declined (another type), else 5556, 5558, 5559 or 5586. Secrets never reach the log.
    virtual int32_t isAppSupported(const std::string& name, const std::string& type, const std::string& options);
    // The database's staging volume is not built here yet: no volume set, so the database goes in band.
    virtual int32_t identifyBackupTargets(ExecutionResult& result, ConfigFileTable files);
    // Waits, a minute at a time on the process clock, while another RMAN job runs: oracle.conf's wait_timeout
    // seconds (an hour without one), then kErrorRmanWaitTimeout.
    virtual int32_t prepareApplications(ExecutionResult& result);
    // In band: hot-backup mode, ended first when the database is in it already; out of band nothing.
    virtual int32_t freezeApplications(ExecutionResult& result);
    // In band nothing to copy (0); the out-of-band copy is not in this build (kErrorUnsupportedCommand).
    virtual int32_t syncStagingVolumes(ExecutionResult& result);
    // In band ends hot-backup mode when the database is in it, so a second unfreeze of the job does no harm.
    virtual int32_t unfreezeApplications(ExecutionResult& result);
    // Out of band kErrorUnsupportedCommand (nothing of this build to clean); else 0.
    virtual int32_t cleanupPostSnapshot(ExecutionResult& result);
    // Adds "<tag>_rman.conf", the backup metadata's XML text, unless the list names it already.
    virtual int32_t getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files);
    // Credentials, then the log mode, product properties, open mode and ASM; whether the version is supported and
    // the database is in archive-log mode.
    virtual bool revalidateInstance();
    virtual int32_t createRmanOptions(const std::string& name, const std::string& options);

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
    virtual void setForceOOB(bool value) { forceOOB_ = value; }
    virtual bool isForceOOB() const { return forceOOB_; }
    virtual void setFlagB(bool value) { flagB_ = value; }
    virtual bool getFlagB() const { return flagB_; }
    virtual void setArchiveCompletionTime(uint64_t time) { instance_->lastArchiveCompletionTime = time; }
    virtual std::shared_ptr<OracleBackupMetadata> getMetadata() const { return metadata_; }
    virtual void setErrorText(const std::string& text) { errorText_ = text; }
    virtual std::string getErrorText() const { return errorText_; }
    virtual int32_t getIntegerC() const { return integerC_; }
    virtual void setIntegerC(int32_t value) { integerC_ = value; }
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
    bool forceOOB_ = false;
    bool flagB_ = false;
    std::string errorText_;
    int32_t integerC_ = 0;
    std::string stagingFsType_;
    std::string asmCompatibility_;
    std::string startDependencies_;
    std::string stopDependencies_;
};

// The database's manager: datafile image copies on a staging disk.
class OracleDbBackupMgr : public OracleBackupMgr {
public:
    using OracleBackupMgr::OracleBackupMgr;
    ~OracleDbBackupMgr() override;

    // "stagingdiskfstype" when given (not empty), then the size of "stagingdisksize"; the size's code.
    int32_t setStagingdiskSize(const std::string& options) override;
};
