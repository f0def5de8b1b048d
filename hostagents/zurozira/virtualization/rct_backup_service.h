#pragma once
// The change-tracking connector's backup of one Hyper-V virtual machine, without VSS: a production checkpoint of the
// machine, a copy of the machine's files from the live volumes onto the staging volumes (one copy engine per
// volume), and, once the copy succeeded, the checkpoint turned into a change-tracking reference point. The point's
// identifier becomes the staging volumes' change identifier, which the appliance hands back with the next job's
// staging disks, so that the next copy reads only what changed since.
//
// Every step runs on the service's own thread, one after the other. The service keeps no state between jobs: a
// checkpoint that this job made and did not convert is deleted before the service ends.
#include "hostagents/platform/time_zone.h"
#include "hostagents/zurozira/hyperv/vm_backup_file.h"
#include "hostagents/zurozira/services/backup_service.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class HypervManagementService;
class SyncerVolumeMetadataMap;
class VssBackupSmartVolumeSyncer;
struct VirtualMachine;
struct VirtualMachineSnapshot;

class RctBackupService : public BackupService {
public:
    static constexpr int kInvalidParameter = 87;
    static constexpr int kJobTerminated = 5017;
    static constexpr int kJobCancelled = 5140;
    static constexpr int kFileListUnavailable = 5277;
    static constexpr int kCheckpointFailed = 5278;
    static constexpr int kVmNotFound = 5514;

    RctBackupService(ServiceProvider* provider, SessionContext* session);
    ~RctBackupService() override;

    // The service thread; before it ends it deletes a checkpoint of this job that was never converted.
    int svc() override;

    // A Hyper-V machine (the writer's type in any case) that the change-tracking decision gives to this connector.
    virtual bool isAppSupported(const BackupItem& item);
    // 1 when isAppSupported, else 0.
    int checkApplication(BackupItem& item) override;
    // Takes the job's one machine and its staging options. 0; 87 (the message naming the option) for a size or
    // percentage that is no unsigned decimal number or does not fit, the machine being taken all the same so that
    // the job fails at the identify step with that code rather than as an offline application.
    int addAppForSnapshot_Impl(BackupItem& item, VirtualDisks& virtualDisks) override;
    // The machine's files by volume, and one volume set with one staging volume per volume. 0, 5514 without a
    // machine, 5277, 87 for an option refused before or a size past 64 bits, or the model's code.
    int identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets) override;
    // Detaches the machine's disk files that the host has attached; 0.
    int prepareApplications_Impl(ExecutionResult& result) override;
    int preFreezeApplications_Impl(ExecutionResult& result) override;
    // Deletes the agent's older checkpoints of the machine and makes the production checkpoint. 0, 5514, 5278 (the
    // service's error "Error code <n>; <text>" when Hyper-V gave one) or 5277.
    int freezeApplications_Impl(ExecutionResult& result) override;
    int freezeFilesystems_Impl(ExecutionResult& result) override;
    int postFreezeApplications_Impl(ExecutionResult& result) override;
    int doSnapshot_Impl(ExecutionResult& result) override;
    // Copies the machine's files, one syncer per staging volume, all at once, polled each second; then
    // backupComplete. 0, or the first failure (a syncer's code, 5140, 5017, 5514, -1 for a staging volume without
    // files, 1 without a volume set); every syncer started is stopped on a failure and waited for.
    int syncStagingVolumes_Impl(ExecutionResult& result) override;
    int exportStagingVolumes_Impl(ExecutionResult& result) override;
    int unfreezeApplications_Impl(ExecutionResult& result) override;
    int unfreezeFilesystems_Impl(ExecutionResult& result) override;
    int postSendAppMetadata_Impl(ExecutionResult& result) override;
    int getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files) override;
    // After a failure, deletes the checkpoint when the copy was never reached; then the base clean-up.
    int cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure) override;
    // Converts the checkpoint into a reference point after a successful copy (its identifier becomes every staging
    // volume's change identifier), else deletes it; 0.
    int backupComplete(bool succeeded) override;

    // The first application of the service; empty when none was taken.
    std::shared_ptr<Application> getApplication();
    // Fills the files by volume from the machine (from the checkpoint once there is one); 0, 5514 or 5277 (also
    // when the set of volumes differs from the one found before).
    int populateFileList();
    void detachVirtualDisks();
    void stopFileChangeTracking();

    static std::string describeHypervFile(const std::string& fileName);
    static std::string makeCheckpointName(const std::string& jobName, const std::string& vmName,
                                          const platform::SystemTime& localTime);
    // The agent's own checkpoints and reference points: a name that begins with "Talvoro Backup Job" in any case.
    static bool isCheckpointName(const std::string& name);

    bool isAppConsistent() const { return appConsistent_; }
    bool isBootVolumeSnapshot() const { return bootVolumeSnapshot_; }
    const std::shared_ptr<VirtualMachineSnapshot>& getCheckpoint() const { return checkpoint_; }
    const std::map<std::string, std::vector<VmBackupFile>>& getFilesByVolume() const { return filesByVolume_; }

protected:
    // The syncer of one staging volume, not started; tests give their own.
    virtual std::unique_ptr<VssBackupSmartVolumeSyncer> makeSyncer(const std::shared_ptr<BackupVolumeSet>& volumeSet,
                                                                   const SyncerVolumeMetadataMap& map);

private:
    using Syncers = std::vector<std::unique_ptr<VssBackupSmartVolumeSyncer>>;

    // The job's machine as Hyper-V knows it now; empty without an application or when it is not found.
    std::shared_ptr<VirtualMachine> findMachine(HypervManagementService& hyperv);
    // Reads the item's staging options into the service; 0, or 87 with the message naming the option.
    int readStagingOptions(const BackupItem& item);
    // The staging size of one volume's files: their current disks (boot disks only when asked) plus the overhead;
    // false with the message set when it does not fit 64 bits.
    bool computeStagingSize(const std::vector<VmBackupFile>& files, uint64_t& size);
    // Starts one syncer per staging volume of the set; 0 or the failure.
    int startSyncers(const std::shared_ptr<BackupVolumeSet>& volumeSet, bool lowSplash, Syncers& syncers);
    // Polls once a second until none runs, one fails, the job is cancelled or the appliance ended it.
    int waitForSyncers(ExecutionResult& result, const Syncers& syncers);
    void addCopyStatistics(const Syncers& syncers);
    // Deletes the checkpoint that this job made and did not convert; the reason goes to the log.
    void deleteUnconvertedCheckpoint(const char* when);

    bool appConsistent_ = false;
    bool bootVolumeSnapshot_ = false;
    std::shared_ptr<VirtualMachineSnapshot> checkpoint_;
    std::map<std::string, std::vector<VmBackupFile>> filesByVolume_;
    // Set once backupComplete has converted or deleted the checkpoint.
    bool checkpointSettled_ = false;
    // The staging option the item was refused for (code and message), reported again by the identify step.
    int optionError_ = 0;
    std::string optionErrorText_;
};
