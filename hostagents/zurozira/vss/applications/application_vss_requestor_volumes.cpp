// The host's own data as applications: each fixed volume as a file system, and the system state.
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/vss_file_descriptor.h"
#include "rux/common/utils/string_utils.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kDriveStringsLength = 10240;
constexpr const char* kApplicationVssRequestorVolumesFileSystemType = "FileSystem";
constexpr const char* kSystemStateType = "SystemState";

std::string driveTypeName(uint32_t type)
{
    static const char* const kNames[] = {"DRIVE_UNKNOWN", "DRIVE_NO_ROOT_DIR", "DRIVE_REMOVABLE", "DRIVE_FIXED",
                                         "DRIVE_REMOTE",  "DRIVE_CDROM",       "DRIVE_RAMDISK"};
    return type < std::size(kNames) ? kNames[type] : std::to_string(type);
}

// The volume the disk manager marks as the boot volume; empty when it knows none. Taking the manager reloads the
// disk service first when it was restarted underneath the agent.
std::string bootVolume()
{
    OsdepVdsManager* manager = getVdsManager();
    return manager ? manager->getBootVolume() : std::string();
}

// The drive roots ("C:\", ...) in the order the system gives them; false with the thread's last error.
bool readDriveRoots(std::vector<std::string>& roots)
{
    std::vector<wchar_t> buffer(kDriveStringsLength, L'\0');
    uint32_t length = platform::getLogicalDriveStringsW(kDriveStringsLength, buffer.data());
    if (length == 0 || length > kDriveStringsLength)
        return false;
    for (const wchar_t* root = buffer.data(); *root != L'\0'; root += std::wcslen(root) + 1)
        roots.push_back(platform::toUtf8(root));
    return true;
}

} // namespace

int32_t ApplicationVssRequestor::discoverLogicalVolumes(ApplicationList& applications)
{
    std::vector<std::string> roots;
    if (!readDriveRoots(roots)) {
        SystemError error;
        setErrorMsg("Discover File Systems failed: " + error.message());
        int32_t code = error.code();
        // A failure must never read as success: without a Windows error it is still one.
        if (code == 0)
            return platform::E_FAIL;
        return code > 0 ? platform::hresultFromWin32(static_cast<uint32_t>(code)) : code;
    }
    LOG_DEBUG("Discovering logical volumes present in the system\n");
    std::deque<std::string> queue(roots.begin(), roots.end());
    // Each volume found with its mount path: a mount path below one of them that holds the same volume again only
    // leads round a loop of mount points (a volume mounted in its own folder, or in a folder of a volume mounted in
    // it), which would never end.
    std::vector<std::pair<std::string, std::string>> found;
    auto leadsBack = [&found](const std::string& path, const std::string& volume) {
        for (const auto& [foundPath, foundVolume] : found)
            if (foundVolume == volume && startsWithNoCase(path, foundPath))
                return true;
        return false;
    };
    while (!queue.empty()) {
        const std::string root = queue.front();
        queue.pop_front();
        uint32_t type = platform::getDriveTypeW(platform::fromUtf8(root));
        if (type != platform::DRIVE_FIXED) {
            LOG_DEBUG("Found logical volume %s: Not a fixed disk (%s)\n", root, driveTypeName(type));
            continue;
        }
        std::string mountPath, volume;
        int32_t hr = VssFileDescriptor::findVolumeProp(root, mountPath, volume);
        if (hr != 0) {
            LOG_WARN("Failed validating logical volume %s: %s\n", root, SystemError(hr).message());
            continue;
        }
        auto application =
            std::make_shared<VssApplication>(mountPath, "", kApplicationVssRequestorVolumesFileSystemType,
                                             kApplicationVssRequestorVolumesFileSystemType, "", "");
        const std::string boot = bootVolume();
        if (!boot.empty() && equalsNoCase(boot, volume))
            application->setBootVolume();
        applications.push_back(application);
        application->addChildName(volume);
        found.emplace_back(mountPath, volume);
        LOG_DEBUG("Found logical volume %s (%s)\n", mountPath, volume);

        // Volumes mounted in folders of this one come after those found before them.
        std::vector<std::wstring> folders;
        if (!platform::findVolumeMountPoints(platform::fromUtf8(volume), folders))
            continue;
        for (const std::wstring& folder : folders) {
            std::string mountedPath, mountedVolume;
            if (VssFileDescriptor::findVolumeProp(mountPath + platform::toUtf8(folder), mountedPath, mountedVolume) ==
                    0 &&
                mountedVolume != volume && !leadsBack(mountedPath, mountedVolume))
                queue.push_back(mountedPath);
        }
    }
    LOG_DEBUG("Discovered all logical volumes present in the system\n");
    return 0;
}

int32_t ApplicationVssRequestor::discoverSystemStateApplication(ApplicationList& applications)
{
    std::string name;
    if (!platform::computerNameDnsFullyQualified(name))
        name.clear();
    auto application = std::make_shared<VssApplication>(name, "", kSystemStateType, kSystemStateType, "", "");
    const std::string boot = bootVolume();
    application->addLogicalComponent(
        std::make_shared<LogicalComponent>(boot, boot, kApplicationVssRequestorVolumesFileSystemType,
                                           kApplicationVssRequestorVolumesFileSystemType, 0, 0));
    application->addChildName(boot);
    applications.push_back(application);
    return 0;
}
