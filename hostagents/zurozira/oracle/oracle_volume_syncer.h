#pragma once
// The base of the Oracle staging syncers: no copy engine runs; the database writes the copies itself, driven
// through RMAN, into the mounted staging folder or a staging ASM diskgroup. The base holds what both syncers share:
// the job's RMAN lock file, the reading of RMAN output and job status, and the rotation of the RMAN log.
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class RMANProxy;

class OracleVolumeSyncer : public VolumeSyncer {
public:
    // `unused` is taken for the callers' sake and ignored.
    OracleVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& stagingEntry,
                       const std::string& optionsText, std::shared_ptr<OracleInstance> instance,
                       std::shared_ptr<RmanBackupOptions> rmanOptions,
                       std::shared_ptr<OracleBackupMetadata> backupMetadata, SessionContext* session,
                       const std::string& unused, const std::string& stagingMountPoint);

    // With an ASM destination the data goes into a diskgroup: nothing is mounted and both answer 0.
    int32_t mountStagingVolume() override;
    int32_t unmountStagingVolume() override;
    int32_t prepare() override { return 0; }
    int32_t finish() override { return 0; }

    // Marks the job's staging sync: the file is made (removed) when it can be; both always answer false. Names
    // that are not plain names make no path, and nothing is made or removed. The lock is noted in the database's
    // job record before it is made (not made when it cannot be) and taken out once it is gone.
    virtual bool createRmanLock(const std::string& application, const std::string& job);
    virtual bool removeRmanLock(const std::string& application, const std::string& job);
    // The lock's file removed, and nothing else: true when none is left.
    static bool deleteRmanLock(const std::string& application, const std::string& job);
    // Reads the current log sequences (on a standby: what it has received) into the metadata's entries and sets
    // their points in time from the log backup window; the processor must be set. Throws when the clock's time has
    // no UTC form.
    virtual void updateLogSequence(RMANProxy& proxy);
    // Every entry's end point becomes `endPit`.
    virtual void updatePIT(uint64_t endPit);
    virtual void setQuorlinProcessor(std::shared_ptr<OracleQuorlinProcessor> processor)
    {
        quorlinProcessor_ = std::move(processor);
    }
    virtual std::shared_ptr<OracleQuorlinProcessor> getQuorlinProcessor() const { return quorlinProcessor_; }
    virtual std::shared_ptr<OracleBackupMetadata> getBackupMetadata() const { return backupMetadata_; }
    virtual void setSyncStartTime(uint64_t seconds) { syncStartTime_ = seconds; }
    using VolumeSyncer::getStagingMountPoint;
    // True when the last RMAN job failed; `message` then names the step. A status that cannot be read is no
    // failure (the message says so); warnings fail only when RMAN's output holds critical errors.
    virtual bool checkRmanJobStatus(RMANProxy& proxy, const std::string& step, std::string& message);
    // <install>\touch\<application>\<job>_rman.lock, both folders made; empty (WARN) when either name is not a
    // plain name.
    virtual std::string getRmanLockPath(const std::string& application, const std::string& job);
    static std::string rmanLockPath(const std::string& application, const std::string& job);
    // True when one of the ";"-separated codes occurs in the output (WARN with the output).
    virtual bool checkResultForError(const std::string& codes, const std::string& output);
    // Once the file is a regular file of at least maxBytes: path.<i> moves to path.<i+1> for i from count-1 down
    // to 1, then the file to path.1; so at most count generations stay, ".1" the newest.
    virtual void rotateLog(const std::string& path, uint32_t count, uint64_t maxBytes);
    // Seconds since 1970 UTC of the platform clock's time; throws std::runtime_error when it has no UTC form or
    // lies before 1970 (it would wrap around as an unsigned count).
    virtual uint64_t currentUtcSeconds();
    virtual uint64_t getSyncStartTime() const { return syncStartTime_; }
    virtual void setArchiveLogFolder(const std::string& folder) { archiveLogFolder_ = folder; }
    virtual std::string getArchiveLogFolder() const { return archiveLogFolder_; }
    // True when the connector.conf key OracleArchivelogCheck is off, else when every log sequence's first and last
    // sequence are both in backup pieces whose handle begins with the archive-log folder.
    virtual bool checkArchivelogBackup(RMANProxy& proxy);
    // updateLogSequence for a caller outside the task (the manager's in-band unfreeze, on the service thread): 0, or
    // 5000 with an ERROR line when it threw, so that the step fails and the agent goes on.
    int32_t updateLogSequenceGuarded(RMANProxy& proxy);
    // The lock of the manager whose syncers share this one's instance, RMAN options and backup metadata (a lock of
    // its own until given one); held while any of them is written.
    void setSharedLock(std::shared_ptr<std::mutex> lock) { sharedLock_ = std::move(lock); }
    std::unique_lock<std::mutex> lockShared() { return std::unique_lock<std::mutex>(*sharedLock_); }
    // The shared writes of both syncers, each under the shared lock: the metadata's archive completion time (ms),
    // the instance's copy of the metadata's log sequences, and the RMAN tag when it has none yet.
    void setArchiveCompletionTime(uint64_t milliseconds);
    void shareLogSequences();
    void setRmanTagIfUnset(const std::string& tag);

protected:
    // updateLogSequence after its query: `queried` false (or an empty output) touches only a thread "0" entry.
    void applyLogSequences(bool queried, const std::string& output);
    // updateLogSequence's points in time, from the options, the processor's previous points and the clock.
    void updateLogWindow();

    std::shared_ptr<OracleInstance> instance_;
    std::shared_ptr<RmanBackupOptions> rmanOptions_;
    std::shared_ptr<OracleBackupMetadata> backupMetadata_;

private:
    std::shared_ptr<OracleQuorlinProcessor> quorlinProcessor_;
    uint64_t syncStartTime_ = 0;
    std::string archiveLogFolder_;
    std::shared_ptr<std::mutex> sharedLock_ = std::make_shared<std::mutex>();
};
