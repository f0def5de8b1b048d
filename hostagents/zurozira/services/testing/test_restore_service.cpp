/*
 * Runs the restore steps through one wrapper, step(), which takes either a scripted code or the
 * result of the step's body, records the name with that code and then tells an observer. Some
 * bodies are this class's own and store what they receive, others pass on to RestoreService, and a
 * few simply answer 0. The conversion and application-building overrides bypass the wrapper, so
 * they never appear among the recorded steps. One mutex guards the codes, the record and the
 * observer. The public script fields have no lock, so a test sets them before the service thread
 * can reach the step that reads them.
 */
#include "hostagents/zurozira/services/testing/test_restore_service.h"

#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/managed_entity.h"

namespace services_testing {

TestRestoreService::TestRestoreService(ServiceProvider* provider, SessionContext* session)
    : RestoreService(provider, session)
{}

// A code stays in force for every later run of the step and there is no way to withdraw it.
// Setting 0 does not restore the body; it makes the step succeed without running it.
void TestRestoreService::setCode(const std::string& step, int code)
{
    std::lock_guard<std::mutex> guard(lock_);
    codes_[step] = code;
}

std::vector<TestRestoreService::Step> TestRestoreService::steps() const
{
    // The copy is made under the lock, so a test can walk through it while the service thread
    // records further steps.
    std::lock_guard<std::mutex> guard(lock_);
    return steps_;
}

void TestRestoreService::setStepObserver(std::function<void(const std::string& step, int code)> observer)
{
    // A step that has already copied the previous observer may still call it after this returns,
    // so what that observer refers to must live until the service is idle.
    std::lock_guard<std::mutex> guard(lock_);
    observer_ = std::move(observer);
}

int TestRestoreService::step(const std::string& name, const std::function<int()>& body)
{
    int code = 0;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = codes_.find(name);
        // Presence in the map decides, not the value, so that a scripted 0 also replaces the body.
        scripted = found != codes_.end();
        if (scripted)
            code = found->second;
    }
    // The body runs without the lock because the mutex is not recursive: a body that ran another
    // step or called setCode would otherwise block on itself. Such an inner step would be recorded
    // before the outer one.
    if (!scripted)
        code = body();
    std::function<void(const std::string&, int)> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        steps_.emplace_back(name, code);
        // Copied while locked but called after the lock is released, so the observer may itself
        // call steps() or setCode().
        observer = observer_;
    }
    if (observer)
        observer(name, code);
    return code;
}

int TestRestoreService::prepareApplicationsForMount_Impl(ExecutionResult& result, const std::string& applications,
                                                         const ObjectMappings& mappings, const OpenFiles& files)
{
    // With a code set for this step nothing below runs, so lastApplications and
    // mountConfigFileNames keep what an earlier call left there.
    return step("prepareApplicationsForMount", [&] {
        lastApplications = applications;
        mountConfigFileNames.clear();
        for (const auto& [name, file] : files)
            mountConfigFileNames.push_back(name);
        return RestoreService::prepareApplicationsForMount_Impl(result, applications, mappings, files);
    });
}

int TestRestoreService::initializeRestoreTargets_Impl(ExecutionResult&, const std::string& applications,
                                                      const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                                      const OpenFiles& files)
{
    return step("initializeRestoreTargets", [&] {
        lastApplications = applications;
        // Emptied first so that a second initialization replaces the sets of the first instead of
        // adding to them. The kept sets are shared with the caller, not copied.
        getVolumeSets().clear();
        for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets)
            if (!selects || selects(*set))
                getVolumeSets().push_back(set);
        getObjectMappings() = mappings;
        targetConfigFileNames.clear();
        for (const auto& [name, file] : files)
            targetConfigFileNames.push_back(name);
        return 0;
    });
}

int TestRestoreService::prepareApplicationsForRestore_Impl(ExecutionResult&)
{
    return step("prepareApplicationsForRestore", [] { return 0; });
}

int TestRestoreService::processApplicationsPostRestore_Impl(ExecutionResult&)
{
    return step("processApplicationsPostRestore", [] { return 0; });
}

int TestRestoreService::syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result)
{
    return step("syncLiveVolumesFromStagingVolumes", [&] {
        // The message belongs to the body: syncResult 7 answers 7 with "sync failed" in the
        // result, while a 7 set through setCode answers 7 with no message.
        if (syncResult != 0)
            result.addErrorMsg("sync failed");
        return syncResult;
    });
}

int TestRestoreService::unmountLiveVolumes_Impl(ExecutionResult& result)
{
    // The qualified call goes straight to the base. An unqualified one would be dispatched back to
    // this override and recurse without end. The delegating steps below depend on the same form.
    return step("unmountLiveVolumes", [&] { return RestoreService::unmountLiveVolumes_Impl(result); });
}

int TestRestoreService::exportLiveVolumes_Impl(ExecutionResult& result)
{
    return step("exportLiveVolumes", [&] { return RestoreService::exportLiveVolumes_Impl(result); });
}

int TestRestoreService::importLiveVolumes_Impl(ExecutionResult& result)
{
    return step("importLiveVolumes", [&] { return RestoreService::importLiveVolumes_Impl(result); });
}

int TestRestoreService::mountLiveVolumes_Impl(ExecutionResult& result)
{
    return step("mountLiveVolumes", [&] { return RestoreService::mountLiveVolumes_Impl(result); });
}

int TestRestoreService::restoreApplications_Impl(ExecutionResult& result)
{
    return step("restoreApplications", [&] { return RestoreService::restoreApplications_Impl(result); });
}

int TestRestoreService::scanMappedVolumes_Impl(ExecutionResult& result)
{
    return step("scanMappedVolumes", [&] { return RestoreService::scanMappedVolumes_Impl(result); });
}

int TestRestoreService::mountMappedVolumes_Impl(ExecutionResult& result)
{
    return step("mountMappedVolumes", [&] { return RestoreService::mountMappedVolumes_Impl(result); });
}

int TestRestoreService::mountMappedApplications_Impl(ExecutionResult& result,
                                                     const std::vector<DiskMapDetails>& diskMaps,
                                                     MountedApplicationMap& mountedApplications,
                                                     bool mountReplaceRestore)
{
    return step("mountMappedApplications", [&] {
        return RestoreService::mountMappedApplications_Impl(result, diskMaps, mountedApplications, mountReplaceRestore);
    });
}

int TestRestoreService::unmountMappedApplications_Impl(ExecutionResult& result)
{
    return step("unmountMappedApplications", [&] { return RestoreService::unmountMappedApplications_Impl(result); });
}

int TestRestoreService::unmountMappedVolumes_Impl(ExecutionResult& result)
{
    return step("unmountMappedVolumes", [&] { return RestoreService::unmountMappedVolumes_Impl(result); });
}

int TestRestoreService::getFsMetadataFromMappedLuns_Impl(
    ExecutionResult& result, std::map<std::string, bool>& bootDisks, ObjectMappings& lunMappings,
    std::vector<std::string>& records, OpenFiles& openFiles, const std::vector<SanPortDetails>& applianceSanPorts,
    const std::vector<SanPortDetails>& hostSanPorts, const std::string& operationName)
{
    return step("getFsMetadataFromMappedLuns", [&] {
        // Both maps are copied before the base runs, since it receives them by non-const reference
        // and could change them.
        lastBootDisks = bootDisks;
        lastLunMappings = lunMappings;
        // Appended before the base call, so the base is handed the list with these records already
        // in it, behind those the caller had.
        records.insert(records.end(), mappedLunRecords.begin(), mappedLunRecords.end());
        return RestoreService::getFsMetadataFromMappedLuns_Impl(result, bootDisks, lunMappings, records, openFiles,
                                                                applianceSanPorts, hostSanPorts, operationName);
    });
}

int TestRestoreService::convertGenericVolumeMetadata(int index, const std::string& metadata, std::string& live,
                                                     std::string& staging)
{
    if (!genericGroups)
        return RestoreService::convertGenericVolumeMetadata(index, metadata, live, staging);
    // Index 3 gives "generic_volume_3", which serves as the uuid of both volumes and as the
    // entity's name, so the live and staging sides can be matched.
    const std::string name = "generic_volume_" + std::to_string(index);
    // The record is inserted as it is, without escaping, so it has to be well-formed XML itself
    // for either group to parse.
    live = "<liveVolumeGroup><liveVolume uuid=\"" + name + "\">" + metadata + "</liveVolume></liveVolumeGroup>";
    staging = "<stagingVolumeGroup><stagingVolume uuid=\"" + name + "\"><protectableEntities><entity entityName=\"" +
              name + "\" entityType=\"vssvolume\"/></protectableEntities>" + metadata +
              "</stagingVolume></stagingVolumeGroup>";
    return 0;
}

int TestRestoreService::getRestoreConfigFiles_Impl(ExecutionResult& result, OpenFiles& files)
{
    return step("getRestoreConfigFiles", [&] {
        // Added before the base runs, so the base already sees the handed-over files in the table.
        files.insert(handedOverConfigFiles.begin(), handedOverConfigFiles.end());
        return RestoreService::getRestoreConfigFiles_Impl(result, files);
    });
}

std::shared_ptr<Application>
TestRestoreService::getMountedAppInstance(const std::map<std::string, std::string>& mappings,
                                          const ManagedEntity& entity, const NameValueCollection&, bool)
{
    std::string backedUp;
    // Joins the original mount points in the order of the mounted ones, the map's keys: {"/m/1":
    // "C:", "/m/2": "D:"} gives "C:,D:". With no mappings the name ends in "mounted at ".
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
    // An exact comparison that respects case, unlike the service's own handling of names may
    // suggest.
    return entity.getType() == supportedType;
}

std::vector<std::string> callsStartingWith(const CallLog& log, std::initializer_list<const char*> prefixes)
{
    std::vector<std::string> out;
    for (const std::string& call : log.calls) {
        for (const char* prefix : prefixes) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test that does not scan the whole call.
            if (call.rfind(prefix, 0) == 0) {
                out.push_back(call);
                // Stops at the first match so that a call fitting two prefixes, such as "unmount"
                // and "unmountVolumes", is listed once.
                break;
            }
        }
    }
    return out;
}

} // namespace services_testing
