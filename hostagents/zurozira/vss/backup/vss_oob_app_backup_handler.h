#pragma once
// Out-of-band: the platform's provider snapshots the volumes, copy engines copy them onto the staging volumes the
// appliance mapped to the host. Around the VSS steps the handler keeps what such a copy needs: change tracking of
// the applications' files (discarded when the previous backup ran on another node), a host-wide limit on concurrent
// Hyper-V jobs admitted first come first served, the files other processes hold open for writing on the source
// volumes, and the cluster-shared-volume lock. The snapshot and copy steps come with their road; until then they
// are the base's.
#include "hostagents/zurozira/vss/backup/csv_lock.h"
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class FileChangeTracker;

class VssOOBAppBackupHandler : public VssBackupHandler {
public:
    static constexpr int kJobCancelled = 5140;
    static constexpr int kOpenFilesScanFailed = 5583;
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

    bool holdsHyperVJobSlot() const { return holdsHyperVSlot; }
    FileChangeTracker& getChangeTracker() { return *changeTracker; }
    CsvLock& getCsvLock() { return csvLock; }
    // The agent's Hyper-V jobs that hold a slot, and those waiting for one.
    static int32_t hyperVJobsRunning() { return runningHyperVJobs.load(); }
    static int32_t hyperVJobsWaiting() { return waitingHyperVJobs.load(); }

private:
    // Logs the text at INFO and, on a thread that serves a session, sends it to the appliance (control type 1).
    void report(const std::string& text);
    // The source volume of each staging volume of every volume set, in walk order.
    std::vector<std::string> sourceVolumeNames() const;

    std::vector<std::string> filesOpenForWrite;
    std::wstring remoteBitmapDir;
    std::map<std::string, std::set<std::string>> resourceNodesCache;
    std::unique_ptr<FileChangeTracker> changeTracker;
    bool holdsHyperVSlot = false;
    CsvLock csvLock;

    static std::atomic<int32_t> runningHyperVJobs;
    static std::atomic<int32_t> waitingHyperVJobs;
};
