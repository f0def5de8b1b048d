/*
 * Takes CIFS shares through a backup in two passes. addAppForSnapshot_Impl handles one item: it
 * checks type and path, reads the options, settles the account, connects, and appends a CIFS
 * object to the application list only when all of that worked. identifyBackupTargets_Impl later
 * walks that list, connects again with the account stored in each object, and builds its volume
 * set. The staging size travels inside the CIFS object, while overhead and mount point are kept in
 * the service. The freeze, snapshot and unfreeze steps do nothing and report success.
 */
#include "hostagents/zurozira/das/win_cifs_backup_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/constants/database_option_names.h"
#include "hostagents/zurozira/core/format_string.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/das/cifs.h"
#include "hostagents/zurozira/common/numeric_option.h"
#include "hostagents/zurozira/das/share_path.h"
#include "hostagents/zurozira/disk/win_net_drive.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"

#include <limits>
#include <memory>

namespace {

// Returned by addAppForSnapshot_Impl for an item of another type, which keeps that case apart from
// the -1 of a CIFS item that failed.
constexpr int kNotProtectable = 22;
// No volume set could be made for the targets.
constexpr int kNoVolumeSet = 5000;
// 1073741824. The cast comes before the shift, so the products made with it are computed in 64
// bits.
constexpr uint64_t kBytesPerGiB = uint64_t(1) << 30;

} // namespace

WinCifsBackupService::WinCifsBackupService(ServiceProvider* provider, SessionContext* session)
    : DasBackupService(provider, session)
{}

WinCifsBackupService::~WinCifsBackupService() = default;

// The type alone decides; the name is only logged. The result is a truth value, not an error code,
// so 0 means no here.
int WinCifsBackupService::isProtectableApp(const std::string& name, const std::string& type)
{
    if (type != CIFS::kType)
        return 0;
    LOG_INFO("WinCifsBackupService::isProtectableApp: Supported appname %s apptype %s", name, type);
    return 1;
}

int WinCifsBackupService::checkApplication(BackupItem& item)
{
    return isProtectableApp(item.getName(), item.getType());
}

std::string WinCifsBackupService::getFilesetPath(const std::string& share) { return share; }

// This step and the three below return 0 without acting: no snapshot is made here.
int WinCifsBackupService::preFreezeApplications_Impl(ExecutionResult&) { return 0; }

int WinCifsBackupService::freezeFilesystems_Impl(ExecutionResult&) { return 0; }

int WinCifsBackupService::doSnapshot_Impl(ExecutionResult&) { return 0; }

int WinCifsBackupService::unfreezeFilesystems_Impl(ExecutionResult&) { return 0; }

// An option that is missing or empty is not an error: the size is then 0, and overhead and mount
// point are left as the service already has them.
void WinCifsBackupService::readStagingOptions(const std::string& options, uint64_t& stagingBytes)
{
    stagingBytes = 0;
    std::string value;
    std::optional<uint64_t> gib;
    // The limit passed along is the largest GiB count whose byte count fits 64 bits: (2^64 - 1) /
    // 2^30 = 17179869183.
    if (getOptionValue(options, DatabaseOptionNames::kStagingDiskSize, value) && !value.empty())
        gib = readLeadingNumber(DatabaseOptionNames::kStagingDiskSize, value,
                                std::numeric_limits<uint64_t>::max() / kBytesPerGiB);
    if (gib) {
        LOG_DEBUG("WinCifsBackupService: staging disk size: %Q\n", *gib);
        // A value of 5 gives 5 * 1073741824 = 5368709120 bytes.
        stagingBytes = *gib * kBytesPerGiB;
    } else {
        LOG_DEBUG("WinCifsBackupService: no staging disk size set\n");
    }

    // The string is shared by the three lookups, so it is emptied before each further one.
    value.clear();
    if (getOptionValue(options, DatabaseOptionNames::kStagingDiskOverheadAllocationPercentage, value) &&
        !value.empty()) {
        // The limit is 2147483647, the largest value that the cast to int32_t below can keep.
        std::optional<uint64_t> percent =
            readLeadingNumber(DatabaseOptionNames::kStagingDiskOverheadAllocationPercentage, value,
                              static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
        if (percent) {
            LOG_DEBUG("WinCifsBackupService: staging disk overhead allocation percentage: %Q\n", *percent);
            // Kept in the service rather than with the item; identifyBackupTargets_Impl reads it
            // back for each share it sets up.
            setStagingDiskOverhead(static_cast<int32_t>(*percent));
        }
    }

    value.clear();
    if (getOptionValue(options, DatabaseOptionNames::kStagingDiskMountPoint, value) && !value.empty()) {
        LOG_DEBUG("WinCifsBackupService: staging disk mount point: %s\n", value);
        setStagingDiskMountPoint(value);
    } else {
        LOG_DEBUG("WinCifsBackupService: no staging disk mount point set\n");
    }
}

int WinCifsBackupService::addAppForSnapshot_Impl(BackupItem& item, VirtualDisks&)
{
    // The item's name is the share's UNC path, and it serves below as connection target, file set
    // path and component name.
    const std::string share = item.getName();
    if (isProtectableApp(share, item.getType()) == 0)
        return kNotProtectable;
    LOG_INFO("WinCifsBackupService::addAppForSnapshot_Impl: appname %s apptype %s\n", share, item.getType());
    if (!isSharePath(share)) {
        // The copy reads below this path: one that can leave its share is refused before anything acts.
        LOG_ERROR("WinCifsBackupService: %s is not a share path\n", share);
        setErrorMsg(formatString(". %s is not the UNC path of a share", share));
        return -1;
    }

    const std::string options = item.getOptions();
    uint64_t stagingBytes = 0;
    readStagingOptions(options, stagingBytes);

    // The item's account replaces the host's as a pair: its user never goes with the host's password.
    std::string user;
    std::string password;
    // The presence of the option decides, not its value: once the item has a username, the host
    // account is not consulted. If its password option is missing, the password stays empty and
    // the check below refuses a named user.
    if (getOptionValue(options, "username", user)) {
        std::string protectedPassword;
        if (getOptionValue(options, "password", protectedPassword))
            password = decryptString(protectedPassword);
    } else if (!getAuthUserName().empty()) {
        user = getAuthUserName();
        password = getAuthPassword();
    } else {
        LOG_INFO("WinCifsBackupService::addAppForSnapshot_Impl: no user specified for backup\n");
    }
    // With no user at all the check passes, and the connection is tried without an account.
    if (!user.empty() && password.empty()) {
        // Also a password that does not decrypt: the share is never tried as a guest under the user's name.
        LOG_ERROR("WinCifsBackupService: no password for user %s\n", user);
        return -1;
    }

    // Declared at function level so that it stays in scope while the component is initialised
    // below; in a narrower scope it would be gone before the share is measured.
    WinNetDrive connection;
    if (!connection.connect(share, user, password)) {
        if (user.empty()) {
            setErrorMsg(". Both the host username and the Policy Option username are both blank.");
        } else {
            // The code is taken from the same object that made the failed attempt and turned into
            // readable text for the job's error message.
            SystemError error(static_cast<int32_t>(connection.getLastConnectionError()));
            setErrorMsg(formatString(". Unable to connect to %s as user %s: %s", share, user, error));
        }
        return -1;
    }

    auto fileset = std::make_shared<FilesetDesc>(getFilesetPath(share), "*", true, true);
    auto component =
        std::make_shared<PhysicalComponent>(share, share, "Mountpoint", "Filesystem Mountpoint", 0, 0, fileset);
    // A failure returns before anything is appended, so the application list holds only shares
    // whose component was initialised.
    if (int code = component->initialize(); code != 0) {
        LOG_WARN("WinCifsBackupService:addAppForSnapshot_Impl: pc->initialize() failed\n");
        return code;
    }
    // The object carries the account and the staging size onward: identifyBackupTargets_Impl has
    // no access to the item's options and takes both from here.
    auto cifs = std::make_shared<CIFS>(share, user, password);
    cifs->addPhysicalComponent(component);
    cifs->setStagingDiskSize(stagingBytes);
    getApplications().push_back(cifs);
    return 0;
}

int WinCifsBackupService::identifyBackupTargets_Impl(ExecutionResult&, ConfigFileTable&)
{
    for (const std::shared_ptr<Application>& application : getApplications()) {
        // The list is typed by the base class; entries that are not CIFS objects are passed over
        // without an error.
        auto cifs = std::dynamic_pointer_cast<CIFS>(application);
        if (!cifs)
            continue;
        // The share is measured under its own account while the connection lasts.
        WinNetDrive connection;
        // Without a user the left side is false and no connection is made, unlike in
        // addAppForSnapshot_Impl, which calls connect even then.
        if (!cifs->getUser().empty() && !connection.connect(cifs->getName(), cifs->getUser(), cifs->getPassword()))
            return -1;

        // The share and the growth percentage are set before initialize is called, and the size
        // handed to it is in bytes, 0 when the item gave none.
        auto stagingVolume = std::make_shared<BackupStagingVolume>();
        stagingVolume->addProtectableEntity(cifs);
        stagingVolume->setSizeGrowthPercent(getStagingDiskOverhead());
        if (int code = stagingVolume->initialize(cifs->getStagingDiskSize()); code != 0)
            return code;

        std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
        if (!volumeSet) {
            LOG_ERROR("WinCifsBackupService: no volume set can be made for the backup targets\n");
            return kNoVolumeSet;
        }
        // The staging volume and the uuid are in place before the live volume group is
        // initialised. The uuid is the share path itself, not a generated identifier.
        volumeSet->addStagingVolume(stagingVolume);
        volumeSet->setUuid(cifs->getName());
        if (int code = volumeSet->initializeLiveVolumeGroup(); code != 0)
            return code;
        LOG_INFO("WinCifsBackupService::identifyBackupTargets_Impl: stagingvolume uuid %s size %Q/%Q\n",
                 stagingVolume->getDetailsUuid(), stagingVolume->getDataSize(), stagingVolume->getStagingSize());
        // Reached only when each step above succeeded, so a half-built set is never added.
        addVolumeSet(volumeSet);
    }
    return 0;
}
