#pragma once
// Fakes for the tests of the VSS restore service and its handlers: a requestor and application services that
// record every call in one journal (so the order across them shows) and answer what the test sets, and a disk
// manager that also records the disk calls a revert makes.
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace restore_testing {

// Journal lines: "initializeRestore <names> legacy=<0|1>", "isRestoreSupported <names>", "prepareRestore
// recover=<0|1> <names>", "completeRestore <0|1>", "RevertVssSnapshot <volume> <set>". A call answers the code the
// journal sets for its line.
class RecordingRestoreRequestor : public VssRequestor {
public:
    explicit RecordingRestoreRequestor(core_testing::CallJournal& journal) : journal_(journal) {}

    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    bool hasApplication(const std::string& friendlyType) override { return knownTypes.count(friendlyType) != 0; }

    int32_t initializeRestore(std::vector<BackupApplication>& applications, bool checkLegacyExchange) override
    {
        return journal_.record("initializeRestore " + names(applications) + " legacy=" +
                               (checkLegacyExchange ? "1" : "0"));
    }
    int32_t isRestoreSupported(const std::vector<BackupApplication>& applications) override
    {
        int code = journal_.record("isRestoreSupported " + names(applications));
        if (code != 0)
            setErrorMsg(refusal);
        return code;
    }
    int32_t prepareRestore(bool recoverDB, const std::vector<BackupApplication>& applications,
                           const std::map<std::string, std::string>&, const std::map<std::string, std::string>&,
                           bool) override
    {
        return journal_.record(std::string("prepareRestore recover=") + (recoverDB ? "1" : "0") + " " +
                               names(applications));
    }
    int32_t completeRestore(bool succeeded) override
    {
        return journal_.record(std::string("completeRestore ") + (succeeded ? "1" : "0"));
    }
    int32_t RevertVssSnapshot(const std::string& volumeName, const std::string& snapshotSetId, bool) override
    {
        return journal_.record("RevertVssSnapshot " + volumeName + " " + snapshotSetId);
    }

    // The writer names the host's discovery knows besides the connector's own.
    std::set<std::string> knownTypes;
    // The requestor's reason when isRestoreSupported refuses.
    std::string refusal = "Application Sales  cannot be restored";

private:
    static std::string names(const std::vector<BackupApplication>& applications)
    {
        std::string text;
        for (const BackupApplication& application : applications)
            text += (text.empty() ? "" : ",") + application.name;
        return text;
    }

    core_testing::CallJournal& journal_;
};

// An application service of one writer. Journal lines "<label> <operation>" (isRestoreSupported,
// prepareApplicationsForRestore, prepareApplicationsForMount, prepareMappedVolumes, processApplicationsPostRestore);
// each answers the journal's code for its line, isRestoreSupported false when that code is non-zero. The mapped
// applications' operations write "<label> mountMappedApplications recover=<0|1>", "<label> renameSqlDatabaseFiles
// job=<job>", "<label> restoreSqlSecurities job=<job>" and "<label> unmountMappedApplications [<names joined by ,>]
// sets=<count>" (the names sorted, as a map of mounted applications is ordered by identity; "(<type>)" for an
// application without a name).
class RecordingAppService : public AppService {
public:
    RecordingAppService(core_testing::CallJournal& journal, std::string label, std::string writer)
        : AppService(nullptr, nullptr), journal_(journal), label_(std::move(label)), writer_(std::move(writer))
    {}

    bool supportsWriter(const std::string& writerName) override { return writerName == writer_; }
    bool isRestoreSupported(const ApplicationList&) override { return call("isRestoreSupported") == 0; }
    int prepareApplicationsForRestore(const ApplicationList&) override
    {
        return call("prepareApplicationsForRestore");
    }
    int prepareApplicationsForMount(const ApplicationList&, const NameValueCollection&, bool,
                                    const OpenFiles&) override
    {
        return failing(call("prepareApplicationsForMount"));
    }
    int prepareMappedVolumes(const ApplicationList&, const VolumeSetList&, const OpenFiles&,
                             const NameValueCollection&, bool& rescanRequired) override
    {
        rescanRequired = rescanRequired || setsRescan;
        return failing(call("prepareMappedVolumes"));
    }
    int processApplicationsPostRestore(const ApplicationList&, const std::string&, const std::string&,
                                       const OpenFiles&) override
    {
        return call("processApplicationsPostRestore");
    }
    // Records each of `mounts` (backed-up application -> the name it is mounted as) before it answers.
    int mountMappedApplications(const ApplicationList& applications, const VolumeSetList&, const OpenFiles&,
                                const NameValueCollection&, MountedApplicationMap& mountedApplications, bool,
                                bool recover) override
    {
        for (const std::shared_ptr<Application>& application : applications)
            for (const auto& [backedUp, mountedName] : mounts)
                if (application && application->getName() == backedUp)
                    mountedApplications[std::make_shared<VssApplication>(mountedName, "", application->getType(),
                                                                         application->getType(), "", "")] =
                        application;
        return failing(call(std::string("mountMappedApplications recover=") + (recover ? "1" : "0")));
    }
    int renameSqlDatabaseFiles(const ApplicationList&, const VolumeSetList&, const OpenFiles&,
                               const NameValueCollection&, MountedApplicationMap&, bool, bool,
                               const std::string& jobName) override
    {
        return failing(call("renameSqlDatabaseFiles job=" + jobName));
    }
    int restoreSqlSecurities(const ApplicationList&, const VolumeSetList&, const OpenFiles&,
                             const NameValueCollection&, MountedApplicationMap&, bool, bool,
                             const std::string& jobName) override
    {
        return failing(call("restoreSqlSecurities job=" + jobName));
    }
    int unmountMappedApplications(const ApplicationList& applications, const NameValueCollection&,
                                  const VolumeSetList& volumeSets) override
    {
        std::vector<std::string> sorted;
        for (const std::shared_ptr<Application>& application : applications)
            sorted.push_back(application->getName().empty() ? "(" + application->getType() + ")"
                                                             : application->getName());
        std::sort(sorted.begin(), sorted.end());
        std::string names;
        for (const std::string& name : sorted)
            names += (names.empty() ? "" : ",") + name;
        return failing(call("unmountMappedApplications [" + names + "] sets=" + std::to_string(volumeSets.size())));
    }

    // Journal line "<label> getRestoreFileListForApplications <volume root> <source volume> <0|1>"; the files of
    // restoreFiles listed for the source volume.
    std::vector<std::string> getRestoreFileListForApplications(const ApplicationList&, const std::string& volumeRoot,
                                                               const std::string& sourceVolume, bool flag) override
    {
        call("getRestoreFileListForApplications " + volumeRoot + " " + sourceVolume + " " + (flag ? "1" : "0"));
        auto listed = restoreFiles.find(sourceVolume);
        return listed == restoreFiles.end() ? std::vector<std::string>() : listed->second;
    }

    bool setsRescan = false;
    std::map<std::string, std::string> mounts;
    // By source volume: what getRestoreFileListForApplications lists.
    std::map<std::string, std::vector<std::string>> restoreFiles;

private:
    int call(const std::string& operation) { return journal_.record(label_ + " " + operation); }
    // A failure comes with the service's own text.
    int failing(int code)
    {
        if (code != 0)
            setErrorMsg(label_ + " failed");
        return code;
    }

    core_testing::CallJournal& journal_;
    std::string label_;
    std::string writer_;
};

// The disk manager of the recording fake, with the disk calls around a revert recorded too: "offlineDisk <disk>",
// "onlineDisk <disk>", "rescanDisks <0|1> <0|1> <0|1>", "getFsMetadataFromMappedLuns".
class RevertVdsManager : public disk_testing::RecordingVdsManager {
public:
    explicit RevertVdsManager(core_testing::CallJournal& journal)
        : disk_testing::RecordingVdsManager(journal), journal_(journal)
    {}

    int offlineDisk(std::string diskName, bool) override { return journal_.record("offlineDisk " + diskName); }
    int onlineDisk(std::string diskName, bool) override { return journal_.record("onlineDisk " + diskName); }
    int rescanDisks(bool a, bool b, bool c) override
    {
        return journal_.record(std::string("rescanDisks ") + (a ? "1" : "0") + " " + (b ? "1" : "0") + " " +
                               (c ? "1" : "0"));
    }
    int getFsMetadataFromMappedLuns(const std::map<std::string, bool>&, const std::map<std::string, std::string>&,
                                    std::vector<std::string>&) override
    {
        return journal_.record("getFsMetadataFromMappedLuns");
    }

private:
    core_testing::CallJournal& journal_;
};

} // namespace restore_testing
