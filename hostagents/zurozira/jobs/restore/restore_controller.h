#pragma once
// Runs one restore job on one appliance session: a mount, an unmount, an in-place restore, a file restore or a
// recover-files job on an image that the appliance presents to the host. The controller reads the restore-init
// request, makes one restore service per connector that offers restore, and steps through fourteen phases, each
// as its own event on the session's job reactor:
//
//    1 the services                 6 file-level restore (before 5)   11 unmount of the mapped volumes
//    2 clean-up before the restore  7 mount of the mapped volumes     12 clean-up after the restore
//    3 volume sets ("init" script)  8 unmount of the live volumes     13 final reply ("final" script)
//    4 preparation of the sets      9 restore of the live volumes     14 the job ends with success
//    5 applications ("pre" script) 10 remount of the live volumes
//
// Every phase but 1 and 14 asks its state whether it applies (a state that does not passes the phase) and then
// runs it. A recover-files job goes from phase 6 to 14. The super-scripts run around some phases as the
// operation and the data movement mode say; one that fails stands for the state's result. A failure ends the job,
// except in an in-place restore of an out-of-band backup, or with failOnMountError: then phase 11 runs once to
// undo what was mounted and the job ends with the first failure's code.
//
// The states read the job through the accessors and keep their results in the controller's containers; the
// controller owns the states, the services and the open configuration files.
#include "hostagents/zurozira/common/agent_event.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/records/restore_locations.h"
#include "hostagents/zurozira/services/restore_service.h"
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CleanupPostRestore;
class FileLevelRestore;
class InitVolumeSets;
class JobFolder;
class MountMappedVolumes;
class PrepareAppsForRestore;
class PrepareVolumeSets;
class ProcessRestoreStatus;
class RemountLiveVolumes;
class RestoreLiveVolumes;
class RestorePreCleanup;
class RestoreState;
class ServiceProvider;
class UnmountLiveVolumes;
class UnmountMappedVolumes;
class XmlCommand;

class RestoreController : public BaseAgentController {
public:
    enum RestoreOperation : int32_t {
        None = 0,
        Mount = 1,
        Unmount = 2,
        Restore = 3,
        RestoreFile = 4,
        RecoverFiles = 5,
    };
    // Until the volume-set initialisation has read the backup's metadata the mode has no value: the job is then
    // neither OutOfBand nor InBand.
    enum DataMovementMode : int32_t {
        NoMode = 0,
        OutOfBand = 1,
        InBand = 2,
    };

    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseStartServices = 1;
    static constexpr int kPhaseRestorePreCleanup = 2;
    static constexpr int kPhaseInitVolumeSets = 3;
    static constexpr int kPhasePrepareVolumeSets = 4;
    static constexpr int kPhasePrepareForRestore = 5;
    static constexpr int kPhaseFileLevelRestore = 6;
    static constexpr int kPhaseMountMappedVolumes = 7;
    static constexpr int kPhaseUnmountLiveVolumes = 8;
    static constexpr int kPhaseRestoreLiveVolumes = 9;
    static constexpr int kPhaseRemountLiveVolumes = 10;
    static constexpr int kPhaseUnmountMappedVolumes = 11;
    static constexpr int kPhaseCleanupPostRestore = 12;
    static constexpr int kPhaseProcessRestoreStatus = 13;
    static constexpr int kPhaseEndJob = 14;

    // Codes of init.
    static constexpr int32_t kErrorInvalidXml = 5001;
    static constexpr int32_t kErrorMissingJobName = 5032;

    // A service thread that never comes to run would hold the session thread for ever: phase 1 gives it this long,
    // then answers restore-init "failed" and ends the job with kErrorServiceNotStarted.
    static constexpr int kServiceStartPollMs = 10;
    static constexpr int kServiceStartLimitMs = 60 * 1000;
    static constexpr int32_t kErrorServiceNotStarted = 5042;
    // At the end every service is asked to stop and given this long to close; one still busy then (its thread in a
    // connector call that does not return) is logged and left alive rather than freed under its thread.
    static constexpr int kServiceClosePollMs = 2000;
    // A service dropped early in the job (it chose no volume set) has nothing left to run: it closes at once.
    static constexpr int kServiceRemovePollMs = 10;
    static constexpr int kServiceCloseLimitMs = 10 * 60 * 1000;

    // The script time-out of the custom-application scripts when the policy options name none.
    static constexpr const char* kDefaultScriptTimeout = "172800";

    using Services = std::vector<std::unique_ptr<RestoreService>>;
    using VolumeSets = RestoreService::VolumeSetList;
    using OpenFiles = RestoreService::OpenFiles;
    using SanPorts = std::vector<SanPortDetails>;

    explicit RestoreController(SessionContext& session);
    // Stops the services and frees them once closed (see kServiceCloseLimitMs), closes the open configuration
    // files, ends the claim of the job's folder in tmpdata (see JobFolder), then frees the states.
    ~RestoreController() override;

    // Reads the request (processInput) and makes the states; 0. A request that is refused makes no state, is
    // answered with an "agentError" (5001 "Invalid XML syntax", 5032 "Missing jobname") and its code returned.
    int init(const std::string& request) override;
    // A failure (code not 0) runs the "abort" super-script when super-scripts are enabled, and then disables
    // them, so that a second failure runs none. A mount that failed removes the requests it saved, and one that ends
    // with the restore-init it saved as the image's only saved file (cut off before restore-prepare) removes it: no
    // remount can come of them; so does a mount whose reply was lost, with every other saved request of the image.
    // The job's claim of its image goes (what it mounted stays the image's). Then the job and its session end.
    void notifyQuit(int code) override;

    // Runs the super-script of the phase word ("init", "pre", "post", "final", "abort"). Status -1 when there was
    // nothing to report (super-scripts disabled, no script for the phase, a good run), else the failure.
    virtual ExecutionResult executeSuperScript(const std::string& phase);
    // The job's failure for a super-script that failed with the code.
    virtual ExecutionResult superScriptFailure(int code, const std::string& phase, const std::string& output);
    // Adds TAL_MOUNT_POINTS, each point followed by ";", for the phases that have mount points: a mount's "post"
    // and "final", an unmount's others (the points as the request's "vol"s translate them).
    void addMountPointsEnv(std::map<std::string, std::string>& variables, const std::string& phase);
    // TAL_JOBTYPE: the scripts' opname ("clone" for a promote or a clone restore), else getJobTypeName.
    std::string superScriptJobType();

    // What the states fill and read.
    Services& getProviderServices() { return providerServices_; }
    // Stops the service at the index, frees it once it has closed (see kServiceCloseLimitMs) and removes it from
    // the job's list.
    void removeService(size_t index);
    VolumeSets& getVolumeSets() { return volumeSets_; }
    OpenFiles& getOpenFiles() { return openFiles_; }
    // The claim of the job's folder in tmpdata, made once the job receives files into it.
    std::unique_ptr<JobFolder>& getJobFolder() { return jobFolder_; }
    std::vector<DiskMapDetails>& getDiskMaps() { return diskMaps_; }
    ObjectMappings& getObjectMappings() { return objectMappings_; }
    SanPorts& getApplianceSanPorts() { return applianceSanPorts_; }
    SanPorts& getHostSanPorts() { return hostSanPorts_; }

    void setOperationType(int32_t type) { operationType_ = type; }
    int32_t getOperationType() const { return operationType_; }
    void setDataMovementMode(int32_t mode) { dataMovementMode_ = mode; }
    int32_t getDataMovementMode() const { return dataMovementMode_; }
    const NameValueCollection& getProvisioningOptions() const { return provisioningOptions_; }
    const RestoreLocations& getRestoreLocations() const { return restoreLocations_; }
    void setApplicationsMetadata(const std::string& text) { applicationsMetadata_ = text; }
    std::string getApplicationsMetadata() const { return applicationsMetadata_; }
    std::string getRequestText() const { return requestText_; }
    std::string getRestoreOptions() const { return restoreOptions_; }
    void setRestoreOptions(const std::string& text) { restoreOptions_ = text; }
    const std::vector<std::string>& getAppVolumes() const { return appVolumes_; }
    const std::vector<std::string>& getLogMountVolumes() const { return logMountVolumes_; }
    const std::vector<std::string>& getDiscoveredApplications() const { return discoveredApplications_; }
    std::string getJobName() const { return jobName_; }
    void setCurrentRequestName(const std::string& name) { currentRequestName_ = name; }
    std::string getCurrentRequestName() const { return currentRequestName_; }
    void setOpName(const std::string& name) { opName_ = name; }
    std::string getOpName() const { return opName_; }
    std::string getMultiRestoreOpName() const { return multiRestoreOpName_; }
    void setMultiRestore(bool value) { multiRestore_ = value; }
    bool getMultiRestore() const { return multiRestore_; }
    void setMultiRestoreEnd(bool value) { multiRestoreEnd_ = value; }
    bool getMultiRestoreEnd() const { return multiRestoreEnd_; }
    void setLogModelV2(bool value) { logModelV2_ = value; }
    bool getLogModelV2() const { return logModelV2_; }
    void setAvoidRescan(bool value) { avoidRescan_ = value; }
    bool getAvoidRescan() const { return avoidRescan_; }
    void setNasStaging(bool value) { nasStaging_ = value; }
    bool getNasStaging() const { return nasStaging_; }
    void setMountReplaceRestore(bool value) { mountReplaceRestore_ = value; }
    bool getMountReplaceRestore() const { return mountReplaceRestore_; }
    void setReprovision(bool value) { reprovision_ = value; }
    bool getReprovision() const { return reprovision_; }
    void setAppAware(bool value) { appAware_ = value; }
    bool getAppAware() const { return appAware_; }
    void setRebootRemount(bool value) { rebootRemount_ = value; }
    bool getRebootRemount() const { return rebootRemount_; }
    void setRemount(bool value) { remount_ = value; }
    bool getRemount() const { return remount_; }
    void setSaveRequests(bool value) { saveRequests_ = value; }
    bool getSaveRequests() const { return saveRequests_; }
    // The mount's reply is saved for a remount after a reboot, which reads the files the job received again: the
    // job's folder outlives the job.
    void keepJobFolder();
    // An unmount's image is unmounted: its saved requests (and the mount's folder) go, no remount replays it any
    // more. Before that they stay, whatever the unmount did: a record is dropped only once what it records is undone.
    void imageUnmounted();
    // The appliance has had the job's final reply: a failure after it ends the job without a clean-up.
    void setFinalReplySent() { finalReplySent_ = true; }
    // A mount's reply that says "OK" did not go out: the appliance, never told of the mount, would never unmount
    // it. The job's failure then runs the clean-up phase, which unmounts what the mount mounted, and its end
    // removes the image's saved requests.
    void setMountReplyLost() { mountReplyLost_ = true; }
    // The appliance has had a failure reply: the job answers its failure once (sendRestoreElement).
    void setFailureAnswered() { failureAnswered_ = true; }
    bool getFailureAnswered() const { return failureAnswered_; }
    std::string getBackupName() const { return backupName_; }
    void setBackupName(const std::string& name) { backupName_ = name; }
    bool getFailOnMountError() const { return failOnMountError_; }
    // 0, or why the job may not touch its image (another job mounts it): the restore-init reply's code.
    int getImageRefusal() const { return imageRefusal_; }
    std::string getRecoverFilesRequest() const { return recoverFilesRequest_; }
    void setRecoverFilesRequest(const std::string& text) { recoverFilesRequest_ = text; }
    std::string getAuthUser() const { return authUser_; }
    std::string getPolicyOptions() const { return policyOptions_; }
    std::string getQuorlinType() const { return quorlinType_; }
    std::string getScriptTimeout() const { return scriptTimeout_; }
    std::string getPowerOnVm() const { return powerOnVm_; }
    std::string getRestoreType() const { return restoreType_; }

    // Conditions the phases and the states' checks share.
    bool isOutOfBandRestore() const { return operationType_ == Restore && dataMovementMode_ == OutOfBand; }
    bool isInBandRestore() const { return operationType_ == Restore && dataMovementMode_ == InBand; }
    // A file restore or a recover-files job.
    bool isFileJob() const { return operationType_ == RestoreFile || operationType_ == RecoverFiles; }
    // The backup is a log backup (policy option quorlintype "log").
    bool isLogBackup() const;

    // After a mount, where each volume of the backup ended up on the host: the "applications" document with one
    // "vol" per distinct pair of backed-up and mounted volume ids, the pair gathered last first. The count is that
    // of the pairs gathered, repeats included. 0, or the code of the first volume set whose maps cannot be read;
    // neither output is then touched.
    virtual int getMountedMap(std::string& text, int& count);
    // The applications the services mounted, as discovery sees them: the "discover" reply of the host, this
    // agent and each mounted application with the application it was mounted from (the text is left as given
    // when there is none or discovery did not finish), their number, and whether an application-aware service
    // that restored applications replayed their logs. Always 0.
    virtual int discoverMountedApplications(std::string& text, int& count, bool& logReplayed);

    // "mount", "unmount" or "restore" for those operations, "restore_job" for any other.
    std::string getJobTypeName() const;
    // The job's error (or warning) text followed directly by each service's, in service order.
    std::string collectErrorMessages() const;
    std::string collectWarningMessages() const;
    // The events of the job, then of each service, then the disk manager's of this job; each is handed out once,
    // so a later call gives only what arrived since.
    AgentEventList collectEvents();

    int phase() const { return phase_; }
    // The phase after the current one (a recover-files job goes from 6 to 14; 14 stays 14).
    int nextPhase() const;

protected:
    // Reads the restore-init request into the job's parameters, holds the image, saves a mount's request for a
    // remount after a reboot and removes an unmounted image's saved files; 0, kErrorInvalidXml or
    // kErrorMissingJobName.
    virtual int processInput(const std::string& request);
    // Logs and makes the twelve states in their order.
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override;
    void moveToCleanupPhase() override;
    // True for an in-place restore of an out-of-band backup, with failOnMountError, and for a mount whose reply
    // was lost, until the final reply went out.
    bool cleanupOnFailure() override;

    // The connectors, in load order.
    virtual std::vector<ServiceProvider*> listProviders();

    // The phases.
    void startServices();
    void restorePreCleanup();
    void initVolumeSets();
    void prepareVolumeSets();
    void fileLevelRestore();
    void prepareForRestore();
    void mountMappedVolumes();
    void unmountLiveVolumes();
    void restoreLiveVolumes();
    void remountLiveVolumes();
    void unmountMappedVolumes();
    void cleanupPostRestore();
    void processRestoreStatus();
    void endJob();

    // The states, made by initStates; a test puts its own in their place.
    std::unique_ptr<RestorePreCleanup> restorePreCleanup_;
    std::unique_ptr<InitVolumeSets> initVolumeSets_;
    std::unique_ptr<PrepareVolumeSets> prepareVolumeSets_;
    std::unique_ptr<FileLevelRestore> fileLevelRestore_;
    std::unique_ptr<PrepareAppsForRestore> prepareAppsForRestore_;
    std::unique_ptr<MountMappedVolumes> mountMappedVolumes_;
    std::unique_ptr<UnmountLiveVolumes> unmountLiveVolumes_;
    std::unique_ptr<RestoreLiveVolumes> restoreLiveVolumes_;
    std::unique_ptr<RemountLiveVolumes> remountLiveVolumes_;
    std::unique_ptr<UnmountMappedVolumes> unmountMappedVolumes_;
    std::unique_ptr<CleanupPostRestore> cleanupPostRestore_;
    std::unique_ptr<ProcessRestoreStatus> processRestoreStatus_;

private:
    // processInput's steps after the job name was accepted.
    void readParameters(XmlCommand& request);
    void readApplicationLists(XmlCommand& request);
    // The image as the disk manager holds it: a mount or a restore claims it, so that no other job mounts it
    // meanwhile; an unmount (and a reboot's remount) takes over the mount an earlier job made of it. A refusal
    // leaves imageRefusal_ set.
    void holdImage();
    // The saved requests of the image: a mount's is kept (an unmount's go once its image is unmounted).
    void keepOrRemoveSavedRequests(const XmlCommand& request, const std::string& text);
    // What notifyQuit removes of a mount's saved requests: all of them, with the job's folder, when the mount
    // failed (no remount can come of them), else the restore-init when it is the only one.
    void removeUnusableSavedRequests(int code);

    // The state's check, then (when it runs) the phase's "Entering" line and its execute; the result to hand on.
    ExecutionResult checkAndExecute(RestoreState& state, const char* enteringLine);
    // Runs the phase's super-script; true when it failed (its result has then gone to processStateResult).
    bool superScriptFailed(const char* phase);
    // Phase 1's end: every service's thread runs, or the job fails with kErrorServiceNotStarted.
    int waitForServicesRunning();
    void stopServices();

    // The request's parameters.
    std::string requestText_;
    std::string jobName_;
    std::string currentRequestName_ = "restore-init";
    std::string authUser_;
    // The protected form of the request; decrypted where it is handed on.
    std::string authPassword_;
    std::string policyOptions_;
    std::string quorlinType_;
    std::string scriptTimeout_ = kDefaultScriptTimeout;
    std::string restoreOptions_;
    std::string opName_;
    std::string multiRestoreOpName_;
    bool multiRestore_ = false;
    bool multiRestoreEnd_ = false;
    std::string powerOnVm_;
    bool appAware_ = false;
    bool rebootRemount_ = false;
    bool remount_ = false;
    std::string backupName_;
    std::string restoreType_;
    bool logModelV2_ = false;
    bool avoidRescan_ = false;
    bool nasStaging_ = false;
    bool failOnMountError_ = false;
    bool mountReplaceRestore_ = false;
    bool reprovision_ = false;
    std::string appUser_;
    std::string appPassword_;
    std::string appOtherCredential_;
    NameValueCollection provisioningOptions_;
    bool hasProvisioningOptions_ = false;
    RestoreLocations restoreLocations_;
    bool hasRestoreLocations_ = false;
    std::vector<std::string> discoveredApplications_;
    std::vector<std::string> appVolumes_;
    std::vector<std::string> logMountVolumes_;
    bool saveRequests_ = false;
    bool savedRestoreInit_ = false;
    int imageRefusal_ = 0;
    bool finalReplySent_ = false;
    bool failureAnswered_ = false;
    bool mountReplyLost_ = false;

    // Set by the states.
    std::string recoverFilesRequest_;
    std::string applicationsMetadata_;
    int32_t operationType_ = None;
    int32_t dataMovementMode_ = NoMode;

    int phase_ = kPhaseStart;
    Services providerServices_;
    VolumeSets volumeSets_;
    OpenFiles openFiles_;
    std::unique_ptr<JobFolder> jobFolder_;
    std::vector<DiskMapDetails> diskMaps_;
    ObjectMappings objectMappings_;
    SanPorts applianceSanPorts_;
    SanPorts hostSanPorts_;
};
