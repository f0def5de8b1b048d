#pragma once
// The backup of CIFS shares: each item of type "CIFS" is a share, named by its UNC path, connected with the
// item's account (else the job's host account), described as an application with one physical component (the
// whole share as one mount point) and given one staging volume set of its own, named by the share.
#include "hostagents/zurozira/das/das_backup_service.h"

#include <string>

class WinCifsBackupService : public DasBackupService {
public:
    WinCifsBackupService(ServiceProvider* provider, SessionContext* session);
    ~WinCifsBackupService() override;

    // isProtectableApp of the item's name and type.
    int checkApplication(BackupItem& item) override;
    // 0; 22 for another type; -1 for a name that is no share path, an account without a password or a share that
    // cannot be connected (the error message says why); the component's code when the share cannot be measured.
    int addAppForSnapshot_Impl(BackupItem& item, VirtualDisks& virtualDisks) override;
    // One volume set per share, in order; -1 when a share cannot be connected, or the staging volume's or the
    // set's code (the sets made before stay).
    int identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets) override;
    int preFreezeApplications_Impl(ExecutionResult& result) override;
    // The staging file systems are not frozen.
    int freezeFilesystems_Impl(ExecutionResult& result) override;
    int doSnapshot_Impl(ExecutionResult& result) override;
    int unfreezeFilesystems_Impl(ExecutionResult& result) override;

    // 1 for the type "CIFS" (exactly), else 0.
    virtual int isProtectableApp(const std::string& name, const std::string& type);
    // The full path of the share's file set: the share itself.
    virtual std::string getFilesetPath(const std::string& share);

private:
    // The item's options: staging size in bytes (out), overhead and mount point (stored in the service).
    void readStagingOptions(const std::string& options, uint64_t& stagingBytes);
};
