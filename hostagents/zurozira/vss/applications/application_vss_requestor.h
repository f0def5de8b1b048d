#pragma once
// The agent's VSS requestor over the application model: what the writers' metadata says becomes the model's
// applications. Discovery makes one application per protectable writer component (SQL Server and Exchange
// databases, Hyper-V machines ...), one per SQL Server instance and availability group, one for the system state
// and one per fixed volume, and answers questions about them (the application behind a writer component, the
// instance of a SQL Server text, the files a component depends on). The requestor's own machinery, backup road and
// snapshot sets are the base class's; this class adds what needs the model, which lies above the base.
//
// As every requestor, one caller builds, uses and deletes it on one thread.
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class Application;
class BackupItem;
class VssApplication;

class ApplicationVssRequestor : public VssRequestor {
public:
    // Writer name → the component names wanted of it (the virtual machines' ids for the Hyper-V writer).
    using WriterFilter = std::map<std::string, ComponentNameSet>;

    ApplicationVssRequestor() = default;
    ~ApplicationVssRequestor() override;

    // The release the host entity reports (Host::initialize, then getOsRelease).
    std::string hostOsRelease() override;

    // The core discovery (`discoveryFlags` is not used; see the base). The writers' metadata is gathered anew;
    // applications are appended to the list. A failed gathering appends nothing: its "VSS Error: <name>" text
    // becomes the error message and the failing result is returned. The SQL Server instances, availability
    // groups and system state, when asked for, only log their failures.
    int discoverApplications(ApplicationList& applications, int discoveryFlags, bool includeSysWriters,
                             bool discoverInstances) override;
    // The same, first narrowing the writers: a filter (or a job's items) that names only the Hyper-V writer makes
    // the gathering take only that writer (and the item's machine); any other filter leaves the selection as it
    // was.
    virtual int32_t discoverApplications(ApplicationList& applications, bool includeSysWriters, bool discoverInstances,
                                         const WriterFilter& writerFilter);
    virtual int32_t discoverApplications(ApplicationList& applications, bool includeSysWriters, bool discoverInstances,
                                         const std::vector<BackupItem>& items);

    // Asks the application service of each application's writer for its details (with the account given) and
    // stores them on the application, replacing earlier ones. Always 0.
    virtual int32_t discoverApplicationDetails(ApplicationList& applications, const std::string& userName,
                                               const std::string& password);
    // One "FileSystem" application per fixed volume, named by its mount path: the drive roots, then the volumes
    // mounted in folders of those found before, breadth first. 0, or the failure to read the drive roots as an
    // HRESULT (with "Discover File Systems failed: <message>" as the error message).
    virtual int32_t discoverLogicalVolumes(ApplicationList& applications);
    // The "SystemState" application, named by the host's DNS name and holding the boot volume. 0.
    virtual int32_t discoverSystemStateApplication(ApplicationList& applications);
    // One "SqlInstance" application per instance that SQL Server's writer names, with the volumes and components
    // of its databases. 0.
    virtual int32_t discoverSqlInstances(ApplicationList& applications);
    // One "SQLServerAvailabilityGroup" application per availability group whose databases the cluster names, with
    // the volumes and components of those databases. 0.
    virtual int32_t discoverSqlAvailabilityGroups(ApplicationList& applications);
    // Whether the application is a SQL Server system database (master, model, msdb, distribution, reportserver).
    virtual bool isSqlSystemDatabase(const std::shared_ptr<Application>& application);
    // Appends a file set for each file list entry of the named component of the writer with that id. 0.
    virtual int32_t collectComponentFiles(const std::string& writerId, const std::string& componentName,
                                          std::vector<std::shared_ptr<FilesetDesc>>& fileSets);

    // The base's questions, answered from this requestor's discovery.
    bool hasApplication(const std::string& friendlyType) override;
    // A "FileSystem" application's own name; else the logical path of the first component of the application's
    // writer that stands for it (with `queryIfNeeded`, the writers are gathered when none are, and a SQL Server
    // database answers with its instance's "master" component).
    std::string getApplicationPath(const std::shared_ptr<Application>& application, bool queryIfNeeded) override;
    int32_t addDependencyFiles(std::vector<std::shared_ptr<FilesetDesc>>& fileSets,
                               const std::shared_ptr<Application>& application) override;

    // initializeBackup over the model's applications: each is handed to the road as its record, and the volumes
    // the road found for it are written back (Application::getVolumes), also after a failure.
    int initializeComponentsForBackup(const ApplicationList& applications, const GUID& providerId, bool fullBackup,
                                      int context) override;

private:
    using ClusterRecords = std::vector<Cluster::HostedApplication>;

    // The writer's one application (a writer without a name or an id): found in the list by its type, else made.
    void addWriterLevelApplication(ApplicationList& applications, const VssWriterMetadata& writer);
    // The application of one protectable component, given its cluster and clustered record when one matches.
    std::shared_ptr<VssApplication> makeComponentApplication(const VssWriterMetadata& writer,
                                                             const VssWriterComponent& component,
                                                             const std::shared_ptr<Cluster>& cluster,
                                                             const ClusterRecords& records);

    // Filled by the first hasApplication and kept.
    ApplicationList discoveredApplications;
};

// The requestor the agent's VSS services discover with.
std::unique_ptr<ApplicationVssRequestor> createApplicationVssRequestor();

// The SQL Server instance a text names: trimmed, in capitals, without the default instance's "\MSSQLSERVER"; a
// clustered instance named by its full path or its network name is given as the cluster spells its full path.
std::string getSQLInstanceName(const std::string& text);

// A writer component that is an application of its own: selectable, or at the top of its writer.
bool isProtectableUnit(const VssWriterComponent& component);
