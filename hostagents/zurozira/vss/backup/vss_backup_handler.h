#pragma once
// The base of the VSS backup service's handlers: the out-of-band handler (snapshot with the platform's provider,
// copy onto staging volumes), the in-band one (applications held frozen by the agent's own provider while the
// appliance snapshots its storage) and the SQL Server log handler. The service keeps one per job and hands it most
// steps. The base holds what they share: the service's requestor, one application service per kind of writer (in a
// fixed order that decides which one answers for a writer), and the configuration files captured for the job.
//
// The walks over the applications are here; each step that needs the VSS backup road fails with 5000 and a line
// naming the step, so no job reports a backup it did not make.
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class AppService;
class Application;
class ExecutionResult;
class VssBackupService;
class VssRequestor;

class VssBackupHandler {
public:
    using ApplicationList = std::vector<std::shared_ptr<Application>>;

    // Which handler a job has; the service replaces a handler only by one of another kind.
    enum class Kind { OutOfBand, InBand, Log };

    // What a step answers while its road is not in this agent.
    static constexpr int kStepNotAvailable = 5000;

    VssBackupHandler(VssRequestor* requestor, VssBackupService* service);
    // Closes every configuration file still held.
    virtual ~VssBackupHandler();
    VssBackupHandler(const VssBackupHandler&) = delete;
    VssBackupHandler& operator=(const VssBackupHandler&) = delete;

    virtual Kind kind() const = 0;

    // The application of `applications` that the item names, through the application service of the item's type;
    // empty when no service answers for the type or it finds none (its error text, when it has one, then goes to
    // the backup service's error message).
    virtual std::shared_ptr<Application> findApplication(const ApplicationList& applications, const BackupItem& item);

    virtual int identifyBackupTargets(ExecutionResult& result, ConfigFileTable configFiles);
    virtual int prepareApplications(ExecutionResult& result);
    virtual int freezeApplications(ExecutionResult& result);
    virtual int unfreezeApplications(ExecutionResult& result);
    virtual int syncStagingVolumes(ExecutionResult& result);
    virtual int cleanupPostSnapshot(ExecutionResult& result);
    virtual int getBackupConfigFiles(ExecutionResult& result, ConfigFileTable& configFiles);
    virtual int backupComplete();
    virtual void setLogSequenceTimes(const std::tm& begin, const std::tm& end);

    virtual void setLogTruncated(bool value) { logTruncated = value; }
    virtual bool isLogTruncated() const { return logTruncated; }

    // The applications of system-level writers (not user data), in order; the item is not looked at.
    virtual ApplicationList filterApplications(const ApplicationList& applications, const BackupItem& item);
    // Lets every application service, in order, diagnose the job's items with the code; the services may set
    // it. `applications` is not looked at: an item found offline has no discovered application to name.
    virtual void diagnoseOfflineApplications(int32_t& errorCode, const std::vector<BackupItem>& items,
                                             const ApplicationList& applications);

    // Holds a captured configuration file under its name until the job takes it; one held before under that name
    // is closed.
    void keepConfigFile(const std::string& name, FILE* stream);
    // Forgets the captured configuration files without closing them (their new holder closes them).
    virtual void clearConfigFiles() { configFiles.clear(); }
    // A handler that replaces another takes over what the other captured for the job: its configuration files
    // and whether the backup truncates logs. The other keeps nothing.
    void takeOverFrom(VssBackupHandler& previous);

    // The first application service that answers for the writer; empty when none does.
    std::shared_ptr<AppService> getAppService(const std::string& writerName) const;
    const ConfigFileTable& getConfigFiles() const { return configFiles; }

protected:
    // Logs that the step's road is not in this agent, tells the backup service, and answers kStepNotAvailable.
    int stepNotAvailable(const char* step);

    VssRequestor* requestor;
    VssBackupService* service;
    GUID snapshotSetId{};
    std::vector<std::shared_ptr<AppService>> appServices;
    ConfigFileTable configFiles;
    bool lastBackupOnThisNode = false;
    uint64_t lastConsistencyPoint = 0;
    bool logTruncated = false;
};
