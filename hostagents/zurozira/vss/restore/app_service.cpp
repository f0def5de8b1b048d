/*
 * Gives the neutral behaviour of an application service, so that a subclass overrides just the
 * steps its writer needs; the step methods here return 0, an empty list or null without reading
 * their arguments. Real work is done in matching a backup item to an application, in gathering
 * error and warning texts, and in building file lists per application, which goes through the
 * virtual getFileListForApplications. The free functions at the end classify an application by its
 * writer type or its cluster record, or copy it into a plain record.
 */
#include "hostagents/zurozira/vss/restore/app_service.h"

#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/application.h"
#include "rux/common/utils/string_utils.h"

// The comparison is exact, so a name in other letter case is unknown. kSystemState and
// kSqlInstance are not in the list, although the class defines them beside kFileSystem.
bool AppService::isKnownWriter(const std::string& writerName)
{
    for (const char* known :
         {kFileSystem, VssWriterNames::kSqlServerWriter, VssWriterNames::kExchangeWriter,
          VssWriterNames::kExchangeReplicaWriter, VssWriterNames::kHyperVWriter, VssWriterNames::kSharePointWriter}) {
        if (writerName == known)
            return true;
    }
    return false;
}

std::shared_ptr<Application> AppService::findApplication(ApplicationList applications, const BackupItem& item)
{
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application)
            continue;
        // Either of an application's names and either of its types will do, in any pairing: an
        // item of type "Exchange" matches an application through its friendly type even when
        // getType() gives the writer's name. The path must agree as well, and the first match in
        // list order wins.
        const bool sameName =
            application->getName() == item.getName() || application->getDisplayName() == item.getName();
        const bool sameType =
            application->getType() == item.getType() || application->getFriendlyType() == item.getType();
        if (sameName && sameType && application->getPath() == item.getPath())
            return application;
    }
    return nullptr;
}

int AppService::prepareApplicationsForBackup(const ApplicationList&, const std::string&, const std::string&)
{
    return 0;
}

int AppService::cleanupApplications(const ApplicationList&) { return 0; }

std::vector<std::string> AppService::getFileListForApplications(const ApplicationList&, const std::string&, bool)
{
    return {};
}

std::vector<std::string> AppService::getExcludeFileList(const ApplicationList&, const std::string&) { return {}; }

std::vector<std::string> AppService::getRestoreFileListForApplications(const ApplicationList&, const std::string&,
                                                                       const std::string&, bool)
{
    return {};
}

int AppService::prepareApplicationsForRestore(const ApplicationList&) { return 0; }

int AppService::prepareApplicationsForMount(const ApplicationList&, const NameValueCollection&, bool, const OpenFiles&)
{
    return 0;
}

// Leaves rescanRequired as it was passed in, so the caller has to give it a value before the call.
int AppService::prepareMappedVolumes(const ApplicationList&, const VolumeSetList&, const OpenFiles&,
                                     const NameValueCollection&, bool&)
{
    return 0;
}

// Adds nothing to the map of mounted applications; the 0 says that there was nothing to do, not
// that something was mounted.
int AppService::mountMappedApplications(const ApplicationList&, const VolumeSetList&, const OpenFiles&,
                                        const NameValueCollection&, MountedApplicationMap&, bool, bool)
{
    return 0;
}

int AppService::unmountMappedApplications(const ApplicationList&, const NameValueCollection&, const VolumeSetList&)
{
    return 0;
}

int AppService::processApplicationsPostRestore(const ApplicationList&, const std::string&, const std::string&,
                                               const OpenFiles&)
{
    return 0;
}

namespace {

// Appends the text unless the gathered text holds it; a repeat is told to the job's status, so that a step that
// fails the same way for many applications reports the failure once.
void gather(std::string& gathered, const std::string& text, const char* operation, const char* kind)
{
    // find() matches an empty text at position 0, so without this return an empty message would be
    // reported to the job as a repeat.
    if (text.empty())
        return;
    // The test looks for the text anywhere in what was gathered, not for a whole message: after
    // "cannot open disk 10", the text "cannot open disk 1" counts as a repeat. Texts are joined
    // without a separator, so a caller that wants one includes it in its text.
    if (gathered.find(text) == std::string::npos) {
        gathered += text;
        return;
    }
    job_hooks::statusLine(RuxLogLevel::INFO,
                          std::string(operation) + ": Skipping repeated " + kind + " message " + text + ".");
}

} // namespace

void AppService::setErrorMsg(const std::string& text) { gather(errorMsg_, text, "setErrorMsg", "error"); }

void AppService::setWarningMsg(const std::string& text) { gather(warningMsg_, text, "setWarningMsg", "warning"); }

bool AppService::isRestoreSupported(const ApplicationList&) { return true; }

// Log backup has to be opted into by an override, whereas isRestoreSupported above says yes by
// default.
bool AppService::isLogBackupSupported(const std::shared_ptr<Application>&, const std::string&, const std::string&)
{
    return false;
}

std::shared_ptr<AppService::Details> AppService::getApplicationDetails(const std::shared_ptr<Application>&,
                                                                       const std::string&, const std::string&)
{
    return nullptr;
}

void AppService::diagnoseOfflineApplications(int*, const std::vector<BackupItem>&) {}

int AppService::renameSqlDatabaseFiles(const ApplicationList&, const VolumeSetList&, const OpenFiles&,
                                       const NameValueCollection&, MountedApplicationMap&, bool, bool,
                                       const std::string&)
{
    return 0;
}

int AppService::restoreSqlSecurities(const ApplicationList&, const VolumeSetList&, const OpenFiles&,
                                     const NameValueCollection&, MountedApplicationMap&, bool, bool,
                                     const std::string&)
{
    return 0;
}

AppService::FileLists AppService::getFileListsByApplication(const ApplicationList& applications)
{
    FileLists lists;
    // Each application is passed alone, so that an override's answer can be stored under that
    // application. One without files still gets its key, with an empty list. The map is ordered by
    // pointer, so its order is not that of the list.
    for (const std::shared_ptr<Application>& application : applications)
        lists[application] = getFileListForApplications({application}, std::string(), true);
    return lists;
}

bool isSqlSystemDatabase(const std::shared_ptr<Application>& application)
{
    static constexpr const char* kSystemDatabases[] = {"master", "model", "msdb", "distribution", "reportserver"};
    // The name alone is not enough: a file system or a virtual machine called "model" must not
    // count as a system database. The type is compared exactly, the name below in any letter case.
    if (!application || application->getType() != VssWriterNames::kSqlServerWriter)
        return false;
    for (const char* name : kSystemDatabases)
        if (equalsNoCase(application->getName(), name))
            return true;
    return false;
}

bool isClusteredSqlServerApp(const std::shared_ptr<Application>& application)
{
    if (!application)
        return false;
    // An instance outside a cluster has no record and answers false, whatever its own type says.
    std::shared_ptr<Cluster::HostedApplication> record = application->getClusterApplication();
    return record && equalsNoCase(record->type, "SQLServer");
}

bool isSqlServerOrHyperVApp(const std::shared_ptr<Application>& application)
{
    if (isClusteredSqlServerApp(application))
        return true;
    // The type comes from the cluster record, not from getType(), so a Hyper-V machine that is not
    // clustered answers false here.
    std::shared_ptr<Cluster::HostedApplication> record = application ? application->getClusterApplication() : nullptr;
    return record && equalsNoCase(record->type, VssWriterNames::kHyperVWriter);
}

std::set<std::string> getApplicationHostNames(const std::shared_ptr<Application>& application)
{
    std::set<std::string> hosts;
    std::shared_ptr<Cluster::HostedApplication> record = application ? application->getClusterApplication() : nullptr;
    if (!record)
        return hosts;
    // "node1.example.local" gives "node1". For a name without a dot, find returns npos and substr
    // keeps the whole name. The set merges nodes whose short names are equal.
    for (const Cluster::ApplicationNode& node : record->nodes)
        hosts.insert(node.name.substr(0, node.name.find('.')));
    return hosts;
}

BackupApplication backupApplicationOf(const Application& application)
{
    BackupApplication record;
    record.name = application.getName();
    record.type = application.getType();
    record.friendlyType = application.getFriendlyType();
    record.path = application.getPath();
    record.fullPath = application.getFullPath();
    // Only a VssApplication can tell whether it is mounted; for another kind the cast gives null
    // and mapped stays false. Disks, components, volumes and otherCredential also keep their
    // defaults here.
    if (auto vssApplication = dynamic_cast<const VssApplication*>(&application))
        record.mapped = vssApplication->isMounted();
    return record;
}
