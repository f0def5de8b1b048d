#pragma once
// Out-of-band: the platform's provider snapshots the volumes, copy engines copy them onto the staging volumes the
// appliance mapped to the host. Around the VSS steps the handler keeps what such a copy needs: change tracking of
// the applications' files (discarded when the previous backup ran on another node), a host-wide limit on concurrent
// Hyper-V jobs admitted first come first served, the files other processes hold open for writing on the source
// volumes, and the cluster-shared-volume lock. The snapshot set is taken by one job of the agent at a time; a
// clustered virtual machine's shared volumes are locked around it (and the snapshot released under the lock once
// the job lets go of it). The copy runs one copy engine per staging volume, all at once, then copies the auxiliary
// system volumes of the sets the same way. Before the copy, the change bitmaps that other cluster nodes kept of a
// clustered SQL Server instance's or virtual machine's files while it ran there are fetched for the copy engine;
// a node that gives none makes those files copied whole.
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/backup/csv_lock.h"
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Application;
class AuxVolumeDetails;
class AuxVolumeSyncer;
class BackupVolumeSet;
class FileChangeTracker;
class SyncerVolumeMetadataMap;
class VssBackupSmartVolumeSyncer;
namespace platform {
class VssBackupComponents;
}

class VssOOBAppBackupHandler : public VssBackupHandler {
public:
    static constexpr int kJobCancelled = 5140;
    static constexpr int kOpenFilesScanFailed = 5583;
    static constexpr int kJobTerminated = 5017;
    static constexpr int kSnapshotFailed = 5024;
    // VSS_E_WRITERERROR_NONRETRYABLE: the snapshot failed for a writer, which often means a virtual machine whose
    // disk lies in a volume's root folder.
    static constexpr int32_t kWriterErrorNonRetryable = static_cast<int32_t>(0x800423F4u);
    static constexpr std::chrono::seconds kSnapshotQueueTick{5};
    // How often the snapshot release thread looks whether the job has let go of the snapshot.
    static constexpr std::chrono::seconds kReleasePollInterval{5};
    static constexpr std::chrono::milliseconds kCopyPollInterval{1000};
    // How often a waiting Hyper-V job looks for a free slot, and tells the appliance it still waits.
    static constexpr std::chrono::seconds kSlotPollInterval{5};
    static constexpr std::chrono::seconds kQueueTick{15};
    static constexpr std::chrono::seconds kReminderInterval{600};

    // With a change tracker of its own over the activity-monitor service, or the one given.
    VssOOBAppBackupHandler(VssRequestor* requestor, VssBackupService* service);
    VssOOBAppBackupHandler(VssRequestor* requestor, VssBackupService* service,
                           std::unique_ptr<FileChangeTracker> tracker);
    // Gives back a Hyper-V slot the job still holds (a job that failed before backupComplete) and the CSV slot.
    ~VssOOBAppBackupHandler() override;

    Kind kind() const override { return Kind::OutOfBand; }

    // The previous backup's host from the job's catalog; when it was another node (or there is no catalog), the
    // tracking of every application that is not clustered is discarded here. Then the base's identify.
    int identifyBackupTargets(ExecutionResult& result, ConfigFileTable configFiles) override;
    // The base's preparation, the Hyper-V admission, the cluster protocol check, unbounded shadow storage on the
    // source volumes and the scan for files open for writing: the first failure's code (5583 for the scan).
    int prepareApplications(ExecutionResult& result) override;
    // The job's snapshot set, one job of the agent at a time, the cluster-shared volumes of a clustered virtual
    // machine locked around it: 0, 5021, 5022, or 5024 when the snapshot fails.
    int freezeApplications(ExecutionResult& result) override;
    // Copies every staging volume at once, polling the copies each second for the job's progress: 0, the first
    // failure's code, 5140 when cancelled, 5017 when the appliance ended the job. In band (DisableTalVssProv) only
    // the live volumes' sizes are recorded (1 when one cannot be).
    int syncStagingVolumes(ExecutionResult& result) override;
    // Copies every auxiliary system volume of the job's sets at once, polled as the staging volumes are: 0, the
    // first failure's code (also a record of an unknown kind), 5140 when cancelled, 5017 when the job ended.
    int syncAuxVolume(ExecutionResult& result);

    // Fetches, into the job's bitmap folder, the bitmaps other cluster nodes kept of the clustered applications'
    // tracked files; a node that gives none for a file (or whose name cannot name a file) leaves an empty one in
    // its place. False when such a mark could not be left: the copy must then not trust change tracking at all.
    bool fetchRemoteBitmaps();
    // The nodes where the clustered application ran since the previous backup, asked once per job.
    std::set<std::string> getNodesWhereApplicationRan(const std::shared_ptr<Application>& application);
    // Lets the nodes drop their history of where the clustered applications ran before the previous backup.
    void pruneRemoteTracking();
    // Forgets the cluster monitor's failovers of the SQL Server applications; whether the monitor runs.
    bool resetClusterMonitorResources();
    // The folder the bitmaps were fetched into; empty until a node answered.
    const std::wstring& getRemoteBitmapDir() const { return remoteBitmapDir; }

    // Deletes a persistent snapshot set; never fails the job.
    int cleanupPostSnapshot(ExecutionResult& result) override;
    // Gives back the CSV and Hyper-V slots, then tells the writers: 0, or -1 when they could not be told.
    int backupComplete(bool succeeded) override;

    // Waits, in arrival order, until the job may run as one of ConcurrentHyperVJobs Hyper-V jobs: 0 (also when
    // the job has no Hyper-V machine or there is no limit), or 5140 when the job is cancelled meanwhile.
    int acquireHyperVJobSlot();
    int checkClusterProtocols();
    // false when the scan fails and IgnoreOpenFilesFail is not set.
    bool findFilesOpenForWrite();
    // The files open for writing whose paths begin with the volume's name (case ignored), in scan order.
    std::vector<std::string> getFilesOpenForWriteOnVolume(const std::string& volumeName) const;
    void discardChangeTracking(const std::shared_ptr<Application>& application);
    // -1 stops tracking, 0 keeps only the newest bitmap of each tracked file, 1 drops the newest.
    void deleteTrackingBitmaps(int mode);

    // The mount paths of the job's volumes that lie on cluster-shared volumes, sorted, each once.
    std::vector<std::string> getCsvVolumes() const;
    // True unless a staging disk of the job is not "PreFormatted" (a new disk needs a full copy).
    bool isIncrementalBackup() const;
    // The release thread's body: waits until it holds the last reference to the backup-components object, then
    // drops it (and with it the snapshot set) under the exclusive lock of the volumes.
    static void releaseCsvSnapshot(std::shared_ptr<platform::VssBackupComponents> components,
                                   std::vector<std::string> volumes, std::string jobName);
    // Release threads not ended yet.
    static int32_t csvReleaseThreads() { return runningReleaseThreads.load(); }

    bool holdsHyperVJobSlot() const { return holdsHyperVSlot; }
    FileChangeTracker& getChangeTracker() { return *changeTracker; }
    CsvLock& getCsvLock() { return csvLock; }
    // The agent's Hyper-V jobs that hold a slot, and those waiting for one.
    static int32_t hyperVJobsRunning() { return runningHyperVJobs.load(); }
    static int32_t hyperVJobsWaiting() { return waitingHyperVJobs.load(); }

protected:
    // The copy engine task of one staging volume, not started.
    virtual std::unique_ptr<VssBackupSmartVolumeSyncer> makeSyncer(
        const std::shared_ptr<BackupVolumeSet>& volumeSet, const SyncerVolumeMetadataMap& map,
        const std::string& sourceVolume, const std::string& mountPoint, const std::vector<std::string>& options);
    // The copy task of one auxiliary volume record, not started; null for a kind it does not know.
    virtual std::unique_ptr<AuxVolumeSyncer> makeAuxSyncer(const AuxVolumeDetails& record);

private:
    using Syncers = std::vector<std::unique_ptr<VssBackupSmartVolumeSyncer>>;
    // What the poll reads of one running copy: a copy of its result, and what it copies, for the log.
    struct PolledCopy {
        std::function<ExecutionResult()> result;
        std::string what;
    };

    // Starts one syncer per staging volume of the set; 0 or the failure that ends the set-up.
    int startSyncers(const std::shared_ptr<BackupVolumeSet>& volumeSet, bool ignoreCbt, bool disableLowSplash,
                     Syncers& syncers);
    // Polls until every copy ended, one failed, or the job was cancelled or ended; 0 or that code. The step and the
    // service's step name the copy in the log lines.
    int pollCopies(ExecutionResult& result, const std::vector<PolledCopy>& copies, const char* step,
                   const char* serviceStep);
    // A finished copy's figures into the job's statistics: its files' sizes when it copied a list of files.
    void addCopyFigures(int64_t bytes, const std::vector<std::string>& files, int64_t applicationSize,
                        int64_t reservedSize);
    // Leaves the bitmaps one node answered for the group's files (or the empty marks in their place) in the job's
    // bitmap folder; false when a mark could not be left.
    bool storeNodeBitmaps(const std::string& node, int status, const std::vector<std::string>& bitmaps,
                          const std::vector<std::string>& files);
    // The job's bitmap folder below the temporary-data folder, made when missing; false when the job's name cannot
    // name a folder.
    bool ensureRemoteBitmapDir();
    // Waits for every syncer, adds its figures to the job and destroys it.
    void collectSyncers(Syncers& syncers);
    // With the writer's non-retryable failure: the disks of the Hyper-V machines that lie in their volume's root
    // folder, one sentence per machine; empty when none does.
    std::string rootVolumeDiskMessage() const;
    // Logs the text at INFO and, on a thread that serves a session, sends it to the appliance (control type 1).
    void report(const std::string& text);
    // The source volume of each staging volume of every volume set, in walk order.
    std::vector<std::string> sourceVolumeNames() const;

    std::vector<std::string> filesOpenForWrite;
    std::wstring remoteBitmapDir;
    std::map<std::string, std::set<std::string>> resourceNodesCache;
    // By application path, the nodes that did not say whether the application ran on them.
    std::map<std::string, std::set<std::string>> silentNodes;
    // Nodes whose names could not name a bitmap file, by the plain name that stands for each instead.
    std::map<std::string, std::string> substituteNodeNames;
    std::unique_ptr<FileChangeTracker> changeTracker;
    bool holdsHyperVSlot = false;
    CsvLock csvLock;

    static std::atomic<int32_t> runningHyperVJobs;
    static std::atomic<int32_t> runningReleaseThreads;
    static std::atomic<int32_t> waitingHyperVJobs;
};
