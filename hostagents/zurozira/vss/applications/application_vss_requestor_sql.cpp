// SQL Server as a whole: its instances and availability groups as applications of their own, the instance a text
// names, and its system databases.
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"

#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/model/vss_component_conversion.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kSqlInstanceType = "SqlInstance";
constexpr const char* kAvailabilityGroupType = "SQLServerAvailabilityGroup";
constexpr size_t kDefaultInstanceSuffixLength = 12; // "\MSSQLSERVER"

// Hands the cluster back through the argument and its records as the result. Without a cluster the
// list is empty, so the callers' record loops do not run and the null pointer is not handed to an
// application.
std::vector<Cluster::HostedApplication> clusterRecords(std::shared_ptr<Cluster>& cluster)
{
    cluster = Cluster::getInstance(false);
    return cluster ? cluster->getHostedApplications() : std::vector<Cluster::HostedApplication>();
}

// The first application of the list that the test accepts.
template <typename Accept>
std::shared_ptr<VssApplication> findApplication(const VssRequestor::ApplicationList& applications, Accept accept)
{
    for (const std::shared_ptr<ManagedEntity>& entity : applications) {
        // Entries that are not VssApplication objects are passed over, so the test is handed a
        // real application.
        auto application = std::dynamic_pointer_cast<VssApplication>(entity);
        if (application && accept(*application))
            return application;
    }
    return nullptr;
}

void addComponent(VssApplication& application, const VssWriterComponent& component)
{
    for (const std::string& volume : component.volumes)
        application.addChildName(volume);
    addWriterComponentToApplication(application, component);
}

std::string upperCase(std::string text)
{
    // toupper is undefined for negative char values, so the bytes of non-ASCII names go in as
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

// Folds the SQL writer's components into one application per instance, with the component's
// logicalPath as the instance name. It reads gatheredWriters, so the writers have to be gathered
// first. With master, db1 and db2 under HOST1, the first component creates the application HOST1
// and the other two are added to it.
int32_t ApplicationVssRequestor::discoverSqlInstances(ApplicationList& applications)
{
    std::shared_ptr<Cluster> cluster;
    const ClusterRecords records = clusterRecords(cluster);
    for (const VssWriterMetadata& writer : gatheredWriters) {
        if (writer.writerName != VssWriterNames::kSqlServerWriter)
            continue;
        for (const VssWriterComponent& component : writer.components) {
            const std::string& instance = component.logicalPath;
            // The type is compared too, because the list may already hold a database or another
            // application with the instance's name.
            std::shared_ptr<VssApplication> application = findApplication(applications, [&](VssApplication& found) {
                return found.getName() == instance && found.getType() == kSqlInstanceType;
            });
            if (application) {
                addComponent(*application, component);
                continue;
            }
            application = std::make_shared<VssApplication>(instance, instance, kSqlInstanceType,
                                                           VssWriterNames::kTypeSqlServer, instance, "");
            // Runs when an instance is first met, not for its later components. There is no break,
            // so where several failover records match, the last one's network name stays as the
            // path. A failover record host1 with the network name SQLNET1 gives the instance HOST1
            // the path SQLNET1.
            for (const Cluster::HostedApplication& record : records) {
                if (!equalsNoCase(record.type, VssWriterNames::kTypeSqlServer) || !equalsNoCase(record.name, instance))
                    continue;
                LOG_DEBUG("Setting cluster details for app name %s, type %s\n", application->getName(),
                          application->getType());
                application->setCluster(cluster);
                if (record.kind == Cluster::kSqlFailoverInstance)
                    application->setPath(record.networkName);
            }
            addComponent(*application, component);
            applications.push_back(application);
        }
    }
    return 0;
}

// Starts from the cluster's records, so without a cluster it adds nothing and still returns 0.
int32_t ApplicationVssRequestor::discoverSqlAvailabilityGroups(ApplicationList& applications)
{
    std::shared_ptr<Cluster> cluster;
    const ClusterRecords records = clusterRecords(cluster);
    for (const VssWriterMetadata& writer : gatheredWriters) {
        if (writer.writerName != VssWriterNames::kSqlServerWriter)
            continue;
        // Taken by value: the label is rewritten below, and gatheredWriters has to keep the
        // writer's own spelling.
        for (VssWriterComponent component : writer.components) {
            for (const Cluster::HostedApplication& record : records) {
                // Refers into the copy, so assigning to it renames the component that is stored in
                // the group.
                std::string& label = component.caption.empty() ? component.name : component.caption;
                // Database and instance must both match, ignoring case: a record for SALES on
                // HOST2 takes the component sales under HOST2, but not one under HOST1.
                if (record.kind != Cluster::kSqlAvailabilityGroup ||
                    !equalsNoCase(availabilityGroupItemName(record, ""), label) ||
                    !equalsNoCase(record.name, component.logicalPath))
                    continue;
                // The database is shown as the cluster names it.
                label = availabilityGroupItemName(record, "");
                const std::string& group = record.groupName;
                std::shared_ptr<VssApplication> application = findApplication(
                    applications, [&](VssApplication& found) { return found.getName() == group; });
                if (application) {
                    addComponent(*application, component);
                    continue;
                }
                // The group's name serves as the path as well, and the last argument keeps the
                // instance of the record that created the application.
                application = std::make_shared<VssApplication>(group, group, kAvailabilityGroupType,
                                                               kAvailabilityGroupType, group, record.name);
                application->setCluster(cluster);
                addComponent(*application, component);
                applications.push_back(application);
            }
        }
    }
    return 0;
}

bool ApplicationVssRequestor::isSqlSystemDatabase(const std::shared_ptr<Application>& application)
{
    // The leading :: picks the free function; without it the call would find this member again and
    // recurse without end.
    return ::isSqlSystemDatabase(application);
}

std::string getSQLInstanceName(const std::string& text)
{
    // For " host1\mssqlserver " this gives the 17 characters HOST1\MSSQLSERVER, and cutting the 12
    // of the default instance's suffix leaves HOST1.
    std::string instance = upperCase(trimSpace(text));
    if (isDefaultSqlInstance(instance))
        instance.resize(instance.size() - kDefaultInstanceSuffixLength);
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (!cluster)
        return instance;
    const std::vector<Cluster::HostedApplication> records = cluster->getHostedApplications();
    for (const Cluster::HostedApplication& record : records) {
        LOG_TRACE("getSQLInstanceName: Found Clustered application applicationName=%s networkName=%s\n", record.name,
                  record.networkName);
        // A record without a network name can still be found by its availability group's name.
        const std::string& networkName = record.networkName.empty() ? record.groupName : record.networkName;
        if (equalsNoCase(record.type, VssWriterNames::kTypeSqlServer) &&
            (equalsNoCase(instance, record.name) || equalsNoCase(instance, networkName))) {
            // The caller gets the cluster's spelling, not the capitals: sqlnet becomes
            // SqlNet\Sales when a record of that name has the network name SqlNet. The loop goes
            // on, and later records are compared with the new value.
            instance = record.name;
            LOG_DEBUG("getSQLInstanceName: Found SQL Instance sqlInstance=%s\n", instance);
        }
    }
    return instance;
}
