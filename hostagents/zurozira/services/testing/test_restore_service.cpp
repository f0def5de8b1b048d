#include "hostagents/zurozira/services/testing/test_restore_service.h"

#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/managed_entity.h"

namespace services_testing {

TestRestoreService::TestRestoreService(ServiceProvider* provider, SessionContext* session)
    : RestoreService(provider, session)
{}

int TestRestoreService::initializeRestoreTargets_Impl(ExecutionResult&, const std::string& applications,
                                                      const VolumeSetList& volumeSets, const ObjectMappings& mappings)
{
    lastApplications = applications;
    getVolumeSets() = volumeSets;
    getObjectMappings() = mappings;
    return 0;
}

int TestRestoreService::prepareApplicationsForRestore_Impl(ExecutionResult&) { return 0; }

int TestRestoreService::processApplicationsPostRestore_Impl(ExecutionResult&) { return 0; }

int TestRestoreService::syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result)
{
    if (syncResult != 0)
        result.addErrorMsg("sync failed");
    return syncResult;
}

std::shared_ptr<Application>
TestRestoreService::getMountedAppInstance(const std::map<std::string, std::string>& mappings,
                                          const ManagedEntity& entity, const NameValueCollection&, bool)
{
    std::string backedUp;
    for (const auto& [mounted, original] : mappings)
        backedUp += (backedUp.empty() ? "" : ",") + original;
    return std::make_shared<Application>(entity.getName() + " mounted at " + backedUp, "", entity.getType(), "", "");
}

std::shared_ptr<Application> TestRestoreService::createSourceApplication(const ManagedEntity& entity)
{
    return std::make_shared<Application>(entity.getName(), "", entity.getType(), "", "");
}

bool TestRestoreService::supportsApplicationType(const ManagedEntity& entity)
{
    return entity.getType() == supportedType;
}

std::vector<std::string> callsStartingWith(const CallLog& log, std::initializer_list<const char*> prefixes)
{
    std::vector<std::string> out;
    for (const std::string& call : log.calls) {
        for (const char* prefix : prefixes) {
            if (call.rfind(prefix, 0) == 0) {
                out.push_back(call);
                break;
            }
        }
    }
    return out;
}

} // namespace services_testing
