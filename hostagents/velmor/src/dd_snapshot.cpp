#include "hostagents/velmor/src/dd_snapshot.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"

namespace {

constexpr platform::HRESULT kClassNotRegistered = static_cast<platform::HRESULT>(0x80040154);

// No shadow copy service can be reached from this build: the backup components are refused as the system refuses
// a class it does not have, so a run asked to read from a snapshot never reads the live volume instead.
platform::HRESULT createVssBackupComponents() { return kClassNotRegistered; }

platform::HRESULT report(FILE* err, const char* format, platform::HRESULT result)
{
    std::fprintf(err, format, SystemError(result).text());
    return result;
}

} // namespace

DdSnapshot::~DdSnapshot()
{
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
    comInitialized_ = true;
    // The rest of the road (writer metadata, the snapshot set, the path inside the snapshot) needs the service.
    (void)snapshotPath;
    return report(err, "CreateVssBackupComponents failed: %s\n", createVssBackupComponents());
}
