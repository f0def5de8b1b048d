/*
 * Makes a VSS shadow copy of the volume holding dd's input and works out where that input lies
 * inside it. The requester calls in create follow the order VSS demands, from COM set-up to the
 * snapshot itself. The three asynchronous steps each go through waitFor before the next call, and
 * report prints a failed step's line and hands its code back. After a failure, comInitialized_ and
 * components_ still hold what was acquired, for the destructor to give up.
 */
#include "hostagents/velmor/src/dd_snapshot.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"

namespace {

// The format needs exactly one %s, for the result's text; returning the code lets a caller print
// and leave in one statement.
platform::HRESULT report(FILE* err, const char* format, platform::HRESULT result)
{
    std::fprintf(err, format, SystemError(result).text());
    return result;
}

// Waits without a limit for the operation and asks how it ended; 0 only when it finished.
platform::HRESULT waitFor(const std::shared_ptr<platform::VssAsync>& async, FILE* err, const char* waitFailed)
{
    platform::HRESULT result = async->wait(platform::INFINITE_WAIT);
    if (!platform::succeeded(result))
        return report(err, waitFailed, result);
    platform::HRESULT status = 0;
    result = async->queryStatus(status);
    if (!platform::succeeded(result))
        return report(err, "QueryStatus failed: %s\n", result);
    // Some success codes do not mean finished, such as the one for a cancelled operation. They
    // become VSS_E_UNEXPECTED, so that an incomplete step never looks like a success; a failing
    // status is passed on unchanged.
    if (status != platform::VSS_S_ASYNC_FINISHED)
        return report(err, "QueryStatus failed: %s\n",
                      platform::succeeded(status) ? platform::VSS_E_UNEXPECTED : status);
    return 0;
}

} // namespace

DdSnapshot::~DdSnapshot()
{
    components_.reset(); // released while COM is still initialised
    if (comInitialized_)
        platform::coUninitialize();
}

int32_t DdSnapshot::create(const std::wstring& inputPath, std::wstring& snapshotPath, FILE* err)
{
    std::wstring volumePath;
    if (!platform::getVolumePathNameW(inputPath, volumePath)) {
        SystemError error;
        std::fprintf(err, "GetVolumePathName(%s) failed: %s\n", platform::toUtf8(inputPath).c_str(), error.text());
        return platform::hresultFromWin32(static_cast<uint32_t>(error.code()));
    }
    platform::HRESULT result = platform::coInitializeEx(platform::COINIT_MULTITHREADED);
    if (!platform::succeeded(result))
        return report(err, "CoInitialize failed: %s\n", result);
    // Set only after success, which includes S_FALSE on a thread already initialised: that call
    // too must be balanced by coUninitialize.
    comInitialized_ = true;
    if (!platform::succeeded(result = platform::createVssBackupComponents(components_)))
        return report(err, "CreateVssBackupComponents failed: %s\n", result);
    if (!platform::succeeded(result = components_->initializeForBackup()))
        return report(err, "InitializeForBackup failed: %s\n", result);
    if (!platform::succeeded(result = components_->setContext(platform::VSS_CTX_BACKUP)))
        return report(err, "SetContext failed: %s\n", result);
    std::shared_ptr<platform::VssAsync> async;
    if (!platform::succeeded(result = components_->gatherWriterMetadata(async)))
        return report(err, "GatherWriterMetadata failed: %s\n", result);
    if ((result = waitFor(async, err, "Wait failed: %s\n")) != 0)
        return result;
    GUID setId{}, snapshotId{};
    if (!platform::succeeded(result = components_->startSnapshotSet(setId)))
        return report(err, "StartSnapshotSet failed: %s\n", result);
    // The null provider id leaves the choice of provider to VSS; the snapshotId filled here is the
    // key to the snapshot's properties later.
    if (!platform::succeeded(result = components_->addToSnapshotSet(volumePath, GUID{}, snapshotId))) {
        std::fprintf(err, "AddToSnapshotSet(%s) failed: %s\n", platform::toUtf8(volumePath).c_str(),
                     SystemError(result).text());
        return result;
    }
    if (!platform::succeeded(result = components_->setBackupState(false, false, platform::VSS_BT_FULL, false)))
        return report(err, "SetBackupState failed: %s\n", result);
    if (!platform::succeeded(result = components_->prepareForBackup(async)))
        return report(err, "PrepareForBackup failed: %s\n", result);
    if ((result = waitFor(async, err, "PrepareForBackup failed: %s\n")) != 0)
        return result;
    if (!platform::succeeded(result = components_->doSnapshotSet(async)))
        return report(err, "DoSnapshotSet failed: %s\n", result);
    if ((result = waitFor(async, err, "DoSnapshotSet/Wait failed: %s\n")) != 0)
        return result;
    platform::VSS_SNAPSHOT_PROP properties;
    if (!platform::succeeded(result = components_->getSnapshotProperties(snapshotId, properties)))
        return report(err, "GetSnapshotProperties failed: %s\n", result);
    // The input's place inside the snapshot: the device, then what follows the volume's mount point.
    std::wstring rest = inputPath.substr(std::min(inputPath.size(), volumePath.size()));
    snapshotPath = properties.m_pwszSnapshotDeviceObject + L"\\" + rest;
    return 0;
}
