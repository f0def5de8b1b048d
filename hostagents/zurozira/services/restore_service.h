#pragma once
// The common base of every connector's restore service. It holds the parameters of one restore or mount job (set
// by the restore job before it queues the steps that need them), what the job works on (the image's volume sets,
// the applications chosen for restore, the object mappings of the presented LUNs) and what the live-volume steps
// keep between an unmount and the following mount. Its entry operations queue one request each on the service
// thread; the default steps work on the live volumes of the host (restore_service_live_volumes.cpp) and on the
// mapped volumes of the image (restore_service_mapped_volumes.cpp). Derived services supply the application steps.
#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/records/restore_locations.h"
#include "hostagents/zurozira/model/mount_point_lists.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Application;
class LiveVolume;
class ManagedEntity;

class RestoreService : public ProviderManagedService {
public:
    // Restore operation types.
    static constexpr int32_t kOperationMount = 1;
    static constexpr int32_t kOperationUnmount = 2;
    static constexpr int32_t kOperationRestoreInPlace = 3;
    static constexpr int32_t kOperationFileRestore = 4;
    static constexpr int32_t kOperationFileRecovery = 5;
    // Data movement modes.
    static constexpr int32_t kOutOfBand = 1;
    static constexpr int32_t kInBand = 2;

    using ApplicationList = std::vector<std::shared_ptr<Application>>;
    using VolumeSetList = std::vector<std::shared_ptr<RestoreVolumeSet>>;
    // A mounted application instance and the application it was made from.
    using MountedApplicationMap = std::map<std::shared_ptr<Application>, std::shared_ptr<Application>>;
    // Configuration files by name, each open; the caller owns them.
    using OpenFiles = std::map<std::string, std::shared_ptr<std::iostream>>;
    // Disk name to the cluster resource it had before the restore took it out of the cluster.
    using ClusterDiskMap = std::map<std::string, DiskResourceDetails>;

    RestoreService(ServiceProvider* provider, SessionContext* session);
    ~RestoreService() override;

    std::string getServiceType() const override;

    // Whether any of the service's applications is of a type it restores; none here.
    virtual bool hasSupportedApplications();

    virtual void setOperationType(int32_t value);
    virtual int32_t getOperationType() const;
    virtual void setDataMovementMode(int32_t value);
    virtual int32_t getDataMovementMode() const;
    virtual void setPolicyOptions(const std::string& value);
    virtual std::string getPolicyOptions() const;
    virtual void setAppUser(const std::string& value);
    virtual std::string getAppUser() const;
    virtual void setAppPassword(const std::string& value);
    virtual std::string getAppPassword() const;
    virtual void setAppOtherCredential(const std::string& value);
    virtual std::string getAppOtherCredential() const;
    virtual void setBackupMetadata(const std::string& value);
    virtual std::string getBackupMetadata() const;
    // The backup metadata fit for a log: trimmed, then every secret replaced by as many "*" as it has bytes, so
    // the text keeps the trimmed text's length.
    virtual std::string getMaskedBackupMetadata() const;
    virtual void setAuthUserName(const std::string& value);
    virtual void setAuthPassword(const std::string& value);
    virtual void setRestoreOptions(const std::string& value);
    virtual std::string getRestoreOptions() const;

    virtual VolumeSetList& getVolumeSets();
    virtual ApplicationList getRestoreTargets() const;

    virtual void setProvisioningOptions(const NameValueCollection& value);
    virtual NameValueCollection getProvisioningOptions() const;
    virtual void setRestoreLocations(const RestoreLocations& value);
    virtual RestoreLocations getRestoreLocations() const;
    virtual void setNameList(const std::vector<std::string>& value);
    virtual std::vector<std::string> getNameList() const;
    // The files a relocating mount copied out of the image, kept for its unmount.
    virtual void setTargetFiles(const std::vector<std::string>& value);
    virtual std::vector<std::string> getTargetFiles() const;

    // Both take the list over and leave the argument empty.
    virtual void setDiscoveredApplications(std::vector<std::string>& value);
    virtual void setApplicationVolumes(std::vector<std::string>& value);
    virtual std::vector<std::string> getDiscoveredApplications() const;
    virtual std::vector<std::string> getApplicationVolumes() const;

    virtual std::vector<DiskMapDetails>& getDiskMaps();
    virtual ObjectMappings& getObjectMappings();

    virtual bool getMountReplaceRestore() const;
    virtual void setMountReplaceRestore(bool value);
    virtual bool getReprovision() const;
    virtual void setReprovision(bool value);
    virtual bool getRebootRemount() const;
    virtual void setRebootRemount(bool value);
    virtual bool getRemount() const;
    virtual void setRemount(bool value);

    virtual void setLogModel(int32_t value);
    virtual int32_t getLogModel() const;
    virtual void setLogReplayed(bool value);
    virtual bool getLogReplayed() const;
    virtual void setForce(bool value);
    virtual bool getForce() const;
    // Takes the list over and leaves the argument empty.
    virtual void setLogMountMapVolumes(std::vector<std::string>& value);
    virtual std::vector<std::string> getLogMountMapVolumes() const;

    // The entry operations, called on the session thread: each queues its request and gives 0, or 5042 when the
    // service refuses it (getRestoreConfigFiles: -1); a refused request never sets the caller's futures.
    // The request keeps its own copy of the map of configuration files.
    virtual int prepareApplicationsForMount(ACE_Future<ExecutionContext>& started, const std::string& applications,
                                            const ObjectMappings& mappings, const OpenFiles& files);
    virtual int initializeRestoreTargets(ACE_Future<ExecutionContext>& started, const std::string& applications,
                                         const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                         const OpenFiles& files);
    virtual int prepareApplicationsForRestore(ACE_Future<ExecutionContext>& started);
    virtual int processApplicationsPostRestore(ACE_Future<ExecutionContext>& started);
    virtual int unmountLiveVolumes(ACE_Future<ExecutionContext>& started);
    virtual int exportLiveVolumes(ACE_Future<ExecutionContext>& started);
    virtual int importLiveVolumes(ACE_Future<ExecutionContext>& started);
    virtual int mountLiveVolumes(ACE_Future<ExecutionContext>& started);
    virtual int syncLiveVolumesFromStagingVolumes(ACE_Future<ExecutionContext>& started);
    virtual int restoreApplications(ACE_Future<ExecutionContext>& started);
    virtual int scanMappedVolumes(ACE_Future<ExecutionContext>& started);
    virtual int mountMappedVolumes(ACE_Future<ExecutionContext>& started);
    virtual int mountMappedApplications(ACE_Future<ExecutionContext>& started,
                                        const std::vector<DiskMapDetails>& diskMaps);
    virtual int unmountMappedVolumes(ACE_Future<ExecutionContext>& started);
    virtual int unmountMappedApplications(ACE_Future<ExecutionContext>& started);
    // The caller keeps the four referenced objects alive until the step's result arrives.
    virtual int getFsMetadataFromMappedLuns(ACE_Future<ExecutionContext>& started,
                                            std::map<std::string, bool>& bootDisks, ObjectMappings& lunMappings,
                                            std::vector<std::string>& records, OpenFiles& openFiles,
                                            const std::vector<SanPortDetails>& applianceSanPorts,
                                            const std::vector<SanPortDetails>& hostSanPorts,
                                            const std::string& operationName);
    virtual int getRestoreConfigFiles(ACE_Future<ExecutionContext>& started, OpenFiles& files);

    // The steps, run on the service thread; 0 or an error code.
    virtual int prepareApplicationsForMount_Impl(ExecutionResult& result, const std::string& applications,
                                                 const ObjectMappings& mappings, const OpenFiles& files);
    // Chooses the applications to restore and keeps the volume sets that hold them (getVolumeSets); the
    // configuration files are the backup's, open.
    virtual int initializeRestoreTargets_Impl(ExecutionResult& result, const std::string& applications,
                                              const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                              const OpenFiles& files) = 0;
    virtual int prepareApplicationsForRestore_Impl(ExecutionResult& result) = 0;
    virtual int processApplicationsPostRestore_Impl(ExecutionResult& result) = 0;
    virtual int unmountLiveVolumes_Impl(ExecutionResult& result);
    virtual int exportLiveVolumes_Impl(ExecutionResult& result);
    virtual int importLiveVolumes_Impl(ExecutionResult& result);
    virtual int mountLiveVolumes_Impl(ExecutionResult& result);
    virtual int syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result) = 0;
    virtual int restoreApplications_Impl(ExecutionResult& result);
    virtual int scanMappedVolumes_Impl(ExecutionResult& result);
    virtual int mountMappedVolumes_Impl(ExecutionResult& result);
    virtual int mountMappedApplications_Impl(ExecutionResult& result, const std::vector<DiskMapDetails>& diskMaps,
                                             MountedApplicationMap& mountedApplications, bool mountReplaceRestore);
    virtual int unmountMappedApplications_Impl(ExecutionResult& result);
    virtual bool checkMountedApplication() = 0;
    virtual int unmountMappedVolumes_Impl(ExecutionResult& result);
    virtual int getFsMetadataFromMappedLuns_Impl(ExecutionResult& result, std::map<std::string, bool>& bootDisks,
                                                 ObjectMappings& lunMappings, std::vector<std::string>& records,
                                                 OpenFiles& openFiles,
                                                 const std::vector<SanPortDetails>& applianceSanPorts,
                                                 const std::vector<SanPortDetails>& hostSanPorts,
                                                 const std::string& operationName);
    virtual int getRestoreConfigFiles_Impl(ExecutionResult& result, OpenFiles& files);
    // Sets both texts empty; 0.
    virtual int convertGenericVolumeMetadata(int index, const std::string& metadata, std::string& first,
                                             std::string& second);

    // The request's configuration files, each open and shared with the job, for the steps that read them.
    virtual void setConfigFiles(const OpenFiles& files) { configFiles_ = files; }
    virtual const OpenFiles& getConfigFiles() const { return configFiles_; }

    virtual void setPowerOnVm(const std::string& value);
    virtual std::string getPowerOnVm() const;
    virtual MountedApplicationMap& getMountedApplicationMap();

    // Supplied by each derived service: the mounted application instance made from a volume mapping (mounted to
    // backed-up mount point) and an entity; the source application of an entity; whether it restores an entity's
    // application type.
    virtual std::shared_ptr<Application> getMountedAppInstance(const std::map<std::string, std::string>& mappings,
                                                               const ManagedEntity& entity,
                                                               const NameValueCollection& provisioningOptions,
                                                               bool mountReplaceRestore) = 0;
    virtual std::shared_ptr<Application> createSourceApplication(const ManagedEntity& entity) = 0;
    virtual bool supportsApplicationType(const ManagedEntity& entity) = 0;

    // Whether the job should read the log-replayed flag of this service; not here.
    virtual bool tracksLogReplay();

    virtual void setRebalanceCompleted(bool value);
    virtual bool getRebalanceCompleted() const;
    // The statistics block, 64 counters; the bytes copied are counted where a backup counts them.
    static constexpr int kStatBytesCopied = 16;
    virtual uint64_t* getStatistics();

    virtual void setPersistentSnapshotSetId(const std::string& value);
    virtual std::string getPersistentSnapshotSetId() const;
    // The whole restore-init request of the job.
    virtual void setRequestText(const std::string& value);
    virtual std::string getRequestText() const;

    // Helpers of the default steps.
    virtual int processUnmountLiveVolumes(bool production);
    virtual int processMountLiveVolumes(bool remount);
    virtual int processMountMappedVolumes();
    virtual int processUnmountMappedVolumes();
    virtual int getMappedVolumeMountPoints(StagingMountPointList& mountPoints);
    virtual int getLiveVolumeMountPoints(bool production, LiveMountPointList& mountPoints);
    virtual int unmountLiveVolumesHelper(const LiveMountPointList& mountPoints, bool production,
                                         LiveMountPointList& unmounted);
    virtual int mountLiveVolumesHelper(const LiveMountPointList& mountPoints, bool remount,
                                       LiveMountPointList& mounted);
    virtual int mountMappedVolumesHelper(const StagingMountPointList& mountPoints, StagingMountPointList& mounted);
    virtual int unmountMappedVolumesHelper(const StagingMountPointList& mountPoints, bool force);
    virtual int findLogVolume(const std::shared_ptr<LiveVolume>& liveVolume, std::string& logVolumeName);

    void setScriptTimeout(const std::string& value);
    std::string getScriptTimeout() const;

    // What the live-volume steps keep between requests.
    const ClusterDiskMap& getClusterDiskMap() const { return clusterDisks_; }
    const std::set<std::string>& getLiveVolumeDisks() const { return liveVolumeDisks_; }

protected:
    std::string getAuthUserName() const { return authUserName_; }
    std::string getAuthPassword() const { return authPassword_; }
    ApplicationList& restoreTargets() { return restoreTargets_; }

private:
    // The flag every mount passes: the restore replaces what is mounted there.
    bool mountReplace() const { return reprovision_ || mountReplaceRestore_; }
    // A set that restores in place over its live volumes: the mapped-volume steps leave the job's volumes alone.
    bool isLiveRestoreInPlace(RestoreVolumeSet& set) const;
    // Out of band, the live volumes are only touched when every set is a live-volume restore.
    bool liveVolumesUntouched() const;
    // Puts the disks that an unmount took out of the cluster back; 0 or the cluster's code.
    int addClusterDisksBack();
    // Mounts a production volume again where it was; 0 or the mount's code.
    int remountLiveVolume(LiveVolume& volume, const std::string& mountPoint);
    // After a failed production unmount: every volume that was unmounted is mounted again, shortest mount point
    // first; 0, or 5057 when any failed (or the cluster's code).
    int remountProductionVolumes(LiveMountPointList unmounted);
    // Stable, shortest mount point first.
    template <typename MountPointList>
    static void sortByMountPointLength(MountPointList& mountPoints)
    {
        std::stable_sort(mountPoints.begin(), mountPoints.end(),
                         [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    }
    // Queues a request: 0, or the refusal code.
    int queue(ServiceMethodRequest* request, int32_t refusedCode);

    ApplicationList restoreTargets_;
    VolumeSetList volumeSets_;
    std::vector<DiskMapDetails> diskMaps_;
    ObjectMappings objectMappings_;
    std::string policyOptions_;
    int32_t operationType_ = 0;
    int32_t dataMovementMode_ = 0;
    std::string appUser_;
    std::string appPassword_;
    std::string appOtherCredential_;
    std::string backupMetadata_;
    std::string authUserName_;
    std::string authPassword_;
    std::string restoreOptions_;
    std::string powerOnVm_;
    bool mountReplaceRestore_ = false;
    bool reprovision_ = false;
    bool rebootRemount_ = false;
    bool remount_ = false;
    int32_t logModel_ = 1;
    bool logReplayed_ = false;
    bool force_ = false;
    bool rebalanceCompleted_ = false;
    std::vector<std::string> logMountMapVolumes_;
    std::vector<std::string> discoveredApplications_;
    std::vector<std::string> applicationVolumes_;
    NameValueCollection provisioningOptions_;
    RestoreLocations restoreLocations_;
    std::vector<std::string> targetFiles_;
    std::vector<std::string> nameList_;
    MountedApplicationMap mountedApplications_;
    uint64_t statistics_[64] = {};
    ClusterDiskMap clusterDisks_;
    std::string scriptTimeout_;
    std::string persistentSnapshotSetId_;
    std::string requestText_;
    std::set<std::string> liveVolumeDisks_;
    OpenFiles configFiles_;
};
