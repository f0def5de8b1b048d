#include "hostagents/zurozira/services/generic_backup_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"

#include <string>

namespace {

constexpr const char* kGenericType = "Generic";
constexpr uint64_t kExtentStartOffset = 100;
constexpr uint64_t kExtentLength = 100;
// No volume set could be made for the targets.
constexpr int kNoVolumeSet = 5000;

// The LUNs of one item's options: "vuid0", "vuid1" ... up to the first missing key or empty value.
void appendLunExtents(const std::string& options, std::vector<LunExtent>& extents)
{
    std::string value;
    if (!getOptionValue(options, "vuid0", value))
        return;
    for (int n = 1; !value.empty(); ++n) {
        // A value may carry a prefix before its first ":".
        size_t colon = value.find(':');
        std::string lun = colon == std::string::npos ? value : value.substr(colon + 1);
        LOG_INFO("GenericBackupService:vuid: %s", lun);
        // The extent keeps the identifier in upper case.
        extents.emplace_back(lun, kExtentStartOffset, kExtentLength);
        if (!getOptionValue(options, "vuid" + std::to_string(n), value))
            break;
    }
}

} // namespace

GenericBackupService::GenericBackupService(ServiceProvider* provider, SessionContext* session)
    : BackupService(provider, session)
{}

int GenericBackupService::checkApplication(BackupItem& item) { return item.getType() == kGenericType ? 1 : 0; }

int GenericBackupService::addAppForSnapshot_Impl(BackupItem& item, VirtualDisks&)
{
    getApplications().push_back(std::make_shared<Application>(item.getName(), "", item.getType(), item.getType(), ""));
    appOptions_.push_back(item.getOptions());
    return 0;
}

int GenericBackupService::identifyBackupTargets_Impl(ExecutionResult&, ConfigFileTable&)
{
    std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
    if (!volumeSet) {
        LOG_ERROR("GenericBackupService: no volume set can be made for the backup targets\n");
        return kNoVolumeSet;
    }
    LOG_INFO("GenericBackupService: Populating LunExtents for BackupTargets\n");
    // Every accepted item's LUNs: a later item must not drop an earlier one's from the backup.
    std::vector<LunExtent> extents;
    for (const std::string& options : appOptions_)
        appendLunExtents(options, extents);
    volumeSet->setLunExtents(std::move(extents));
    addVolumeSet(volumeSet);
    return 0;
}

int GenericBackupService::prepareApplications_Impl(ExecutionResult&) { return 0; }

int GenericBackupService::freezeApplications_Impl(ExecutionResult&) { return 0; }

int GenericBackupService::doSnapshot_Impl(ExecutionResult&) { return 0; }

int GenericBackupService::syncStagingVolumes_Impl(ExecutionResult&) { return 0; }

int GenericBackupService::exportStagingVolumes_Impl(ExecutionResult&) { return 0; }

int GenericBackupService::unfreezeApplications_Impl(ExecutionResult&) { return 0; }

int GenericBackupService::getBackupConfigFiles_Impl(ExecutionResult&, ConfigFileTable&) { return 0; }
