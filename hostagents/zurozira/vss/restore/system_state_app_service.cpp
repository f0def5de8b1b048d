/*
 * Readies the system volume before a backup, works out which database files the system state's
 * copy leaves out, and answers whether a restore is possible. The preparation asks the disk
 * manager first and the requestor after it, so shadow storage is touched only once onlineVolume
 * has returned 0. The exclusions come from the owner's discovery, filtered by the helpers below.
 * The one state kept between calls is systemVolumeOnlined_.
 */
#include "hostagents/zurozira/vss/restore/system_state_app_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>

namespace {

bool isSystemState(const std::shared_ptr<Application>& application)
{
    return application && equalsNoCase(application->getType(), AppService::kSystemState);
}

// The databases whose files the system state's copy leaves out: SQL Server's user databases and Exchange's.
bool isExcludedDatabase(const std::shared_ptr<Application>& application)
{
    if (!application)
        return false;
    const std::string& type = application->getType();
    // SQL Server's own system databases give false here, so their files stay in the system state's
    // copy.
    if (type == VssWriterNames::kSqlServerWriter)
        return !isSqlSystemDatabase(application);
    return type == VssWriterNames::kExchangeWriter || type == VssWriterNames::kExchangeReplicaWriter;
}

} // namespace

bool SystemStateAppService::supportsWriter(const std::string& writerName) { return writerName == kSystemState; }

int SystemStateAppService::prepareApplicationsForBackup(const ApplicationList& applications, const std::string&,
                                                        const std::string&)
{
    // Checked before the disk manager is asked for, so a backup without system state gives 0 even
    // where there is no manager.
    if (std::none_of(applications.begin(), applications.end(), isSystemState))
        return 0;
    OsdepVdsManager* manager = getVdsManager();
    if (!manager) {
        LOG_WARN("SystemStateAppService - prepareApplicationsForBackup: no disk manager\n");
        return -1;
    }
    const std::string systemVolume = manager->getSystemVolume();
    const std::string bootVolume = manager->getBootVolume();
    // A system volume of its own exists only on an MBR disk; on GPT its partition is the EFI one, which VSS skips.
    if (systemVolume.empty() || equalsNoCase(systemVolume, bootVolume) || manager->isBootDiskGPT())
        return 0;

    const int code = manager->onlineVolume(systemVolume, systemVolumeOnlined_);
    if (code != 0) {
        LOG_WARN("SystemStateAppService - prepareApplicationsForBackup failed to online system volume %s err: %d\n",
                 systemVolume, code);
        return code;
    }
    VssRequestor* requestor = getRequestor();
    // A missing requestor counts as a failure as well: its -1 is logged as 0xffffffff and the
    // preparation still gives 0.
    const int32_t result = requestor ? requestor->clearVssShadowStorageSize(systemVolume) : -1;
    if (result < 0)
        LOG_INFO("SystemStateAppService - prepareApplicationsForBackup failed to add shadowstorage for system volume "
                 "%s err: 0x%x\n",
                 systemVolume, static_cast<uint32_t>(result));
    return 0;
}

std::vector<std::string> SystemStateAppService::getExcludeFileList(const ApplicationList& applications,
                                                                   const std::string& volume)
{
    std::vector<std::string> files;
    AppServiceOwner* owner = getOwner();
    for (const std::shared_ptr<Application>& application : applications) {
        if (!owner || !isSystemState(application))
            continue;
        // The databases come from the owner's whole discovery and not from the list passed in, so
        // one that this backup does not name is left out too.
        for (const std::shared_ptr<Application>& discovered : owner->ownerDiscoveredApplications())
            if (isExcludedDatabase(discovered))
                getFileListForApplication(discovered, volume, files, true);
    }
    // A writer's "every file of the folder" excludes the folder itself.
    for (std::string& file : files) {
        // E:\data\* is cut at its last backslash to E:\data, while E:\data\*.mdf has more than the
        // star after it and stays whole.
        const size_t slash = file.rfind('\\');
        if (slash != std::string::npos && file.compare(slash + 1, std::string::npos, "*") == 0)
            file.erase(slash);
    }
    return files;
}

bool SystemStateAppService::isRestoreSupported(const ApplicationList& applications)
{
    for (const std::shared_ptr<Application>& application : applications)
        if (application && application->getType() == kSystemState)
            return false;
    return true;
}
