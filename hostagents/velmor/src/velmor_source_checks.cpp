// What a copy job looks at before it copies: when its snapshot was taken, whether the source can be read and the
// target read and written, whether the target lies on the volume it was given (also once the copy is over), and
// whether both volumes agree on 8.3 names; after a failure, whether the snapshot is still there.
#include "hostagents/platform/com.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/result_line_text.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_command.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/common/disk_access_checker.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/unc_path.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr int kExitSnapshotGone = 34;
constexpr int kExitSnapshotUnreadable = 37;
constexpr int kExitTargetUnwritable = 39;
constexpr int kExitInvalidArguments = 41;
constexpr int kExitTargetCorrupt = 50;

constexpr uint32_t kErrorDiskFull = 112;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;

const wchar_t* const kFileSystemKey = L"SYSTEM\\CurrentControlSet\\Control\\FileSystem";
const wchar_t* const kShortNameValue = L"NtfsDisable8dot3NameCreation";
// The value that leaves 8.3 names to each volume's own setting.
constexpr uint32_t kShortNamesPerVolume = 2;

// The walk copies a folder mount point as the mark it is and never reads the volume mounted there, so a target on a
// volume mounted below the source is no part of the source (each job's staging volume is mounted below the system
// volume that a system-state backup copies). The mount point is found from the target's text, so the target must
// also really lie below it: ".." or a link on the way may lead back into the source. False when where the target's
// volume is mounted cannot be told.
bool onVolumeMountedBelow(const std::wstring& source, const std::wstring& target, bool& below)
{
    std::wstring mountPoint;
    bool sourceHoldsMount = false;
    bool mountHoldsSource = false;
    bool mountHoldsTarget = false;
    if (!platform::getVolumePathNameW(target, mountPoint) ||
        !platform::folderContains(source, mountPoint, sourceHoldsMount) ||
        !platform::folderContains(mountPoint, source, mountHoldsSource) ||
        !platform::folderContains(mountPoint, target, mountHoldsTarget))
        return false;
    below = sourceHoldsMount && !mountHoldsSource && mountHoldsTarget;
    return true;
}

// A target inside the source would be copied into itself on every run; a source inside the target would be taken
// for something the source no longer has and deleted by the target's clean-up. Either ends the job before anything
// is created or deleted, and so does an overlap that cannot be ruled out.
// A live source that is not there (its snapshot stands for it) may be passed over: it holds nothing.
void refuseOverlap(const std::wstring& source, const std::wstring& target, bool mayBeMissing = false)
{
    bool targetInSource = false;
    bool sourceInTarget = false;
    if (!platform::folderContains(source, target, targetInSource) ||
        !platform::folderContains(target, source, sourceInTarget)) {
        SystemError error;
        if (mayBeMissing && error.isNotFound())
            return;
        LOG_WARN("Error: Cannot tell whether the source %s and the target %s overlap: %s\n", printableText(source),
                 printableText(target), error);
        throw ShutdownException(kExitInvalidArguments);
    }
    if (sourceInTarget) {
        LOG_WARN("Error: The source %s is the target %s or lies inside it; nothing was copied\n",
                 printableText(source), printableText(target));
        throw ShutdownException(kExitInvalidArguments);
    }
    bool mountedBelow = false;
    if (targetInSource && !onVolumeMountedBelow(source, target, mountedBelow)) {
        LOG_WARN("Error: Cannot tell whether the target %s lies on a volume mounted inside the source %s: %s\n",
                 printableText(target), printableText(source), SystemError());
        throw ShutdownException(kExitInvalidArguments);
    }
    if (targetInSource && !mountedBelow) {
        LOG_WARN("Error: The target %s lies inside the source %s; nothing was copied\n", printableText(target),
                 printableText(source));
        throw ShutdownException(kExitInvalidArguments);
    }
}

} // namespace

int64_t snapshotTimeFromFileTime(int64_t fileTime) { return fileTime / 10000000 - kEpochDifference; }

void VelmorCommand::findSnapshotCreationTime()
{
    const std::wstring& root = options_->snapshotPath;
    if (root.empty() || !(isShadowCopyDevicePath(root) || isClusterSharedVolumePath(root)))
        return;
    // Without the time the next job only loses its usable bitmap: no failure here fails the job.
    auto failed = [](const char* call, platform::HRESULT result) {
        LOG_WARN("Subsequent backups may not have a usable bitmap: %s failed: %s\n", call, SystemError(result));
    };
    std::shared_ptr<platform::VssBackupComponents> components;
    platform::HRESULT result = platform::createVssBackupComponents(components);
    if (!platform::succeeded(result))
        return failed("CreateVssBackupComponents", result);
    if (!platform::succeeded(result = components->initializeForBackup()))
        return failed("IVssBackupComponents::InitializeForBackup", result);
    platform::IVssEnumObject* enumerator = nullptr;
    result = components->query(GUID{}, platform::VSS_OBJECT_NONE, platform::VSS_OBJECT_SNAPSHOT, &enumerator);
    if (!platform::succeeded(result))
        return failed("IVssBackupComponents::Query", result);
    LOG_TRACE("Enumerating VSS snapshots to find %s\n", printableText(root));
    for (;;) {
        platform::VSS_OBJECT_PROP object;
        uint32_t fetched = 0;
        result = enumerator->Next(1, &object, &fetched);
        if (!platform::succeeded(result)) {
            failed("IVssEnumObject::Next", result);
            break;
        }
        if (fetched == 0)
            break;
        if (object.Type != platform::VSS_OBJECT_SNAPSHOT)
            continue;
        const std::wstring& device = object.Snap.m_pwszSnapshotDeviceObject;
        LOG_TRACE("Found VSS snapshot %s\n", printableText(device));
        if (canonicalPathKey(device) != canonicalPathKey(root))
            continue;
        LOG_DEBUG("Found matching VSS snapshot %s\n", printableText(device));
        snapshotCreationTime = snapshotTimeFromFileTime(object.Snap.m_tsCreationTimestamp);
        break;
    }
    enumerator->Release();
}

void VelmorCommand::checkSourceAndTarget()
{
    const VelmorOptions& options = *options_;
    const bool snapshot = !options.snapshotPath.empty();
    const std::wstring& source = sourceRoot();
    if (options.blockDeviceCopy) {
        File sourceDevice(source);
        if (!sourceDevice.open(File::kRead, File::kOpenExisting, 0)) {
            SystemError error;
            LOG_WARN("Failed to open source device %s: %s\n", printableText(source), error);
            throw ShutdownException(kExitSourceUnreadable);
        }
        File targetDevice(options.targetPath);
        if (!targetDevice.open(File::kWrite, File::kOpenExisting, 0)) {
            SystemError error;
            LOG_WARN("Failed to open target device %s: %s\n", printableText(options.targetPath), error);
            throw ShutdownException(kExitTargetUnwritable);
        }
        return;
    }

    if (!DiskAccessChecker(wideToAnsiString(source)).check())
        throw ShutdownException(snapshot ? kExitSnapshotUnreadable : kExitSourceUnreadable);
    if (!DiskAccessChecker(wideToAnsiString(options.targetPath)).check()) {
        const bool corrupt = SystemError::normalizeErrorCode(static_cast<int32_t>(platform::getLastError())) ==
                             static_cast<int32_t>(kErrorFileCorrupt);
        throw ShutdownException(corrupt ? kExitTargetCorrupt : kExitTargetUnreadable);
    }
    checkTargetVolume();
    refuseOverlap(source, options.targetPath);
    // A snapshot of a volume that holds the target holds a copy of the target too.
    if (snapshot)
        refuseOverlap(options.sourcePath, options.targetPath, true);
    if (std::shared_ptr<VolumeMap> map = options.getVolumeMap()) {
        for (const auto& entry : map->entries())
            refuseOverlap(entry.second.mountPoint, options.targetPath);
    }
    if (options.disableTargetWriteCheck)
        return;
    const std::wstring checkFile = appendPath(options.targetPath, L".talvoro_write_check");
    // The check file comes and goes in the target's root, whose times are the source root's after a walk and are
    // left alone by a copy of listed files: the root's times are put back.
    TargetRootTimes rootTimes(options.targetPath);
    {
        File file(checkFile);
        if (!file.open(File::kWrite, File::kCreateAlways, 0)) {
            SystemError error;
            LOG_WARN("Failed to create file %s: %s\n", printableText(checkFile), error);
            throw ShutdownException(error.code() == static_cast<int32_t>(kErrorDiskFull) ? kExitTargetFull
                                                                                         : kExitTargetUnwritable);
        }
    }
    removePath(checkFile, kRemoveAsFile | kRemoveMissingIsSuccess);
}

void VelmorCommand::checkTargetVolume()
{
    const VelmorOptions& options = *options_;
    if (options.targetVolume.empty())
        return;
    std::wstring mountPoint;
    std::wstring volume;
    if (!platform::getVolumePathNameW(options.targetPath, mountPoint) ||
        !platform::getVolumeNameForVolumeMountPointW(mountPoint, volume)) {
        LOG_WARN("Error: Cannot tell which volume the target %s lies on: %s\n", printableText(options.targetPath),
                 SystemError());
        throw ShutdownException(kExitTargetUnreadable);
    }
    if (!equalsNoCase(wideToUtf8(canonicalPathKey(volume)),
                      wideToUtf8(canonicalPathKey(toWString(options.targetVolume))))) {
        LOG_WARN("Error: The target %s lies on the volume %s, not on the volume %s it was given\n",
                 printableText(options.targetPath), printableText(volume), printableText(options.targetVolume));
        throw ShutdownException(kExitTargetUnreadable);
    }
}

VelmorCommand::TargetRootTimes::TargetRootTimes(const std::wstring& root)
    : handle_(
          platform::createFileW(root, platform::FILE_READ_ATTRIBUTES | platform::FILE_WRITE_ATTRIBUTES,
                                platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                                platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS))
{
    if (handle_ != platform::INVALID_HANDLE_VALUE && !platform::getFileTime(handle_, nullptr, &access_, &write_)) {
        platform::closeHandle(handle_);
        handle_ = platform::INVALID_HANDLE_VALUE;
    }
}

VelmorCommand::TargetRootTimes::~TargetRootTimes()
{
    if (handle_ == platform::INVALID_HANDLE_VALUE)
        return;
    if (!platform::setFileTime(handle_, nullptr, &access_, &write_))
        LOG_INFO("The times of the target's root could not be put back: %s\n", SystemError());
    platform::closeHandle(handle_);
}

void VelmorCommand::matchShortNameGeneration()
{
    const VelmorOptions& options = *options_;
    if (options.blockDeviceCopy || options.restore)
        return;
    const std::wstring& root = sourceRoot();
    if (isUncPath(wideToAnsiString(root)) || isUncPath(wideToAnsiString(options.targetPath)))
        return;
    // A shadow copy's device is no volume with a mount point to ask about; it holds what its volume held, 8.3 names
    // made by the volume's own setting, so the volume it was taken of answers for it.
    const bool deviceRoot = isShadowCopyDevicePath(root) || isClusterSharedVolumePath(root);
    const std::wstring& source = deviceRoot ? options.sourcePath : root;
    uint32_t setting = kShortNamesPerVolume;
    if (!RegistryExplorer().readRegistryDword(kFileSystemKey, kShortNameValue, setting))
        setting = kShortNamesPerVolume;
    if (setting != kShortNamesPerVolume)
        return;
    const bool sourceCreates = isShortNameCreationEnabled(source);
    const bool targetCreates = isShortNameCreationEnabled(options.targetPath);
    if (sourceCreates == targetCreates)
        return;
    LOG_INFO("%s short name generation on %s to match %s\n", sourceCreates ? "Enabling" : "Disabling",
             printableText(options.targetPath), printableText(source));
    setShortNameCreation(options.targetPath, sourceCreates);
}

int VelmorCommand::checkSnapshotRoot()
{
    std::wstring root = options_->snapshotPath;
    if (root.empty())
        return 0;
    if (root.back() != L'\\')
        root += L'\\';
    platform::FileStatus status;
    if (!platform::files().getStatus(wideToUtf8(root), status))
        return kExitSnapshotGone;
    return 0;
}
