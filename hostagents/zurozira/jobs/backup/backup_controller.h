#pragma once
// Runs one backup job on one appliance session. The controller creates a backup service for every connector that
// offers backup and steps through its phases, each as its own event on the session's job reactor:
//
//   1 init super-script, services      5 quiesce and snapshot         9 step after the metadata was sent
//   2 applications into the snapshot   6 post-commit                 10 the job ends with success
//   3 backup targets                   7 "post" super-script, finish  11 cleanup after a failure
//   4 "pre" super-script, staging      8 "final" super-script, metadata and catalog
//
// A failed state moves the job to phase 11 once; the job then ends with the first failure's code. A failed
// super-script ends the job at once. The controller owns its states, its services and the configuration files
// received with the request; it shares the volume sets, the applications and the records of the backup items with
// the services, which fill and read them on their own threads while a state waits for them.
#include "hostagents/zurozira/common/agent_event.h"
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class Application;
class BackupService;
class BackupVolumeSet;
class BaseState;
class CleanupMappedVolumes;
class ConfigFileReceiver;
class DiscoverBackupTargets;
class GatherAppMetadata;
class InitializeServices;
class JobFolder;
class PostCommitMevSnapshot;
class PostSendAppMetadata;
class PreFinishMevBackup;
class PrepareForMevSnapshot;
class QuiesceForMevSnapshot;
class ScriptExecutionResult;
class ServiceProvider;
class XmlCommand;

class BackupController : public BaseAgentController {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseInit = 1;
    static constexpr int kPhaseInitializeServices = 2;
    static constexpr int kPhaseDiscoverTargets = 3;
    static constexpr int kPhasePrepare = 4;
    static constexpr int kPhaseQuiesce = 5;
    static constexpr int kPhasePostCommit = 6;
    static constexpr int kPhasePreFinish = 7;
    static constexpr int kPhaseGatherMetadata = 8;
    static constexpr int kPhasePostSendMetadata = 9;
    static constexpr int kPhaseDone = 10;
    static constexpr int kPhaseCleanup = 11;

    static constexpr int32_t kDataMovementOutOfBand = 1;
    static constexpr int32_t kDataMovementInBand = 2;

    // Application-script personalities.
    static constexpr int kPersonalityInit = 0;
    static constexpr int kPersonalityFreeze = 1;
    static constexpr int kPersonalityThaw = 2;
    static constexpr int kPersonalityFini = 3;
    static constexpr int kPersonalityAbort = 4;

    // A service thread that never comes to run would hold the session thread for ever: phase 1 gives it this long
    // and then fails the job with kErrorServiceNotStarted.
    static constexpr int kServiceStartPollMs = 10;
    static constexpr int kServiceStartLimitMs = 60 * 1000;
    static constexpr int32_t kErrorServiceNotStarted = 5042;
    // At the end every service is asked to stop and given this long to close; one still busy then (its thread in a
    // connector call that does not return) is logged and left alive rather than freed under its thread.
    static constexpr int kServiceClosePollMs = 2000;
    // A service dropped early in the job (it got no application) has run nothing: it closes at once.
    static constexpr int kServiceRemovePollMs = 10;
    static constexpr int kServiceCloseLimitMs = 10 * 60 * 1000;

    using Services = std::vector<std::unique_ptr<BackupService>>;
    using VolumeSets = std::vector<std::shared_ptr<BackupVolumeSet>>;
    using Applications = std::vector<std::shared_ptr<Application>>;
    using BackupItems = std::vector<BackupItem>;
    using SanPorts = std::vector<SanPortDetails>;
    using VirtualDisks = std::vector<LunDescriptor>;

    explicit BackupController(SessionContext& session);
    // Stops and frees the services (see kServiceCloseLimitMs), closes the configuration files, removes the files
    // the job received and its folder in tmpdata (see JobFolder), then frees the states.
    ~BackupController() override;

    // Reads the request (processInput); a failure is logged, sent to the appliance as an "agentError" and
    // returned, and the job does not start. Otherwise the states are made; 0.
    int init(const std::string& request) override;
    // A job with an Oracle application: two backups of one database would end each other's hot-backup mode and
    // RMAN runs, so the second is refused (kErrorSecondOracleBackup, the backup-start failure reply).
    bool refusesSecondJob() const override;
    void refuseAsSecondJob(const std::string& olderJob) override;
    static constexpr int kErrorSecondOracleBackup = 5564;
    // A failure (code not 0) first runs the abort script: the "abort" super-script when the request defined
    // super-scripts (its failure becomes the job's code), else the application script with the personality
    // "abort". Then the job ends.
    void notifyQuit(int code) override;

    // Runs the application script for the personality; 0 when none is configured.
    virtual int runApplicationScript(int timeoutSeconds, int personality, ScriptExecutionResult& result);
    // Runs the super-script of the phase word ("init", "pre", "post", "final", "abort"); 0 when super-scripts
    // are not enabled or the phase has none. A failure is answered to the appliance (sendSuperScriptFailure).
    virtual int executeSuperScript(const std::string& phase);
    // The failed reply of the request that the phase answers; the send's result.
    virtual int sendSuperScriptFailure(int code, const std::string& phase, const std::string& errorText);

    const Services& getServices() const { return services_; }
    ConfigFileTable& getConfigFiles() { return configFiles_; }
    VolumeSets& getVolumeSets() { return volumeSets_; }
    BackupItems& getBackupItems() { return backupItems_; }
    Applications& getApplications() { return applications_; }
    SanPorts& getMevSanPorts() { return mevSanPorts_; }
    SanPorts& getHostSanPorts() { return hostSanPorts_; }
    VirtualDisks& getVirtualDisks() { return virtualDisks_; }
    void addVolumeSet(std::shared_ptr<BackupVolumeSet> volumeSet);

    int32_t getScriptInitTimeout() const { return scriptInitTimeout_; }
    int32_t getScriptFinishTimeout() const { return scriptFinishTimeout_; }
    int32_t getScriptFreezeTimeout() const { return scriptFreezeTimeout_; }
    int32_t getScriptUnfreezeTimeout() const { return scriptUnfreezeTimeout_; }
    void setConsistencyTime(const std::tm& time) { consistencyTime_ = time; }
    std::tm getConsistencyTime() const { return consistencyTime_; }
    void setDataMovementMode(int32_t mode) { dataMovementMode_ = mode; }
    int32_t getDataMovementMode() const { return dataMovementMode_; }
    std::string getJobName() const { return jobName_; }
    bool isMapped() const { return mapped_; }
    bool isNoUnmap() const { return noUnmap_; }
    bool isNoUnmount() const { return noUnmount_; }
    std::string getPolicyOptions() const { return policyOptions_; }
    std::string getBackupType() const { return backupType_; }
    // The value of one key of the policy options; empty when the key is absent.
    std::string getPolicyOption(const std::string& key) const;
    // The value of one key of the last application's options, split at ","; empty when the key is absent.
    std::vector<std::string> getAppOptionList(const std::string& key) const;
    bool isForceOobBackup() const { return forceOobBackup_; }
    bool isReservedFlag() const { return false; }
    bool useGpfs() const { return useGpfs_; }
    bool useLvmCbt() const { return useLvmCbt_; }
    bool forceFullDbDump() const { return forceFullDbDump_; }
    // The job holds an application of a database that only scripts quiesce (SAP HANA, Sybase, DB2, MySQL).
    bool hasScriptedDatabaseApp() const { return hasScriptedDatabaseApp_; }
    bool isSecondReservedFlag() const { return false; }
    bool getFixedFlag() const { return fixedFlag_; }
    bool isLogModelV2() const { return logModelV2_; }
    void setLogModelV2(bool value) { logModelV2_ = value; }
    uint64_t getPrevDbBeginPit() const { return prevDbBeginPit_; }
    uint64_t getPrevDbEndPit() const { return prevDbEndPit_; }
    uint64_t getPrevLogBeginPit() const { return prevLogBeginPit_; }
    uint64_t getPrevLogEndPit() const { return prevLogEndPit_; }
    uint64_t getPrevLogDiskSize() const { return prevLogDiskSize_; }
    uint64_t getPrevLogFreeSpace() const { return prevLogFreeSpace_; }
    bool failLogBackupForUnsupportedDb() const { return failLogBackupForUnsupportedDb_; }
    std::string getSapDbPassword() const { return sapDbPassword_; }
    void setSapDbPassword(const std::string& value) { sapDbPassword_ = value; }
    std::string getJovPassword() const { return jovPassword_; }
    void setJovPassword(const std::string& value) { jovPassword_ = value; }
    // Whether the application script's 'freeze' ran and no 'thaw' after it: a failed job then runs its 'abort'
    // even when super-scripts replace the application script's other personalities, so that the application does
    // not stay frozen.
    void setFrozenByScript(bool value) { frozenByScript_ = value; }
    bool isFrozenByScript() const { return frozenByScript_; }
    // Stops the service at the index, frees it once it has closed (see kServiceCloseLimitMs) and removes it from
    // the job's list.
    void removeService(size_t index);

    // The controller's error (or warning) text followed directly by each service's, in service order.
    std::string getJobErrorMessage() const;
    std::string getJobWarningMessage() const;
    // The events of the controller, then of each service, then the disk manager's of this job; each is handed
    // out once, so a second call gives only what arrived since.
    AgentEventList getJobEvents();

    int phase() const { return phase_; }
    // The phase after the given one; 9, 10 and 11 are followed by 10.
    static int nextPhase(int phase);

    // The configuration-file checksum: the buffer extended by one to four zero bytes to whole 32-bit words, then
    // fletcher32 seeded with 0xFFFFFFFF.
    static uint32_t computeChecksum(const unsigned char* buffer, size_t length);
    // Fletcher's checksum over count 32-bit words read as little-endian 16-bit words.
    static uint32_t fletcher32(size_t count, const unsigned char* data, uint32_t seed);

    // Application-script personalities' words: "init", "freeze", "thaw", "fini", "abort"; null for another number.
    static const char* personalityWord(int personality);

protected:
    // Reads the backup-start request into the controller's fields and the session, claims the job's folder in
    // tmpdata and receives the configuration files the request announces into it; 0 or an agent error code. A
    // request that is refused leaves no received file, and no folder it made, behind.
    virtual int processInput(const std::string& request);
    // The application script's file: empty for no name, else below the scripts folder.
    std::string getAppScriptPath() const;
    // Whether the application script is to be run; code is 0, or 5560, 5561, 5562 for a script that is missing,
    // cannot be looked at or cannot be run (reported only for a mandatory script, or a name that leaves the
    // scripts folder).
    bool checkAppScript(int& code);
    // False when a script user is given and cannot log on.
    bool authenticateScriptUser();
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override;
    void moveToCleanupPhase() override;
    bool cleanupOnFailure() override { return true; }

    // The connectors, in load order.
    virtual std::vector<ServiceProvider*> listProviders();

    void runInitPhase();
    // Phases 2 to 9 and 11: the phase's progress line, its super-script when it has one, then its state.
    void runStatePhase(int phase);

    // The request's fields; the request reader fills them (and tests, through a subclass).
    std::string jobName_;
    std::string backupType_;
    bool mapped_ = false;
    bool noUnmap_ = false;
    bool noUnmount_ = false;
    std::string appScriptName_;
    std::string scriptUser_;
    // The protected form of the request; decrypted where it is used.
    std::string scriptPassword_;
    std::string appUser_;
    std::string appPassword_;
    std::string appOtherCredential_;
    std::string policyOptions_;
    uint32_t vgSnapReserveSpace_ = 20;
    std::string appOptions_;
    int32_t scriptInitTimeout_ = 120;
    int32_t scriptFinishTimeout_ = 60;
    int32_t scriptFreezeTimeout_ = 300;
    int32_t scriptUnfreezeTimeout_ = 300;
    bool appScriptConfigured_ = false;
    std::tm consistencyTime_{};
    int32_t dataMovementMode_ = kDataMovementInBand;
    BackupItems backupItems_;
    VolumeSets volumeSets_;
    ConfigFileTable configFiles_;
    Applications applications_;
    SanPorts mevSanPorts_;
    SanPorts hostSanPorts_;
    bool logModelV2_ = false;
    uint64_t prevDbBeginPit_ = 0;
    uint64_t prevDbEndPit_ = 0;
    uint64_t prevLogBeginPit_ = 0;
    uint64_t prevLogEndPit_ = 0;
    uint64_t prevLogDiskSize_ = 0;
    uint64_t prevLogFreeSpace_ = 0;
    std::string appId_;
    bool failLogBackupForUnsupportedDb_ = false;
    VirtualDisks virtualDisks_;
    std::string sapDbPassword_;
    std::string jovPassword_;
    bool forceOobBackup_ = false;
    bool useGpfs_ = false;
    bool useLvmCbt_ = false;
    bool forceFullDbDump_ = false;
    bool hasScriptedDatabaseApp_ = false;
    bool appScriptMandatory_ = false;
    bool fixedFlag_ = false;

private:
    // processInput's body: the request's steps in order.
    int readRequest(const std::string& request, ConfigFileReceiver& receiver);
    // Removes the files the job received, and its folder when that is a backup job's own.
    void removeJobFiles();
    // One "application" element into a backup item; 0 or an agent error code.
    int readApplication(XmlCommand& element, std::string& applicationNames, bool snapReserveValid);

    // Phase 1's end: every service's thread runs, or the job fails with kErrorServiceNotStarted.
    int waitForServicesRunning();
    void stopServices();
    // The state of a phase; null for phases without one.
    BaseState* stateOf(int phase);

    int phase_ = kPhaseStart;
    bool frozenByScript_ = false;
    std::unique_ptr<ConfigFileReceiver> configFileReceiver_;
    std::unique_ptr<JobFolder> jobFolder_;
    Services services_;
    std::unique_ptr<InitializeServices> initializeServices_;
    std::unique_ptr<DiscoverBackupTargets> discoverBackupTargets_;
    std::unique_ptr<PrepareForMevSnapshot> prepareForMevSnapshot_;
    std::unique_ptr<QuiesceForMevSnapshot> quiesceForMevSnapshot_;
    std::unique_ptr<PostCommitMevSnapshot> postCommitMevSnapshot_;
    std::unique_ptr<PreFinishMevBackup> preFinishMevBackup_;
    std::unique_ptr<GatherAppMetadata> gatherAppMetadata_;
    std::unique_ptr<PostSendAppMetadata> postSendAppMetadata_;
    std::unique_ptr<CleanupMappedVolumes> cleanupMappedVolumes_;
};
