#pragma once
// The file-system connector's backup steps that do not depend on the kind of share. Nothing is quiesced and no
// snapshot is taken: out of band, the copy step runs one copy-engine syncer per staging volume of every volume set
// at once and reports their averaged progress; in band (any mode but 1) the appliance copies, and the copy step
// only records the staging space.
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/services/backup_service.h"

#include <memory>
#include <string>
#include <vector>

class FileSystem;
class SmartVolumeSyncer;

class DasBackupService : public BackupService {
public:
    static constexpr int32_t kModeOutOfBand = 1;

    DasBackupService(ServiceProvider* provider, SessionContext* session);
    ~DasBackupService() override;

    int prepareApplications_Impl(ExecutionResult& result) override;
    int freezeApplications_Impl(ExecutionResult& result) override;
    // 0, or the first failure: no password for the policy user (-1), a syncer that cannot start or fails, or a
    // cancel (5140). Every syncer started is stopped on a failure and waited for, and its figures and events are
    // collected whatever the outcome.
    int syncStagingVolumes_Impl(ExecutionResult& result) override;
    // Out of band the staging volumes of each set in order, stopping at the first failure.
    int exportStagingVolumes_Impl(ExecutionResult& result) override;
    int unfreezeApplications_Impl(ExecutionResult& result) override;
    int getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files) override;

protected:
    // The syncer of one staging volume, not started; tests give their own.
    virtual std::unique_ptr<SmartVolumeSyncer> makeSyncer(const std::shared_ptr<BackupVolumeSet>& volumeSet,
                                                          const SyncerVolumeMetadataMap& metadata,
                                                          const std::string& user, const std::string& password,
                                                          const std::string& mountPoint,
                                                          const std::vector<std::string>& applicationOptions);

private:
    using Syncers = std::vector<std::unique_ptr<SmartVolumeSyncer>>;

    // The account for the copy of a share: the policy options' user and password when the policy names a user,
    // else the account the share was added with, else the host's. False, with its ERROR line, for a user without
    // a password.
    bool syncCredentials(const FileSystem* share, std::string& user, std::string& password);
    // Creates and starts the syncers of one set; 0 or the failure.
    int startSyncers(const std::shared_ptr<BackupVolumeSet>& volumeSet, Syncers& syncers);
    // The applications that the metadata's entities name, in the entities' order.
    std::vector<std::shared_ptr<Application>> applicationsOf(const SyncerVolumeMetadataMap& metadata);
    // Polls once a second, starting with the code so far, until none runs, one fails or the job is cancelled (a
    // code that is not 0 allows one pass only); the code at the end.
    int waitForSyncers(ExecutionResult& result, Syncers& syncers, int code);
    void collectSyncers(int code, Syncers& syncers);
};
