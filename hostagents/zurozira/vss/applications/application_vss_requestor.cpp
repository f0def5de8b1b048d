// Discovery of the applications behind the writers: the writer filter, the core pass over the gathered writers
// with its cluster matching, the cached answer to "is there such an application", and the details asked of the
// applications' services.
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"

#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/model/vss_component_conversion.h"
#include "hostagents/zurozira/sqlserver/recovery_model_cache.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "hostagents/zurozira/vss/unavailable_vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>

namespace {

// The Hyper-V writer's host itself is no virtual machine.
bool isSkippedComponent(const VssWriterMetadata& writer, const VssWriterComponent& component)
{
    return writer.writerName == VssWriterNames::kHyperVWriter && component.name == VssWriterNames::kHostComponent;
}

// A component's caption, else its name: how the log shows it, and how the cluster names an availability group's
// database.
const std::string& captionOrName(const VssWriterComponent& component)
{
    return component.caption.empty() ? component.name : component.caption;
}

void addVolumes(VssApplication& application, const VssWriterComponent& component)
{
    for (const std::string& volume : component.volumes)
        application.addChildName(volume);
}

// Whether the clustered record stands for the application made of this component; a record of an availability
// group's database renames the application after the database and gives it the group as its path.
bool matchesClusterRecord(const Cluster::HostedApplication& record, VssApplication& application,
                          const VssWriterComponent& component)
{
    // The friendly type is compared first for both kinds of record, so a record of another
    // application type can neither match nor rename anything.
    if (!equalsNoCase(record.type, application.getFriendlyType()))
        return false;
    const std::string& type = application.getType();
    // For an ordinary record, what its name means depends on the writer: SQL Server and Hyper-V
    // applications are compared by path, Exchange ones by name. An application of another writer
    // matches no such record.
    if (record.kind != Cluster::kSqlAvailabilityGroup) {
        if (equalsNoCase(type, VssWriterNames::kSqlServerWriter) || equalsNoCase(type, VssWriterNames::kHyperVWriter))
            return equalsNoCase(record.name, application.getPath());
        if (isExchangeWriter(type) || isExchangeReplicaWriter(type))
            return equalsNoCase(record.name, application.getName());
        return false;
    }
    // Two conditions must hold for an availability group's database: the record's name equals the
    // path the application has so far, and the database name equals the component's caption or
    // name. The path must therefore be compared before it is replaced below.
    if (!equalsNoCase(record.name, application.getPath()) ||
        !equalsNoCase(availabilityGroupItemName(record, ""), captionOrName(component)))
        return false;
    // These setters change the application while makeComponentApplication is still going through
    // the records, so later records are compared with the new name and with the group as path.
    application.setName(availabilityGroupItemName(record, ""));
    application.setPath(record.groupName);
    return true;
}

} // namespace

ApplicationVssRequestor::~ApplicationVssRequestor() = default;

std::string ApplicationVssRequestor::hostOsRelease()
{
    Host host;
    host.initialize();
    return host.getOsRelease();
}

std::unique_ptr<ApplicationVssRequestor> createApplicationVssRequestor()
{
    return std::make_unique<ApplicationVssRequestor>();
}

bool isProtectableUnit(const VssWriterComponent& component) { return component.isSelectable || component.isTopLevel; }

int32_t ApplicationVssRequestor::discoverApplications(ApplicationList& applications, bool includeSysWriters,
                                                      bool discoverInstances, const WriterFilter& writerFilter)
{
    // Only a filter with exactly one entry, the Hyper-V writer, narrows the gathering. With two
    // writers, or one other writer, applicationsSelected and selectedWriters stay as earlier calls
    // left them.
    if (writerFilter.size() == 1 && writerFilter.begin()->first == VssWriterNames::kHyperVWriter) {
        applicationsSelected = true;
        // A caller may pass selectedWriters itself as the filter; then there is nothing to copy.
        if (&writerFilter != &selectedWriters)
            selectedWriters = writerFilter;
    }
    return discoverApplications(applications, 0, includeSysWriters, discoverInstances);
}

int32_t ApplicationVssRequestor::discoverApplications(ApplicationList& applications, bool includeSysWriters,
                                                      bool discoverInstances, const std::vector<BackupItem>& items)
{
    if (items.size() == 1 && items.front().getType() == VssWriterNames::kHyperVWriter) {
        applicationsSelected = true;
        // The machine is added to those already selected for the writer, so a second call with
        // another item widens the selection. The overload taking a filter replaces it instead.
        selectedWriters[items.front().getType()].insert(items.front().getPath());
    }
    return discoverApplications(applications, 0, includeSysWriters, discoverInstances);
}

int ApplicationVssRequestor::discoverApplications(ApplicationList& applications, int, bool includeSysWriters,
                                                  bool discoverInstances)
{
    // Gathering comes first because the loops below read gatheredWriters. On failure the function
    // returns before the list is touched.
    int32_t hr = queryWriterMetadata(includeSysWriters);
    if (hr < 0)
        return writerQueryFailed(hr, false);
    // There may be no cluster object; the records are then empty and no application is given a
    // cluster.
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    const ClusterRecords records = cluster ? cluster->getHostedApplications() : ClusterRecords();

    for (const VssWriterMetadata& writer : gatheredWriters) {
        // Exclusion goes by name and comes before the other tests, so includeSysWriters does not
        // bring an excluded writer back.
        if (isExcludedWriter(writer.writerName)) {
            LOG_DEBUG("Skipping explicitly excluded vss application writer %s\n", writer.writerName);
            continue;
        }
        // A writer lacking its name or id becomes one application for the whole writer. This
        // stands before the system writer test, so such a writer is listed even when
        // includeSysWriters is false.
        if (writer.writerName.empty() || writer.writerId.empty()) {
            addWriterLevelApplication(applications, writer);
            continue;
        }
        if (!writer.isUserData && !includeSysWriters) {
            LOG_DEBUG("Skipping system level vss application writer %s\n", writer.writerName);
            continue;
        }
        for (const VssWriterComponent& component : writer.components) {
            if (!isProtectableUnit(component) || isSkippedComponent(writer, component))
                continue;
            applications.push_back(makeComponentApplication(writer, component, cluster, records));
        }
    }

    // These steps append to the same list after the component applications. Each result is logged
    // and then overwritten by the next, so one failing step neither stops the others nor changes
    // the final 0.
    if (discoverInstances) {
        if ((hr = discoverSqlInstances(applications)) < 0)
            LOG_INFO("Failed to get Sql Instances, error 0x%x\n", static_cast<uint32_t>(hr));
        if ((hr = discoverSqlAvailabilityGroups(applications)) < 0)
            LOG_INFO("Failed to get Sql Available group apps, error 0x%x\n", static_cast<uint32_t>(hr));
        if ((hr = discoverSystemStateApplication(applications)) < 0)
            LOG_INFO("Failed to get System state application, error 0x%x\n", static_cast<uint32_t>(hr));
    }
    return 0;
}

void ApplicationVssRequestor::addWriterLevelApplication(ApplicationList& applications,
                                                        const VssWriterMetadata& writer)
{
    // This one text serves as name, display name and friendly type of the application, and is also
    // the key by which the search below finds it again.
    const std::string type = applicationNameOfWriter(writer.writerName, writer.writerId);
    std::shared_ptr<VssApplication> application;
    // The search covers whatever the caller's list already holds, so a second writer that yields
    // the same text, or a repeated discovery into the same list, adds its volumes to the existing
    // application instead of making another.
    for (const std::shared_ptr<ManagedEntity>& entity : applications) {
        auto candidate = std::dynamic_pointer_cast<VssApplication>(entity);
        if (candidate && (candidate->getName() == type || candidate->getDisplayName() == type) &&
            candidate->getFriendlyType() == type) {
            application = candidate;
            break;
        }
    }
    if (!application) {
        application = std::make_shared<VssApplication>(type, type, writer.writerName, type, "", "");
        applications.push_back(application);
    }
    for (const VssWriterComponent& component : writer.components)
        if (isProtectableUnit(component))
            addVolumes(*application, component);
}

// Builds the application from the component's texts first and matches it against the cluster
// records afterwards, because matching reads the type, name and path set by the constructor. A
// matching record is copied, since the list it comes from lives only as long as the discovery
// call.
std::shared_ptr<VssApplication> ApplicationVssRequestor::makeComponentApplication(
    const VssWriterMetadata& writer, const VssWriterComponent& component, const std::shared_ptr<Cluster>& cluster,
    const ClusterRecords& records)
{
    if (component.hasDependentAncestor)
        LOG_INFO("VSS Writer %s component fullpath %s caption %s has dependent ancestor\n", writer.writerName,
                 component.fullPath, captionOrName(component));
    if (component.hasDuplicateCaption)
        LOG_INFO("VSS Writer %s has multiple components with same name (multiple instances running?). Using "
                 "component fullpath %s rather than friendly caption %s\n",
                 writer.writerName, component.fullPath, captionOrName(component));

    // Only the display name is cleaned. Each control character becomes one space, so "Db\r\nOne"
    // turns into "Db  One" with two spaces, and an empty caption gives an empty display name.
    std::string displayName = component.caption;
    std::replace_if(
        displayName.begin(), displayName.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    auto application = std::make_shared<VssApplication>(
        applicationNameOfComponent(writer, component), displayName, writer.writerName,
        applicationNameOfWriter(writer.writerName, writer.writerId), componentApplicationPath(writer, component),
        componentApplicationFullPath(writer, component));
    // Every record is looked at: a later match stands over an earlier one.
    for (const Cluster::HostedApplication& record : records)
        if (matchesClusterRecord(record, *application, component))
            application->setCluster(cluster, std::make_shared<Cluster::HostedApplication>(record));
    addVolumes(*application, component);
    // discoverApplications lets a named system writer come this far only with includeSysWriters,
    // so an application from an ordinary discovery does not get this flag.
    if (!writer.isUserData)
        application->setFlag1(true);
    addWriterComponentToApplication(*application, component);
    return application;
}

bool ApplicationVssRequestor::hasApplication(const std::string& friendlyType)
{
    // Discovery runs only while the list is empty. Once it holds something, later calls answer
    // from it without asking the writers again; a discovery that found nothing is repeated on the
    // next call. After a failure the list is still empty and the answer is false.
    if (discoveredApplications.empty() && discoverApplications(discoveredApplications, 0, false, true) < 0)
        LOG_ERROR("VssApplication: unable to query the VSS writers");
    return std::any_of(discoveredApplications.begin(), discoveredApplications.end(),
                       [&](const std::shared_ptr<ManagedEntity>& entity) {
                           auto application = std::dynamic_pointer_cast<Application>(entity);
                           return application && equalsNoCase(application->getFriendlyType(), friendlyType);
                       });
}

int32_t ApplicationVssRequestor::discoverApplicationDetails(ApplicationList& applications,
                                                            const std::string& userName, const std::string& password)
{
    // Switched on before the loop, so it is in effect when the first service is asked for details.
    enableRecoveryModelCache();
    for (const std::shared_ptr<ManagedEntity>& entity : applications) {
        auto application = std::dynamic_pointer_cast<VssApplication>(entity);
        if (!application)
            continue;
        // AppService::create falls back to the generic service for a type it does not know, so
        // there is a service to call for every type. Each one lives for a single pass of the loop
        // and is handed this requestor as a plain pointer.
        std::shared_ptr<AppService> service = AppService::create(application->getType(), this);
        application->setDetails(service->getApplicationDetails(application, userName, password));
    }
    return 0;
}

int ApplicationVssRequestor::initializeComponentsForBackup(const ApplicationList& applications,
                                                           const GUID& providerId, bool fullBackup, int context)
{
    // The road works on its own records; what it finds of each application (its volumes) goes back to the model.
    std::vector<std::shared_ptr<Application>> models;
    // models and records grow together, so equal indexes mean the same application. An entity that
    // is no Application enters neither, which keeps the pairs aligned.
    std::vector<BackupApplication> records;
    for (const std::shared_ptr<ManagedEntity>& entity : applications)
        if (auto application = std::dynamic_pointer_cast<Application>(entity)) {
            models.push_back(application);
            records.push_back(backupApplicationOf(*application));
        }
    const int32_t result = initializeBackup(records, providerId, fullBackup, context);
    // Runs before the result is looked at, so volumes found ahead of a failure reach the model
    // too. The pairing relies on initializeBackup keeping the number and order of the records.
    for (size_t index = 0; index < models.size(); ++index)
        models[index]->setVolumes(records[index].volumes);
    return result;
}
