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

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VolumeSyncer;

class OracleBackupMgr {
public:
    OracleBackupMgr(std::shared_ptr<OracleInstance> instance, std::shared_ptr<QuorlinProcessor> quorlin);
    virtual ~OracleBackupMgr();
    OracleBackupMgr(const OracleBackupMgr&) = delete;
    OracleBackupMgr& operator=(const OracleBackupMgr&) = delete;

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
