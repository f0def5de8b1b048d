#pragma once
// Copies one volume of a job's volume set on a thread of its own while the job's service thread polls it. The
// thread runs five steps in a fixed order: prepare, mount the staging volume, copy, unmount, finish. This class
// supplies the order, the staging volume's mounting, the option lookups and the flags and figures that the copy
// step reads and fills; subclasses supply prepare, the copy and finish.
//
// The result is shared with the polling thread: every change and every copy of it happens under resultLock_, so a
// poll never sees a half-written text. The stop flag is atomic and also reaches a running copy at once
// (onStopRequested), so a copy that prints nothing still ends.
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/session/execution_result.h"

#include <ace/Synch_Traits.h>
#include <ace/Task.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NASVolumeMap;
class SessionContext;
class StagingVolume;
class VolumeSet;

class VolumeSyncer : public ACE_Task<ACE_MT_SYNCH> {
public:
    VolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                 const std::string& userName, const std::string& password, const std::string& jobOptions,
                 SessionContext* session, bool noUnmount, const std::string& requestedMountPoint,
                 const std::vector<std::string>& applicationOptions);
    // The syncer's thread must have ended (wait) before the syncer goes.
    ~VolumeSyncer() override;

    // Starts the one thread that runs svc; non-zero when it could not be started.
    int open(void* unused = nullptr) override;
    // The five steps; the outcome is left in the result: status success (-1) with code 0, or failed with the first
    // failing step's code.
    int svc() override;

    // A copy of the result, taken under the result's lock.
    virtual ExecutionResult getExecutionResult();
    // Sets the stop flag (never cleared again) and passes it on to a running copy.
    virtual void requestStop();
    virtual bool isStopRequested() const;

    virtual void setLastBackupDate(int64_t value) { lastBackupDate_ = value; }
    virtual int64_t getLastBackupDate() const { return lastBackupDate_; }
    virtual void setIgnoreCbt(bool value) { ignoreCbt_ = value; }
    virtual bool getIgnoreCbt() const { return ignoreCbt_; }
    virtual void setBlockDeviceCopy(bool value) { blockDeviceCopy_ = value; }
    virtual bool getBlockDeviceCopy() const { return blockDeviceCopy_; }
    // Also turns RCT on when the text is empty (the engine then gets a bare "--rct").
    virtual void setRctIds(const std::string& ids);
    virtual const std::string& getRctIds() const { return rctIds_; }
    virtual bool getUseRct() const { return useRct_; }
    virtual int64_t getBytesCopied() const { return bytesCopied_.load(); }
    virtual int64_t getApplicationSize() const { return applicationSize_.load(); }
    virtual int64_t getApplicationReservedSize() const { return applicationReservedSize_.load(); }
    virtual void setBytesCopied(int64_t value) { bytesCopied_.store(value); }
    virtual bool getStagingFullFlag() const { return stagingFull_.load(); }
    virtual void setApplicationSize(int64_t value) { applicationSize_.store(value); }
    virtual void setApplicationReservedSize(int64_t value) { applicationReservedSize_.store(value); }
    virtual void setStagingFullFlag(bool value) { stagingFull_.store(value); }
    virtual std::string getVolumeSetUuid() const;
    virtual bool getLowSplash() const { return lowSplash_; }
    virtual void setLowSplash(bool value) { lowSplash_ = value; }
    virtual bool getFailOnFileError() const { return failOnFileError_; }
    virtual void setFailOnFileError(bool value) { failOnFileError_ = value; }
    virtual std::string getBitmapDir() const { return bitmapDir_; }
    virtual void setBitmapDir(const std::string& value) { bitmapDir_ = value; }
    virtual bool getBdd() const { return bdd_; }
    virtual void setBdd(bool value) { bdd_ = value; }
    // The NAS volume maps of the copy; none here (false, list untouched).
    virtual bool getVolumeMappings(std::vector<NASVolumeMap>& maps);
    virtual void setDisableTargetWriteCheck(bool value) { disableTargetWriteCheck_ = value; }
    virtual bool getDisableTargetWriteCheck() const { return disableTargetWriteCheck_; }

    // 0, -1 when the volume set has no staging volume of the metadata's uuid, 5054 when no free mount point can be
    // had, or the disk manager's or the mount's code. A volume that is mounted already is used where it is.
    virtual int32_t mountStagingVolume();
    // 0 or the unmount's code; a volume this syncer did not mount, or one kept mounted, is left as it is.
    virtual int32_t unmountStagingVolume();
    virtual int32_t prepare() = 0;
    virtual int32_t finish() = 0;
    // The copy.
    virtual int32_t sync() = 0;

    // The value of the key in the job's options; empty when it has none.
    virtual std::string getJobOption(const std::string& key) const;
    // The first application's value of the key (one with a non-empty value), else the job's.
    virtual std::string getOption(const std::string& key) const;
    // The job's value of the key split at ",".
    virtual std::vector<std::string> getJobOptionList(const std::string& key) const;
    // Every application's value of the key split at ",", joined in order; the job's when they give nothing.
    virtual std::vector<std::string> getOptionList(const std::string& key) const;
    virtual void setGpfs(bool value) { gpfs_ = value; }
    virtual bool getGpfs() const { return gpfs_; }

    // The result's lock, for the copy step and the readers of the copy's output that update the result.
    std::unique_lock<std::mutex> lockResult() { return std::unique_lock<std::mutex>(resultLock_); }
    // The result itself; change it only while holding lockResult().
    ExecutionResult& resultUnderLock() { return result_; }

protected:
    // Called on the stopping thread after the stop flag is set; a copy step that runs a child passes it on.
    virtual void onStopRequested() {}
    // Where mountStagingVolume found or mounted the staging volume; empty when the syncer holds none.
    std::string getStagingMountPoint() const;

    std::shared_ptr<VolumeSet> volumeSet_;
    SyncerVolumeMetadataMap volumeMetadata_;
    std::string userName_;
    // Plain text while the syncer lives; wiped when its run has ended and when it goes.
    std::string password_;
    std::string jobOptions_;
    std::vector<std::string> applicationOptions_;
    std::shared_ptr<StagingVolume> stagingVolume_;
    bool mountedHere_ = true;
    SessionContext* session_;
    bool noUnmount_;
    bool restore_ = false;
    std::string requestedMountPoint_;

private:
    // Runs one step; an exception fails the step with 5000 and a log line instead of ending the agent.
    int32_t runStep(const char* name, int32_t (VolumeSyncer::*step)());
    int32_t runSteps();
    void wipePassword();

    std::atomic<bool> stopRequested_{false};
    std::mutex resultLock_;
    ExecutionResult result_;
    bool lowSplash_ = false;
    int64_t lastBackupDate_ = 0;
    bool ignoreCbt_ = false;
    bool blockDeviceCopy_ = false;
    std::string bitmapDir_;
    bool disableTargetWriteCheck_ = false;
    bool useRct_ = false;
    std::string rctIds_;
    std::atomic<bool> stagingFull_{false};
    std::atomic<int64_t> bytesCopied_{0};
    std::atomic<int64_t> applicationSize_{0};
    std::atomic<int64_t> applicationReservedSize_{0};
    bool gpfs_ = false;
    bool failOnFileError_ = false;
    bool bdd_ = false;
};
