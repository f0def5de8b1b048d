#pragma once
// A restore service for tests of the default steps: its application steps store what a derived service would
// (the volume sets and object mappings of initializeRestoreTargets) and build applications for the entities of
// one type.
#include "hostagents/zurozira/model/testing/call_log.h"
#include "hostagents/zurozira/services/restore_service.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace services_testing {

class TestRestoreService : public RestoreService {
public:
    explicit TestRestoreService(ServiceProvider* provider = nullptr, SessionContext* session = nullptr);

    int initializeRestoreTargets_Impl(ExecutionResult& result, const std::string& applications,
                                      const VolumeSetList& volumeSets, const ObjectMappings& mappings) override;
    int prepareApplicationsForRestore_Impl(ExecutionResult& result) override;
    int processApplicationsPostRestore_Impl(ExecutionResult& result) override;
    int syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result) override;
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

    std::string supportedType = "FileSystem";
    // What the step that a test queues last received.
    std::string lastApplications;
    int syncResult = 0;
};

// The recorded calls that start with any of the prefixes, in order.
std::vector<std::string> callsStartingWith(const CallLog& log, std::initializer_list<const char*> prefixes);

} // namespace services_testing
