#pragma once
// The base of every connector's backup service. The backup job stores the job's parameters in it, starts its
// thread, then calls one asynchronous entry point per step of the backup exchange; each queues a method request
// whose step (`..._Impl`) runs on the service thread. The base gives the default steps; a connector overrides the
// steps that are its own work. The job waits for each step's finished result before the next call, so the
// session thread and the service thread never touch the same field at once.
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Application;
class BackupVolumeSet;
class LiveVolume;
class ServiceProvider;

class BackupService : public ProviderManagedService {
public:
    using Applications = std::vector<std::shared_ptr<Application>>;
    using VolumeSets = std::vector<std::shared_ptr<BackupVolumeSet>>;
    using Items = std::vector<BackupItem>;
    using VirtualDisks = std::vector<LunDescriptor>;
    using Started = ACE_Future<ExecutionContext>;

    static constexpr int kStatisticCount = 64;
    // The counters that updateStats writes.
    static constexpr int kStatDeviceSize = 37;
    static constexpr int kStatAllocatedDeviceSize = 38;
    static constexpr int kStatApplicationReservedSize = 39;
    static constexpr int kStatApplicationSize = 40;

    BackupService(ServiceProvider* provider, SessionContext* session);
    ~BackupService() override;

    std::string getServiceType() const override;

    // Logs the item at TRACE, then asks isAppProtected_Impl.
    virtual bool isAppProtected(const BackupItem& item);
    // Adds the size and the used bytes of the file systems of every volume set's live volumes to counters 39
    // and 40 and copies counter 39 into 37 and 38; 0, or 1 at the first mount point that is empty or cannot be
    // measured (the counters keep what was added before it).
    virtual int updateStats();
    virtual Applications& getApplications();

    // Job parameters, stored by the backup job.
    virtual void setMode(int32_t value) { mode_ = value; }
    virtual int32_t getMode() const { return mode_; }
    virtual void setIncrementalBackup(int32_t value) { incremental_ = value; }
    virtual int32_t isIncrementalBackup() const { return incremental_; }
    virtual void setAppUser(const std::string& value) { appUser_ = value; }
    virtual std::string getAppUser() const { return appUser_; }
    virtual void setAppPassword(const std::string& value) { appPassword_ = value; }
    virtual std::string getAppPassword() const { return appPassword_; }
    virtual void setAppOtherCredential(const std::string& value) { appOtherCredential_ = value; }
    virtual std::string getAppOtherCredential() const { return appOtherCredential_; }
    virtual void setAuthUserName(const std::string& value) { authUserName_ = value; }
    virtual std::string getAuthUserName() const { return authUserName_; }
    virtual void setAuthPassword(const std::string& value) { authPassword_ = value; }
    virtual std::string getAuthPassword() const { return authPassword_; }
    virtual void setPolicyOptions(const std::string& value) { policyOptions_ = value; }
    virtual std::string getPolicyOptions() const { return policyOptions_; }
    virtual void setMapped(bool value) { mapped_ = value; }
    virtual bool isMapped() const { return mapped_; }
    // Keep the mapped volumes at clean-up.
    virtual void setNoUnmap(bool value) { noUnmap_ = value; }
    virtual bool isNoUnmap() const { return noUnmap_; }
    // Take the staging LUNs offline at clean-up.
    virtual void setOfflineLuns(bool value) { offlineLuns_ = value; }
    virtual bool isOfflineLuns() const { return offlineLuns_; }
    // Leave the mapped staging volumes mounted when they are prepared.
    virtual void setNoUnmount(bool value) { noUnmount_ = value; }
    virtual bool isNoUnmount() const { return noUnmount_; }
    virtual void setApplicationsFrozen(bool value) { applicationsFrozen_ = value; }
    virtual bool areApplicationsFrozen() const { return applicationsFrozen_; }
    virtual void setFilesystemsFrozen(bool value) { filesystemsFrozen_ = value; }
    virtual bool areFilesystemsFrozen() const { return filesystemsFrozen_; }
    virtual void setStagingDiskSize(uint64_t bytes) { stagingDiskSize_ = bytes; }
    virtual void setStagingDiskOverhead(int32_t percent) { stagingDiskOverhead_ = percent; }
    virtual uint64_t getStagingDiskSize() const { return stagingDiskSize_; }
    virtual int32_t getStagingDiskOverhead() const { return stagingDiskOverhead_; }
    virtual void setStagingDiskMountPoint(std::string value) { stagingDiskMountPoint_ = std::move(value); }
    virtual std::string getStagingDiskMountPoint() const { return stagingDiskMountPoint_; }
    virtual void setBootVolumeSnapshot(std::string value) { bootVolumeSnapshot_ = std::move(value); }
    virtual std::string getBootVolumeSnapshot() const { return bootVolumeSnapshot_; }
    virtual void setLogModel(int32_t value) { logModel_ = value; }
    virtual int32_t getLogModel() const { return logModel_; }
    virtual uint64_t getPrevDbBeginPit() const { return prevDbBeginPit_; }
    virtual uint64_t getPrevDbEndPit() const { return prevDbEndPit_; }
    virtual uint64_t getPrevLogBeginPit() const { return prevLogBeginPit_; }
    virtual uint64_t getPrevLogEndPit() const { return prevLogEndPit_; }
    virtual void setPrevDbBeginPit(const uint64_t& value) { prevDbBeginPit_ = value; }
    virtual void setPrevDbEndPit(const uint64_t& value) { prevDbEndPit_ = value; }
    virtual void setPrevLogBeginPit(const uint64_t& value) { prevLogBeginPit_ = value; }
    virtual void setPrevLogEndPit(const uint64_t& value) { prevLogEndPit_ = value; }
    virtual uint64_t getPrevLogDiskSize() const { return prevLogDiskSize_; }
    virtual uint64_t getPrevLogFreeSpace() const { return prevLogFreeSpace_; }
    virtual void setPrevLogDiskSize(const uint64_t& value) { prevLogDiskSize_ = value; }
    virtual void setPrevLogFreeSpace(const uint64_t& value) { prevLogFreeSpace_ = value; }
    virtual void setLogsTruncated(bool value) { logsTruncated_ = value; }
    virtual bool areLogsTruncated() const { return logsTruncated_; }
    virtual void setFailLogBackupForUnsupportedDb(bool value) { failLogBackupForUnsupportedDb_ = value; }
    virtual bool getFailLogBackupForUnsupportedDb() const { return failLogBackupForUnsupportedDb_; }
    // Called on every service after the "backup-finish" reply was sent; the result is not looked at.
    virtual int metadataSent() { return 0; }
    virtual void setPersistentSnapshotSetId(std::string value) { persistentSnapshotSetId_ = std::move(value); }
    virtual std::string getPersistentSnapshotSetId() const { return persistentSnapshotSetId_; }
    // The job's configuration files (by name) that the identify step replaced with files of its own: the job closes
    // their streams and drops them from its list once the step has ended. Each name is handed out once.
    std::vector<std::string> takeReleasedConfigFiles();

    // Entry points: each queues its request and gives 0, or -1 when the service refuses it (its futures are then
    // never set and the caller reports the failure itself). The lists passed by reference must outlive the
    // request.
    virtual int addAppsForSnapshot(const Started& started, Items& items, VirtualDisks& virtualDisks);
    virtual int identifyBackupTargets(const Started& started, ConfigFileTable targets);
    virtual int prepareStagingVolumes(const Started& started);
    virtual int prepareApplications(const Started& started);
    // Applications, then file systems.
    virtual int freezeApplications(const Started& started);
    virtual int preFreezeApplications(const Started& started);
    virtual int postFreezeApplications(const Started& started);
    virtual int doSnapshot(const Started& started);
    virtual int syncStagingVolumes(const Started& started);
    // In out-of-band mode first collects each volume set's configuration files on the calling thread; a failure
    // there is logged and the export is still queued.
    virtual int exportStagingVolumes(const Started& started);
    // File systems, then applications.
    virtual int unfreezeApplications(const Started& started);
    // Runs saveLogicalVolumeMetadata on the calling thread.
    virtual int saveLogicalVolumeMetadataSync();
    // Thaws what is still frozen (file systems, then applications), then cleans up; afterFailure is 1 from the
    // job's failure clean-up.
    virtual int cleanupPostSnapshot(const Started& started, int32_t afterFailure);
    virtual int postSendAppMetadata(const Started& started);
    virtual int getBackupConfigFiles(const Started& started, ConfigFileTable& files);

    // Hooks: the time the applications were frozen, and the requested items when the backup fails because some
    // are offline or could not be added.
    virtual void setFreezeTime(const std::tm& localTime);
    virtual void reportUnprotectedApplications(int32_t& code, const Items& items);
    virtual VolumeSets& getVolumeSets();
    virtual void addVolumeSet(std::shared_ptr<BackupVolumeSet> volumeSet);

    // The steps, run on the service thread (except saveLogicalVolumeMetadata); each gives 0 or an error code.
    // True when an application of this service has the item's name and type (both ignoring case).
    virtual bool isAppProtected_Impl(const BackupItem& item);
    // 1 when this service protects the item, a code above 5000 to refuse it with that error, anything else
    // when the item is not its concern.
    // Both get the job's own item: a service may change it (an Exchange item takes the type its application was
    // found under), and the job goes on with the changed item.
    virtual int checkApplication(BackupItem& item) = 0;
    virtual int addAppForSnapshot_Impl(BackupItem& item, VirtualDisks& virtualDisks) = 0;
    virtual int addAppsForSnapshot_Impl(ExecutionResult& result, Items& items, VirtualDisks& virtualDisks);
    virtual int identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets) = 0;
    virtual int prepareStagingVolumes_Impl(ExecutionResult& result);
    virtual int prepareApplications_Impl(ExecutionResult& result) = 0;
    virtual int preFreezeApplications_Impl(ExecutionResult& result);
    virtual int freezeApplications_Impl(ExecutionResult& result) = 0;
    virtual int freezeFilesystems_Impl(ExecutionResult& result);
    virtual int postFreezeApplications_Impl(ExecutionResult& result);
    virtual int doSnapshot_Impl(ExecutionResult& result) = 0;
    virtual int syncStagingVolumes_Impl(ExecutionResult& result) = 0;
    virtual int exportStagingVolumes_Impl(ExecutionResult& result) = 0;
    virtual int unfreezeApplications_Impl(ExecutionResult& result) = 0;
    virtual int unfreezeFilesystems_Impl(ExecutionResult& result);
    virtual int saveLogicalVolumeMetadata();
    virtual int cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure);
    virtual int postSendAppMetadata_Impl(ExecutionResult& result);
    virtual int getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files) = 0;
    virtual int backupComplete(bool succeeded);

    virtual const uint64_t* getStatistics() const;
    // Adds to the counter of the identifier; an identifier outside 0..63 is refused with a warning.
    virtual void addStatistic(int32_t identifier, uint64_t amount);
    // Copies counter `from` into counter `to`; identifiers outside 0..63 change nothing.
    virtual void copyStatistic(int32_t from, int32_t to);
    virtual std::map<std::string, uint64_t> getFreezeRestartHints() const;
    virtual void setFreezeRestartHint(const std::string& key, const uint64_t& size);
    // The policy option "connectoroptions" holds "--fix-unaligned-partitions".
    virtual bool isFixUnalignedPartitionsSet() const;
    // Called by the identify step (on the service thread) for each of the job's configuration files it replaced.
    void releaseConfigFile(const std::string& name) { releasedConfigFiles_.push_back(name); }

private:
    // Visits the live volumes of every volume set in order; a visit that answers false ends that set's walk.
    void forEachLiveVolume(const std::function<bool(LiveVolume&)>& visit);
    // Refreshes the live volumes' metadata of every volume set.
    void fetchLiveVolumeMetadata();
    bool freezeDisabled(const char* prefix) const;
    int32_t freezeTimeout() const;

    Applications applications_;
    VolumeSets volumeSets_;
    std::vector<std::string> releasedConfigFiles_;
    int32_t mode_ = 0;
    std::string appUser_;
    std::string appPassword_;
    std::string appOtherCredential_;
    std::string authUserName_;
    std::string authPassword_;
    std::string policyOptions_;
    int32_t incremental_ = 1;
    bool mapped_ = false;
    bool noUnmap_ = false;
    bool offlineLuns_ = false;
    bool noUnmount_ = false;
    bool applicationsFrozen_ = false;
    bool filesystemsFrozen_ = false;
    uint64_t stagingDiskSize_ = 0;
    int32_t stagingDiskOverhead_ = 20;
    std::string stagingDiskMountPoint_;
    uint64_t statistics_[kStatisticCount] = {};
    std::map<std::string, uint64_t> freezeRestartHints_;
    std::string bootVolumeSnapshot_;
    int32_t logModel_ = 1;
    uint64_t prevDbBeginPit_ = 0;
    uint64_t prevDbEndPit_ = 0;
    uint64_t prevLogBeginPit_ = 0;
    uint64_t prevLogEndPit_ = 0;
    uint64_t prevLogDiskSize_ = 0;
    uint64_t prevLogFreeSpace_ = 0;
    bool logsTruncated_ = false;
    bool failLogBackupForUnsupportedDb_ = false;
    std::string persistentSnapshotSetId_;
};
