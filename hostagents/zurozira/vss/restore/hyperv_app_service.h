#pragma once
// The application service of Hyper-V virtual machines, under the Hyper-V writer. It refuses an application-
// consistent backup of a machine that cannot give one, lists the machines' files, and for an in-place restore
// lists only their virtual disks, powers the machines off before the copy and, when asked, on after it. The
// machines' definitions are never touched. All machine work goes through HypervManagementService.
#include "hostagents/zurozira/vss/restore/app_service.h"

class HyperVAppService : public AppService {
public:
    using AppService::AppService;

    // Agent error: an application-consistent backup of the machine is not possible.
    static constexpr int kAppConsistencyNotSupported = 5212;
    // The RequestStateChange states asked for around a restore.
    static constexpr uint32_t kStateRunning = 2;
    static constexpr uint32_t kStateOff = 3;

    bool supportsWriter(const std::string& writerName) override;
    // Matched by type, then by path when the item has one, else by name or display name.
    std::shared_ptr<Application> findApplication(ApplicationList applications, const BackupItem& item) override;
    int prepareApplicationsForBackup(const ApplicationList& applications, const std::string& policyOptions,
                                     const std::string& jobName) override;
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications, const std::string& volume,
                                                        bool resolve) override;
    // The virtual-disk file sets on sourceVolume, moved to volumeRoot; every other file set is left out.
    std::vector<std::string> getRestoreFileListForApplications(const ApplicationList& applications,
                                                               const std::string& volumeRoot,
                                                               const std::string& sourceVolume, bool flag) override;
    int prepareApplicationsForRestore(const ApplicationList& applications) override;
    int processApplicationsPostRestore(const ApplicationList& applications, const std::string& powerOnVm,
                                       const std::string& restoreOptions, const OpenFiles& configFiles) override;
};
