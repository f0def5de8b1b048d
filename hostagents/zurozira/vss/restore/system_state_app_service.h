#pragma once
// The application service of the host's system state. Before a backup it brings a separate system volume online
// and gives it shadow storage, so that the snapshot can hold it; it names the SQL Server user databases' and the
// Exchange databases' files, which the system state's copy of a volume leaves to their own applications; and it
// refuses an in-place restore of the system state.
#include "hostagents/zurozira/vss/restore/app_service.h"

class SystemStateAppService : public AppService {
public:
    using AppService::AppService;
    ~SystemStateAppService() override = default;

    bool supportsWriter(const std::string& writerName) override;
    // With a system-state application in the list (any case), on a host that boots from an MBR disk whose system
    // volume is not the boot volume: the system volume brought online (its code ends the preparation) and made its
    // own shadow storage when it has none (a failure there is only logged). 0 otherwise, touching no volume.
    int prepareApplicationsForBackup(const ApplicationList& applications, const std::string& policyOptions,
                                     const std::string& jobName) override;
    // For each system-state application of the list (any case), when a backup owns this service: the files on the
    // volume of the SQL Server user databases and the Exchange databases that the backup's discovery found, each
    // name resolved on the volume and a folder's trailing "\*" cut. Nothing for another owner or none.
    std::vector<std::string> getExcludeFileList(const ApplicationList& applications,
                                                const std::string& volume) override;
    // The system state is never restored in place: false when the list holds a "SystemState" application.
    bool isRestoreSupported(const ApplicationList& applications) override;

    // Whether the preparation brought the system volume online (it is left so).
    bool getSystemVolumeOnlined() const { return systemVolumeOnlined_; }

private:
    bool systemVolumeOnlined_ = false;
};
