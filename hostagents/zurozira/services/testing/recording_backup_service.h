#pragma once
// A backup service for tests: records every step it runs ("<step>" or "<step> <item name>") and answers each with
// the code a test set for it (0 by default). The default steps of the base run unless a code is set for them.
#include "hostagents/zurozira/services/backup_service.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace services_testing {

class RecordingBackupService : public BackupService {
public:
    explicit RecordingBackupService(ServiceProvider* provider = nullptr, SessionContext* session = nullptr);

    // The code a step answers with; for a default step, setting one replaces the base's body.
    void setCode(const std::string& step, int code);
    std::vector<std::string> steps() const;
    // The options that cleanupPostSnapshot was given, in order.
    std::vector<int32_t> cleanupOptions() const;
    void clearSteps();
    // Called (on the thread that runs the step) with every step as it is recorded; for tests that put the steps
    // of several services and scripts into one order.
    void setStepObserver(std::function<void(const std::string& step)> observer);
    // The job's configuration files that the identify step reports replaced.
    void setReleasedOnIdentify(std::vector<std::string> names) { releasedOnIdentify_ = std::move(names); }

    // The code set for the item's name under "checkApplication", else 0.
    int checkApplication(BackupItem& item) override;
    int addAppForSnapshot_Impl(BackupItem& item, VirtualDisks& virtualDisks) override;
    int identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets) override;
    int prepareStagingVolumes_Impl(ExecutionResult& result) override;
    int prepareApplications_Impl(ExecutionResult& result) override;
    int preFreezeApplications_Impl(ExecutionResult& result) override;
    int postFreezeApplications_Impl(ExecutionResult& result) override;
    int saveLogicalVolumeMetadata() override;
    // Recorded as "setFreezeTime".
    void setFreezeTime(const std::tm& localTime) override;
    int freezeApplications_Impl(ExecutionResult& result) override;
    int freezeFilesystems_Impl(ExecutionResult& result) override;
    int doSnapshot_Impl(ExecutionResult& result) override;
    int syncStagingVolumes_Impl(ExecutionResult& result) override;
    int exportStagingVolumes_Impl(ExecutionResult& result) override;
    int unfreezeApplications_Impl(ExecutionResult& result) override;
    int unfreezeFilesystems_Impl(ExecutionResult& result) override;
    int cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure) override;
    int getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files) override;
    int postSendAppMetadata_Impl(ExecutionResult& result) override;

private:
    int record(const std::string& step, const std::string& key);
    bool hasCode(const std::string& key) const;

    mutable std::mutex lock_;
    std::map<std::string, int> codes_;
    std::vector<std::string> steps_;
    std::vector<int32_t> cleanupOptions_;
    std::function<void(const std::string& step)> observer_;
    std::vector<std::string> releasedOnIdentify_;
};

// Calls one entry point of a backup service with a new future and waits (with a generous limit) for the step's
// finished result; a failed expectation when the entry point refuses or a future never comes.
ExecutionResult finishedResult(const std::function<int(const BackupService::Started&)>& entryPoint);

} // namespace services_testing
