/*
 * Lets cluster code list the host's applications and ask about tracked files without knowing the
 * VSS requestor or the tracker behind them. Discovery runs on a requestor made for that one call
 * and copies what it finds into plain records, so nothing in a record points back to the
 * requestor's entities. Tracking goes through a separate object per request, each owning its
 * tracker. The single access object holds no data of its own.
 */
#include "hostagents/zurozira/jobs/aux/cluster_change_tracking_access.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

namespace {

// Each file set of the application's components: its path, joined with its file specification when it has one.
std::vector<std::wstring> componentFiles(Application& application)
{
    std::vector<std::wstring> files;
    for (const std::shared_ptr<LogicalComponent>& component : application.getLogicalComponents()) {
        if (!component)
            continue;
        for (const std::shared_ptr<PhysicalComponent>& physical : component->getPhysicalComponents()) {
            // A null component or one without a file set is skipped, so the result can be shorter
            // than the component list.
            std::shared_ptr<FilesetDesc> fileSet = physical ? physical->getFilesetDesc() : nullptr;
            if (!fileSet)
                continue;
            const std::string spec = fileSet->getSpec();
            files.push_back(platform::fromUtf8(spec.empty() ? fileSet->getFullPath()
                                                            : platform::joinWindowsPath(fileSet->getFullPath(), spec)));
        }
    }
    return files;
}

// Owns its tracker, so two of these objects share no tracker object. Only isTracked refreshes the
// tracked files first; stopTracking passes the path straight on.
class TrackerForOneUse : public ClusterFileTracking {
public:
    bool isTracked(const std::wstring& path) override
    {
        // The query must come before the lookup, so that the answer rests on the files tracked now
        // and not on an earlier call's list.
        tracker_.queryTrackedFiles();
        return tracker_.isTracked(path);
    }
    bool stopTracking(const std::wstring& path) override { return tracker_.stopTracking(path); }

private:
    FileChangeTrackerImpl tracker_;
};

class ApplicationChangeTracking : public ClusterChangeTracking {
public:
    std::vector<ClusterDiscoveredApplication> discoverApplications() override
    {
        std::unique_ptr<VssRequestor> requestor = createVssRequestor();
        VssRequestor::ApplicationList entities;
        std::vector<ClusterDiscoveredApplication> found;
        // A negative code ends in an empty list, the same answer as for a host without
        // applications.
        if (requestor->discoverApplications(entities, 0, false, true) < 0)
            return found;
        for (const std::shared_ptr<ManagedEntity>& entity : entities) {
            // The cast gives null for entities of other kinds and for null entries, so both are
            // left out.
            std::shared_ptr<Application> application = std::dynamic_pointer_cast<Application>(entity);
            if (!application)
                continue;
            ClusterDiscoveredApplication discovered;
            discovered.name = application->getName();
            discovered.writerName = application->getType();
            discovered.type = application->getFriendlyType();
            discovered.path = requestor->getApplicationPath(application, false);
            discovered.files = componentFiles(*application);
            found.push_back(discovered);
        }
        return found;
    }

    std::unique_ptr<ClusterFileTracking> makeTracker() override { return std::make_unique<TrackerForOneUse>(); }
};

} // namespace

ClusterChangeTracking& applicationChangeTracking()
{
    // Built on the first call, which the language makes thread-safe for a local static. As a plain
    // pointer it has no destructor run at exit, so code that still runs during shutdown can use
    // it.
    static ClusterChangeTracking* access = new ApplicationChangeTracking();
    return *access;
}
