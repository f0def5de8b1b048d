#pragma once
// A restore service for tests of the default steps and of the restore job: its application steps store what a
// derived service would (the volume sets and object mappings of initializeRestoreTargets) and build applications
// for the entities of one type. Every step it runs is recorded with the code it answered; a test may set the code
// a step answers, which for a step the base carries replaces the base's body.
#include "hostagents/zurozira/model/testing/call_log.h"
#include "hostagents/zurozira/services/restore_service.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace services_testing {

class TestRestoreService : public RestoreService {
public:
    // A step's name and the code it answered.
    using Step = std::pair<std::string, int>;

    explicit TestRestoreService(ServiceProvider* provider = nullptr, SessionContext* session = nullptr);

    // Steps are named after their entry operation ("scanMappedVolumes").
    void setCode(const std::string& step, int code);
    std::vector<Step> steps() const;
    // Called on the service thread with every step as it is recorded; for tests that put the steps of several
    // services and of the job's states into one order.
    void setStepObserver(std::function<void(const std::string& step, int code)> observer);

    int prepareApplicationsForMount_Impl(ExecutionResult& result, const std::string& applications,
                                         const ObjectMappings& mappings, const OpenFiles& files) override;
    // Keeps the sets that `selects` accepts (every set without it).
    int initializeRestoreTargets_Impl(ExecutionResult& result, const std::string& applications,
                                      const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                      const OpenFiles& files) override;
    int prepareApplicationsForRestore_Impl(ExecutionResult& result) override;
    int processApplicationsPostRestore_Impl(ExecutionResult& result) override;
    int syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result) override;
    int unmountLiveVolumes_Impl(ExecutionResult& result) override;
    int exportLiveVolumes_Impl(ExecutionResult& result) override;
    int importLiveVolumes_Impl(ExecutionResult& result) override;
    int mountLiveVolumes_Impl(ExecutionResult& result) override;
    int restoreApplications_Impl(ExecutionResult& result) override;
    int scanMappedVolumes_Impl(ExecutionResult& result) override;
    int mountMappedVolumes_Impl(ExecutionResult& result) override;
    int mountMappedApplications_Impl(ExecutionResult& result, const std::vector<DiskMapDetails>& diskMaps,
                                     MountedApplicationMap& mountedApplications, bool mountReplaceRestore) override;
    int unmountMappedApplications_Impl(ExecutionResult& result) override;
    int unmountMappedVolumes_Impl(ExecutionResult& result) override;
    int getFsMetadataFromMappedLuns_Impl(ExecutionResult& result, std::map<std::string, bool>& bootDisks,
                                         ObjectMappings& lunMappings, std::vector<std::string>& records,
                                         OpenFiles& openFiles, const std::vector<SanPortDetails>& applianceSanPorts,
                                         const std::vector<SanPortDetails>& hostSanPorts,
                                         const std::string& operationName) override;
    int getRestoreConfigFiles_Impl(ExecutionResult& result, OpenFiles& files) override;
    // With generic groups, as the VSS restore service converts a record found on a mapped LUN: a live group of
    // one live volume and a staging group of one staging volume named after the set, each holding the record,
    // the staging volume with a "vssvolume" entity. Without, the base's two empty texts.
    int convertGenericVolumeMetadata(int index, const std::string& metadata, std::string& live,
                                     std::string& staging) override;
    bool checkMountedApplication() override { return false; }
    // An application named "<entity name> mounted at <backed-up mount points>" of the entity's type, and the
    // source application named after the entity.
    std::shared_ptr<Application> getMountedAppInstance(const std::map<std::string, std::string>& mappings,
                                                       const ManagedEntity& entity,
                                                       const NameValueCollection& provisioningOptions,
                                                       bool mountReplaceRestore) override;
    std::shared_ptr<Application> createSourceApplication(const ManagedEntity& entity) override;
    // Entities of supportedType.
    bool supportsApplicationType(const ManagedEntity& entity) override;

    // A service whose thread never comes to run, as far as its owner can tell.
    bool isRunning() const override { return !neverRuns && RestoreService::isRunning(); }
    // As an application-aware service (the VSS one) answers when asked whether the job reads its log-replayed flag.
    bool tracksLogReplay() override { return applicationAware; }
    using RestoreService::getAuthPassword;
    using RestoreService::getAuthUserName;
    // The applications the service restored, which a test fills as a derived service would.
    using RestoreService::restoreTargets;

    std::string supportedType = "FileSystem";
    bool neverRuns = false;
    bool applicationAware = false;
    // What the step that a test queues last received.
    std::string lastApplications;
    // The names of the configuration files that the last application preparation for a mount was given.
    std::vector<std::string> mountConfigFileNames;
    // Which of the sets that initializeRestoreTargets receives hold the service's applications; the names of the
    // configuration files it was given.
    std::function<bool(RestoreVolumeSet& set)> selects;
    std::vector<std::string> targetConfigFileNames;
    // What getFsMetadataFromMappedLuns appends to the job's list (the metadata of volumes on mapped LUNs), and
    // the two maps it was given last.
    std::vector<std::string> mappedLunRecords;
    std::map<std::string, bool> lastBootDisks;
    ObjectMappings lastLunMappings;
    bool genericGroups = false;
    // The configuration files getRestoreConfigFiles hands over to the job, as a connector that keeps its own
    // would.
    OpenFiles handedOverConfigFiles;
    int syncResult = 0;

private:
    // Runs the body unless a code is set for the step, records the step with its code and answers the code.
    int step(const std::string& name, const std::function<int()>& body);

    mutable std::mutex lock_;
    std::map<std::string, int> codes_;
    std::vector<Step> steps_;
    std::function<void(const std::string&, int)> observer_;
};

// The recorded calls that start with any of the prefixes, in order.
std::vector<std::string> callsStartingWith(const CallLog& log, std::initializer_list<const char*> prefixes);

} // namespace services_testing
