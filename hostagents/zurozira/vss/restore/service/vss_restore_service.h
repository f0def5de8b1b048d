#pragma once
// The VSS connector's restore service: the restore job's steps for applications behind VSS writers. It keeps the
// applications the request names and the job's VSS requestor, and hands every application step to a restore
// handler made for that step alone (getRestoreHandler), which asks the application services. Of its own it reverts
// mapped volumes to a VSS snapshot, renames the SQL Server instance in the scripts' environment, and turns the
// generic volume metadata of a mapped LUN into a volume set's groups (vss_restore_documents.cpp).
//
// Every step runs on the service thread, one at a time; nothing here needs a lock.
#include "hostagents/zurozira/services/restore_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class VssRequestor;
class VssRestoreHandler;

class VssRestoreService : public RestoreService, public AppServiceOwner {
public:
    static constexpr int kLunMetadataFailed = 5061;
    static constexpr int kRevertFailed = 5639;
    // The configuration file that carries the backup components document saved at the backup.
    static constexpr const char* kVssConfigFile = "vss_config_file";

    // Writer names ordered without regard to case.
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using WriterNames = std::set<std::string, NoCaseLess>;

    // The job's requestor over the application model; the cluster object is refreshed for the job.
    VssRestoreService(ServiceProvider* provider, SessionContext* session);
    // The same with the requestor given (owned).
    VssRestoreService(ServiceProvider* provider, SessionContext* session, std::unique_ptr<VssRequestor> requestor);
    ~VssRestoreService() override;

    RestoreLocations ownerRestoreLocations() const override { return getRestoreLocations(); }
    void storeOwnerRestoreLocations(const RestoreLocations& value) override { setRestoreLocations(value); }
    std::string ownerRestoreOptions() const override { return getRestoreOptions(); }
    bool ownerRemount() const override { return getRemount(); }
    std::vector<std::string> ownerTargetFiles() const override { return getTargetFiles(); }
    void storeOwnerTargetFiles(const std::vector<std::string>& files) override { setTargetFiles(files); }
    std::string ownerPolicyOptions() const override { return getPolicyOptions(); }
    SessionContext* ownerSession() const override { return getSession(); }
    void addOwnerCopiedBytes(uint64_t bytes) override { getStatistics()[kStatBytesCopied] += bytes; }

    // Renames "sqlinstance" to the instance's own name (getSQLInstanceName); nothing else changes.
    void setEnv(std::map<std::string, std::string>& env);
    // Whether the request named applications of a writer this connector restores.
    bool hasVssApplications();

    int prepareApplicationsForMount_Impl(ExecutionResult& result, const std::string& applications,
                                         const ObjectMappings& mappings, const OpenFiles& files) override;
    // The applications of the request and its VSS volume sets (appended to getVolumeSets), with the object mappings
    // and the job's open configuration files kept.
    int initializeRestoreTargets_Impl(ExecutionResult& result, const std::string& applications,
                                      const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                      const OpenFiles& files) override;
    // The same with the configuration files given: they replace the service's. Always 0.
    int initializeRestoreTargets(ExecutionResult& result, const std::string& applicationsXml,
                                 const VolumeSetList& volumeSets, const OpenFiles& configFiles);
    int prepareApplicationsForRestore_Impl(ExecutionResult& result) override;
    int processApplicationsPostRestore_Impl(ExecutionResult& result) override;
    int mountLiveVolumes_Impl(ExecutionResult& result) override;
    int syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result) override;
    int mountMappedVolumes_Impl(ExecutionResult& result) override;
    int mountMappedApplications_Impl(ExecutionResult& result, const std::vector<DiskMapDetails>& diskMaps,
                                     MountedApplicationMap& mountedApplications, bool mountReplaceRestore) override;
    int unmountMappedApplications_Impl(ExecutionResult& result) override;
    bool checkMountedApplication() override { return false; }
    int getFsMetadataFromMappedLuns_Impl(ExecutionResult& result, std::map<std::string, bool>& bootDisks,
                                         ObjectMappings& lunMappings, std::vector<std::string>& records,
                                         OpenFiles& openFiles, const std::vector<SanPortDetails>& applianceSanPorts,
                                         const std::vector<SanPortDetails>& hostSanPorts,
                                         const std::string& operationName) override;
    // The live group of the logical volumes and the staging group of one VSS volume "generic_volume_<index>".
    int convertGenericVolumeMetadata(int index, const std::string& metadata, std::string& liveGroup,
                                     std::string& stagingGroup) override;
    // The writers this connector restores by name, or that the host's requestor has applications of. The handlers
    // mount and unmount VSS applications: the base's per-entity road makes no application for them.
    std::shared_ptr<Application> getMountedAppInstance(const std::map<std::string, std::string>& mappings,
                                                       const ManagedEntity& entity,
                                                       const NameValueCollection& provisioningOptions,
                                                       bool mountReplaceRestore) override;
    std::shared_ptr<Application> createSourceApplication(const ManagedEntity& entity) override;
    bool supportsApplicationType(const ManagedEntity& entity) override;
    bool tracksLogReplay() override { return true; }

    // A new handler for the step: by restore type, data-path mode and whether the job is a log restore.
    std::shared_ptr<VssRestoreHandler> getRestoreHandler();
    // A copy of the list, sharing the applications themselves.
    ApplicationList getApplications() const { return applications_; }
    // Reverts the live volumes to the snapshot set; 0 or kRevertFailed.
    int revertMappedVolumes();

    bool getUseVssRestore() const { return useVssRestore_; }
    const WriterNames& getWriterNames() const { return writerNames_; }
    VssRequestor* getRequestor() const { return requestor_.get(); }

protected:
    // The requestor a revert works with, its own for each revert.
    virtual std::unique_ptr<VssRequestor> createRevertRequestor();

private:
    // The applications of the document's "application" elements, each loaded from its element and kept once.
    // For the restore targets an in-place restore skips SQL Server's master database and each application is
    // made with the element's five attributes before it loads; for a mount it is made empty.
    ApplicationList readApplications(const std::string& applicationsXml, bool forRestoreTargets);

    std::unique_ptr<VssRequestor> requestor_;
    ApplicationList applications_;
    WriterNames writerNames_;
    bool useVssRestore_ = true;
};
