/*
 * Stands in for the backup steps in tests: a step notes its name, then either returns a scripted
 * code or hands over to the base class. The test thread scripts codes and reads the steps while a
 * service thread may be running them, so those members are guarded by lock_. Steps that keep their
 * base behaviour ask hasCode first; without a code they record themselves and call the base, with
 * one they skip the base entirely. finishedResult drives an entry point through its two futures to
 * the final result.
 */
#include "hostagents/zurozira/services/testing/recording_backup_service.h"

#include "hostagents/zurozira/session/async_event.h"
#include "hostagents/zurozira/services/testing/test_connector.h"

#include <gtest/gtest.h>

namespace services_testing {

RecordingBackupService::RecordingBackupService(ServiceProvider* provider, SessionContext* session)
    : BackupService(provider, session)
{}

// A later call for the same step overwrites the earlier code. Zero counts as a set code: after
// setCode("freezeFilesystems", 0) the step answers 0 and the base body no longer runs.
void RecordingBackupService::setCode(const std::string& step, int code)
{
    std::lock_guard<std::mutex> guard(lock_);
    codes_[step] = code;
}

// The copy is made under the lock, so a test can walk it while the service thread goes on
// recording.
std::vector<std::string> RecordingBackupService::steps() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return steps_;
}

// Scripted codes and the recorded clean-up options stay in place; only the step list is emptied.
void RecordingBackupService::clearSteps()
{
    std::lock_guard<std::mutex> guard(lock_);
    steps_.clear();
}

// An empty function turns notification off. A step that has already copied the former observer in
// record still calls that one.
void RecordingBackupService::setStepObserver(std::function<void(const std::string& step)> observer)
{
    std::lock_guard<std::mutex> guard(lock_);
    observer_ = std::move(observer);
}

// step is what goes into the list and key is what the code is looked up by. Callers that drop the
// returned code because the base answers instead pass an empty key.
int RecordingBackupService::record(const std::string& step, const std::string& key)
{
    std::function<void(const std::string&)> observer;
    int code = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        steps_.push_back(step);
        auto found = codes_.find(key);
        code = found == codes_.end() ? 0 : found->second;
        observer = observer_;
    }
    // The observer runs after the lock is released, because std::mutex is not recursive: an
    // observer calling steps() or setCode() would otherwise deadlock. The step is already in the
    // list by now.
    if (observer)
        observer(step);
    return code;
}

// Tests for presence, not value, so that a scripted 0 can still replace a base body.
bool RecordingBackupService::hasCode(const std::string& key) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return codes_.count(key) != 0;
}

// Looks the code up directly instead of through record, so this check leaves no entry in steps()
// and does not reach the observer. With setCode("checkApplication db1", 7), the item db1 answers 7
// and an item without a code answers 0.
int RecordingBackupService::checkApplication(BackupItem& item)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = codes_.find("checkApplication " + item.getName());
    return found == codes_.end() ? 0 : found->second;
}

int RecordingBackupService::addAppForSnapshot_Impl(BackupItem& item, VirtualDisks&)
{
    // The item name is part of the key as well, so a test can fail one item alone: a code under
    // "addAppForSnapshot db1" leaves db2 at 0.
    std::string step = "addAppForSnapshot " + item.getName();
    return record(step, step);
}

int RecordingBackupService::identifyBackupTargets_Impl(ExecutionResult&, ConfigFileTable&)
{
    // The files are released before the step is recorded, so an observer told of this step sees
    // the releases done. The names must be in place before the step can run, since this loop reads
    // them without the lock.
    for (const std::string& name : releasedOnIdentify_)
        releaseConfigFile(name);
    return record("identifyBackupTargets", "identifyBackupTargets");
}

int RecordingBackupService::prepareStagingVolumes_Impl(ExecutionResult& result)
{
    // The step is recorded before the base body runs, so steps that the base triggers in turn
    // appear after it in the list.
    if (!hasCode("prepareStagingVolumes")) {
        record("prepareStagingVolumes", "");
        return BackupService::prepareStagingVolumes_Impl(result);
    }
    return record("prepareStagingVolumes", "prepareStagingVolumes");
}

int RecordingBackupService::preFreezeApplications_Impl(ExecutionResult& result)
{
    if (!hasCode("preFreezeApplications")) {
        record("preFreezeApplications", "");
        return BackupService::preFreezeApplications_Impl(result);
    }
    return record("preFreezeApplications", "preFreezeApplications");
}

int RecordingBackupService::postFreezeApplications_Impl(ExecutionResult& result)
{
    if (!hasCode("postFreezeApplications")) {
        record("postFreezeApplications", "");
        return BackupService::postFreezeApplications_Impl(result);
    }
    return record("postFreezeApplications", "postFreezeApplications");
}

int RecordingBackupService::saveLogicalVolumeMetadata()
{
    if (!hasCode("saveLogicalVolumeMetadata")) {
        record("saveLogicalVolumeMetadata", "");
        return BackupService::saveLogicalVolumeMetadata();
    }
    return record("saveLogicalVolumeMetadata", "saveLogicalVolumeMetadata");
}

// There is no code to answer with, so a code set for this step changes nothing and the base
// receives the time in either case.
void RecordingBackupService::setFreezeTime(const std::tm& localTime)
{
    record("setFreezeTime", "");
    BackupService::setFreezeTime(localTime);
}

// This step has no path to the base: without a scripted code it simply succeeds with 0 and leaves
// the result as it was given.
int RecordingBackupService::prepareApplications_Impl(ExecutionResult&)
{
    return record("prepareApplications", "prepareApplications");
}

int RecordingBackupService::freezeApplications_Impl(ExecutionResult&)
{
    return record("freezeApplications", "freezeApplications");
}

int RecordingBackupService::freezeFilesystems_Impl(ExecutionResult& result)
{
    if (!hasCode("freezeFilesystems")) {
        record("freezeFilesystems", "");
        return BackupService::freezeFilesystems_Impl(result);
    }
    return record("freezeFilesystems", "freezeFilesystems");
}

int RecordingBackupService::doSnapshot_Impl(ExecutionResult&) { return record("doSnapshot", "doSnapshot"); }

int RecordingBackupService::syncStagingVolumes_Impl(ExecutionResult&)
{
    return record("syncStagingVolumes", "syncStagingVolumes");
}

int RecordingBackupService::exportStagingVolumes_Impl(ExecutionResult&)
{
    return record("exportStagingVolumes", "exportStagingVolumes");
}

int RecordingBackupService::unfreezeApplications_Impl(ExecutionResult&)
{
    return record("unfreezeApplications", "unfreezeApplications");
}

int RecordingBackupService::unfreezeFilesystems_Impl(ExecutionResult& result)
{
    if (!hasCode("unfreezeFilesystems")) {
        record("unfreezeFilesystems", "");
        return BackupService::unfreezeFilesystems_Impl(result);
    }
    return record("unfreezeFilesystems", "unfreezeFilesystems");
}

std::vector<int32_t> RecordingBackupService::cleanupOptions() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return cleanupOptions_;
}

int RecordingBackupService::cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure)
{
    {
        // The option is kept before the choice below, so it is listed whether or not the base
        // clean-up runs. The inner block must end before hasCode, which takes the same
        // non-recursive lock.
        std::lock_guard<std::mutex> guard(lock_);
        cleanupOptions_.push_back(afterFailure);
    }
    if (!hasCode("cleanupPostSnapshot")) {
        record("cleanupPostSnapshot", "");
        return BackupService::cleanupPostSnapshot_Impl(result, afterFailure);
    }
    return record("cleanupPostSnapshot", "cleanupPostSnapshot");
}

// The file table is left as the caller passed it; a test that needs entries has to supply them
// another way.
int RecordingBackupService::getBackupConfigFiles_Impl(ExecutionResult&, ConfigFileTable&)
{
    return record("getBackupConfigFiles", "getBackupConfigFiles");
}

int RecordingBackupService::postSendAppMetadata_Impl(ExecutionResult& result)
{
    if (!hasCode("postSendAppMetadata")) {
        record("postSendAppMetadata", "");
        return BackupService::postSendAppMetadata_Impl(result);
    }
    return record("postSendAppMetadata", "postSendAppMetadata");
}

ExecutionResult finishedResult(const std::function<int(const BackupService::Started&)>& entryPoint)
{
    BackupService::Started started;
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a result. After a failure here the waits below are still tried.
    EXPECT_EQ(entryPoint(started), 0);
    ExecutionContext context;
    EXPECT_TRUE(waitFor(started, context));
    ExecutionResult result;
    // A context without an event has nothing more to wait for, so the default-constructed result
    // is returned.
    if (context.getEvent()) {
        EXPECT_TRUE(waitFor(context.getEvent()->getFuture(), result));
    }
    return result;
}

} // namespace services_testing
