#pragma once
// The Oracle connector's restore service: restores Oracle databases in place by RMAN from the image's mounted
// staging volumes, clones the databases of a mounted image, and tears the clones down at unmount. The restore job
// sets the job parameters, then calls the steps phase by phase on the service's thread; the members carry what one
// step learns to the next. Every step first asks whether the request names an Oracle application and does
// nothing without one.
//
// The steps that need no Oracle application, the request readers (oracle_restore_request.cpp) and the helpers
// over the host's files (oracle_restore_helpers.cpp) are here; each restore and mount step is in a file of its own.
#include "hostagents/zurozira/model/log_seq.h"
#include "hostagents/zurozira/oracle/oracle_app_mount_image.h"
#include "hostagents/zurozira/oracle/oracle_pending_table.h"
#include "hostagents/zurozira/oracle/oracle_restore_records.h"
#include "hostagents/zurozira/services/restore_service.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class OracleASMSwitchService;
struct ASMRebalanceStatus;
class OracleASMRebalanceService;

class OracleRestoreService : public RestoreService {
public:
    using LogSeqList = std::vector<std::shared_ptr<LogSeq>>;
    // A database of the SID a mount asks for is on this host already, another's.
    static constexpr int kTargetExists = 5244;

    OracleRestoreService(ServiceProvider* provider, SessionContext* session);
    ~OracleRestoreService() override;

    // Process-wide, kept between jobs, by database SID: the archive-log mount point a log mount left, and the log
    // consistency time of a multi-step mount.
    static OraclePendingTable pendingMountPoints;
    static OraclePendingTable pendingConsistencyTimes;
    // Held while a clone or teardown script runs, and from a mount's last check that its clone's SID is free
    // through the clone's record and script: of two mounts asking for one SID, only the first makes it.
    static std::mutex appMountLock;

    // The job's own flag, which the multi-step mount also sets.
    bool getRemount() const override { return remount_; }
    void setRemount(bool value) override { remount_ = value; }

    int initializeRestoreTargets_Impl(ExecutionResult& result, const std::string& applications,
                                      const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                      const OpenFiles& files) override;
    int prepareApplicationsForRestore_Impl(ExecutionResult& result) override;
    int processApplicationsPostRestore_Impl(ExecutionResult& result) override;
    int syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result) override;
    // Nothing to do: the RMAN restore of the previous phase brought the databases back. 0.
    int restoreApplications_Impl(ExecutionResult& result) override;
    int mountMappedVolumes_Impl(ExecutionResult& result) override;
    int mountMappedApplications_Impl(ExecutionResult& result, const std::vector<DiskMapDetails>& diskMaps,
                                     MountedApplicationMap& mountedApplications, bool mountReplaceRestore) override;
    int unmountMappedApplications_Impl(ExecutionResult& result) override;
    int getRestoreConfigFiles_Impl(ExecutionResult& result, OpenFiles& files) override;
    // The service unmounts its own applications; the base's per-application check is not used.
    bool checkMountedApplication() override { return false; }

    // The base's own mount of mapped applications is replaced: both give an empty pointer.
    std::shared_ptr<Application> getMountedAppInstance(const std::map<std::string, std::string>& mappings,
                                                       const ManagedEntity& entity,
                                                       const NameValueCollection& provisioningOptions,
                                                       bool mountReplaceRestore) override;
    std::shared_ptr<Application> createSourceApplication(const ManagedEntity& entity) override;
    // Exactly "Oracle".
    bool supportsApplicationType(const ManagedEntity& entity) override;
    // The job reads this service's mounted applications and log-replayed flag.
    bool tracksLogReplay() override { return true; }

    bool hasOracleApplications() const { return hasOracleApplications_; }
    std::string getMultiRestoreOpName() const { return multiRestoreOpName_; }
    bool hasMultipleApplications() const { return multipleApplications_; }
    bool isAsmMount() const { return asmMount_; }
    bool isNasStaging() const { return nasStaging_; }
    bool isMultiRestore() const { return multiRestore_; }
    bool isMultiRestoreEnd() const { return multiRestoreEnd_; }
    bool isAsmSwitch() const { return asmSwitch_; }
    bool isAsmRebalance() const { return asmRebalance_; }
    std::string getDbTimeZone() const { return dbTimeZone_; }
    const std::vector<OracleRestoreImage>& getImages() const { return images_; }
    const std::set<std::string>& getDiskgroups() const { return diskgroups_; }

    // Loads the metadata of every configuration file whose image belongs to one of the named Oracle applications:
    // one image record and one database model each, in the order of the file names. 1 when none was loaded;
    // otherwise 0, or -1 when the policy options name no channel count (then 1 channel).
    int loadOperationOptions(const std::set<std::string>& applications);
    // Adds the ASM diskgroups of the request's staging volumes: 1 without a request, else 0.
    int getDiskgroup();

    // Where the image's volumes are mounted on this host, from the volume maps of the service's volume sets: -1
    // without a volume set, else the last set's listing result. The places and the per-database lists start afresh
    // on each run; the backed-up-to-mounted map keeps its first pair for each backed-up place.
    int gatherRestoredMountpoints();
    // The places filed under exactly `key`; empty when none.
    void getRestoredMountpoints(const std::string& key, std::vector<std::string>& mountPoints) const;
    const std::vector<std::string>& getRestoredMountPointList() const { return restoredMountPoints_; }
    const std::map<std::string, std::string>& getMountPointMap() const { return mountPointMap_; }

    // Builds the ASM switch ("switch") or rebalance ("rebalance", either in any letter case) of the job from its
    // restore request, restore options and pending archive-log mount, and in switch mode takes the database's
    // cluster resource off its other diskgroups. Any other mode builds nothing. Always 0.
    int initializeASMService(const std::string& mode);
    std::shared_ptr<OracleASMSwitchService> getSwitchService() const { return switchService_; }
    std::shared_ptr<OracleASMRebalanceService> getRebalanceService() const { return rebalanceService_; }

    // Readers of the restore request, parsed afresh on each call; a request that is missing or not XML reads as
    // one without the element asked for.
    // The time zone of the backed-up host and whether daylight saving time ("isdst" "true" in any letter case) was in
    // effect there: 0, or 1 with both outputs untouched when the request has no backupHost.
    int getBackupHostTimeZone(std::string& timeZone, bool& daylightSaving) const;
    // "quorlintype" of the request's policy options, else of the last "applications" list whose first optioned
    // application has one; empty when none says.
    std::string getMountType() const;
    // The image the job mounts or unmounts: "backupname" of the restore-init request; empty when it names none.
    std::string getImageName() const;
    // The name of the first named application of the backed-up host; empty unless the host also describes its
    // applications and volume sets.
    std::string getSID() const;
    // The ORACLE_HOME the image records for a database (names compared without case; an application without a
    // name matches any); empty when none.
    std::string getOracleHomeFromImage(const std::string& database) const;

    // The application's log sequences from the request: a copy of the list, whose records are shared.
    LogSeqList getLogSequences(const std::string& application) const;
    void addLogSequence(const std::string& application, const std::shared_ptr<LogSeq>& sequence);

    // Empties the diskgroup's metadata folder (/tal/touch/<DISKGROUP>), and removes it when asked. Failures are
    // logged (WARN) and end the clean-up; a name that is not an ASM name touches nothing.
    void cleanupMetaData(const std::string& diskgroup, bool removeFolder);
    // The clone SID that the host's SID map gives the image's SID; `newSid` is left untouched without one. The map
    // decides which database a teardown stops, so it is only read when root or the agent's user owns it and
    // nobody else may write it.
    void getSidFromFile(const std::string& oldSid, std::string& newSid) const;

    // Whether the restore-init request's backed-up host has a consistency point that reads as a time: 0, else 1.
    int processImageConsistencyTime();
    std::string getLogConsistencyTime() const { return logConsistencyTime_; }
    void setLogConsistencyTime(const std::string& value) { logConsistencyTime_ = value; }
    // Tears down the clones the job made; reports nothing. Callers hold appMountLock.
    virtual void cleanupMountedApplications();
    // The name of the application that the restore-init request's "discover" list names last; empty when none.
    std::string getPreviouseAppMountName() const;
    using RestoreService::getErrorMsg;
    // The error text the clone script left for the SID, and the file removed; empty when there is none.
    std::string getErrorMsg(const std::string& targetSid) const;
    // The diskgroup the request's applications name last as "mountedvgname" of an "app"'s "vol"; empty when none.
    std::string getDiskgroupNameFromImage() const;

protected:
    // Stops an ASM diskgroup on this host (all nodes); its result is logged, not tested.
    virtual void stopDiskgroup(const std::string& diskgroup);
    // Runs the clone script of an image whose checks passed at the last (or only) step of its mount and enters the
    // clone in `mountedApplications`: 0, or the step's code after the clean-up. Under appMountLock the SID is asked
    // once more and recorded before the script runs: a SID another mount took meanwhile gives 5244, no script run.
    virtual int cloneImage(const OracleAppMountImage& image, MountedApplicationMap& mountedApplications);
    // The two questions the unmount's rebalance watch asks ASM again and again: the running rebalance operations
    // of the diskgroup (ASMInstance::checkRebalanceStatus) and the state of the image's disks
    // (ASMInstance::checkStatusOfASMDisks).
    virtual int32_t checkRebalanceOperations(const std::shared_ptr<ASMRebalanceStatus>& status,
                                             const std::string& diskgroup);
    virtual int32_t checkRebalanceDisks(const std::string& diskgroup, const std::string& disks, bool firstRun);

private:
    // The in-band restore in place: every database shut down and found stopped, then every diskgroup stopped.
    int prepareInBandRestore();
    // Reads the multi-step flags and the ASM options of the restore-init request.
    void readRestoreInitFlags(bool& endOfMultiRestore);
    // The app-aware mount of one image, and the stores it made in the pending tables, which stay only when the
    // whole step succeeds.
    int mountImage(const OracleRestoreImage& image, const NameValueCollection& provisioning,
                   MountedApplicationMap& mountedApplications,
                   std::vector<std::unique_ptr<PendingEntryGuard>>& stored);
    // The clone's settings and checks: 0, or the code that ends the step (after the clean-up).
    int settleCloneSettings(const OracleRestoreImage& image, const NameValueCollection& provisioning,
                            OracleAppMountImage& settled);
    // The request's options of the image, and where its mount points go in a multi-step mount.
    void readMountOptions(OracleAppMountImage& settled, std::vector<std::unique_ptr<PendingEntryGuard>>& stored);
    void placeMountPoints(OracleAppMountImage& settled, std::vector<std::unique_ptr<PendingEntryGuard>>& stored);
    // At the last step: the database and archive-log mounts paired, and the recovery point.
    void pairWithEarlierStep(OracleAppMountImage& settled);
    // A database step that waits for its logs: a placeholder clone, paired with the source application.
    void registerPlaceholderClone(const OracleAppMountImage& settled, MountedApplicationMap& mountedApplications);
    // A mount without provisioning options only records a log image's mount point for the later step.
    void mountWithoutProvisioning();
    int switchAsmDiskgroupOnMount();
    // The clone's database account from the restore-init request's policy options, when the source has none.
    void credentialsFromPolicyOptions(std::string& user, std::string& password) const;
    // The image's record marked as this job's clone (with the mounted diskgroup under an ASM mount).
    void markImageMounted(const std::string& sourceSid);
    // The clone the script made, entered in `mountedApplications` paired with its source application.
    void registerClone(const OracleAppMountImage& image, const std::string& user, const std::string& password,
                       MountedApplicationMap& mountedApplications);
    // Takes a torn-down clone's diskgroup out of the cluster stack (and drops it unless the job is a remount).
    void removeCloneDiskgroup(const std::string& diskgroup);
    // The unmount's ASM migration: starts the rebalance and watches it until ASM has let go of the image's disks
    // (then the switch lock allows the devices' removal and the rebalance counts as completed). 0 also when the
    // watch ends without that; the rebalance's failure to start, or 5140 when the job is cancelled meanwhile.
    int rebalanceOnUnmount();
    // The clone SID of the image: its SID map entry, else its options' "databasesid".
    std::string cloneSidOf(const OracleRestoreImage& image, const NameValueCollection& provisioning) const;
    // Whether the SID names a database of this host that is not the job's own clone of the image: a registered
    // service, running or not, or a clone another mount recorded.
    bool isTakenByAnother(const OracleRestoreImage& image, const std::string& targetSid) const;
    // Whether the SID names a database of this host at all: a registered service, running or not, or a recorded
    // clone.
    static bool isSidTaken(const std::string& targetSid);
    // cleanupMountedApplications under appMountLock, for the steps that fail before they hold it.
    void cleanupAfterFailedStep();
    // An unmount without provisioning options: 5242 with the reason in the error text when the record names a clone
    // that a mount of the job's image made of one of its databases (or cannot be believed), else 0.
    int refuseRecordedClone();
    // 0 when the image's clone is the one a mount of this image made and recorded; else 5242 with the reason in
    // the error text, before anything runs.
    int checkOwnClone(const OracleRestoreImage& image, const NameValueCollection& provisioning);
    // Runs the teardown script of one image's clone once its settings pass their checks: 0, or the code of the
    // first that fails, before anything runs; 5242 with the script's error text when the script fails.
    int tearDownImage(const OracleRestoreImage& image, const NameValueCollection& provisioning);

    std::vector<std::string> restoredMountPoints_;
    std::map<std::string, std::string> mountPointMap_;
    std::map<std::string, std::vector<std::string>> appMountPoints_;
    bool hasOracleApplications_ = false;
    // The Oracle databases the request names, whether or not an image of each was loaded.
    std::set<std::string> requestedDatabases_;
    std::map<std::string, LogSeqList> logSequences_;
    bool multipleApplications_ = false;
    bool asmMount_ = false;
    bool nasStaging_ = false;
    std::string multiRestoreOpName_;
    bool multiRestore_ = false;
    bool multiRestoreEnd_ = false;
    std::string logConsistencyTime_;
    bool remount_ = false;
    bool asmSwitch_ = false;
    bool asmRebalance_ = false;
    std::shared_ptr<OracleASMSwitchService> switchService_;
    std::shared_ptr<OracleASMRebalanceService> rebalanceService_;
    std::string dbTimeZone_;
    std::vector<OracleRestoreImage> images_;
    std::set<std::string> diskgroups_;
    std::string asmVolumeGroup_; // the restore option "volgroupname": the diskgroup an ASM mount's clone is in
};
