// The machine and its staging volumes: which items the connector takes, their staging options, the files of the
// machine by volume, the volume set, and the production checkpoint.
#include "hostagents/zurozira/virtualization/rct_backup_service.h"

#include "hostagents/platform/system_time.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/hyperv/virtual_machine_snapshot.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/vss/backup/hyperv_rct_decision.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>

namespace {

constexpr uint64_t kRctGiB = 1073741824ull;
constexpr uint64_t kRctSectorBytes = 512;
constexpr const char* kRctCheckpointPrefix = "Talvoro Backup Job";
constexpr const char* kStagingDiskSizeOption = "stagingdisksize";
constexpr const char* kStagingOverheadOption = "stagingdiskoverheadallocationpercentage";
constexpr const char* kStagingMountPointOption = "stagingdiskmountpoint";
constexpr const char* kBootVolumeSnapshotOption = "bootvolumesnapshot";
constexpr const char* kAppConsistencyOption = "appconsistency";
constexpr const char* kRctNotSet = "<not set>";

// A text of decimal digits only (no sign, no blank) whose value fits 64 bits.
bool readUnsignedDecimal(const std::string& text, uint64_t& value)
{
    // The digit test comes first, so that "-1" or " 5" is refused whatever the parser accepts.
    // `value` is left alone on a refusal.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const std::optional<unsigned long long> parsed = parseUnsignedLongLong(text);
    if (!parsed)
        return false;
    value = *parsed;
    return true;
}

// The option's value, or "" when it is absent.
std::string rctOption(const std::string& options, const char* key)
{
    std::string value;
    // Absent and empty end up the same, so readStagingOptions takes "" as not set and leaves the
    // present setting as it is.
    if (!getOptionValue(options, key, value))
        value.clear();
    return value;
}

// A network path: "\\?\UNC...", or two backslashes that begin neither "\\?\" nor "\\.\".
bool isNetworkPath(const std::wstring& path)
{
    // Has to come first, because the test below rules out whatever begins with "\\?\", as this
    // form does. So "\\host\share" and "\\?\UNC\host\share" are network paths, while "\\?\C:\vm"
    // is not.
    if (path.rfind(L"\\\\?\\UNC", 0) == 0)
        return true;
    return path.rfind(L"\\\\", 0) == 0 && path.rfind(L"\\\\?\\", 0) != 0 && path.rfind(L"\\\\.\\", 0) != 0;
}

std::string joinVolumeNames(const std::set<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

} // namespace

RctBackupService::RctBackupService(ServiceProvider* provider, SessionContext* session)
    : BackupService(provider, session)
{}

RctBackupService::~RctBackupService() = default;

// deleteUnconvertedCheckpoint is called once the whole base service has returned, on success and
// on failure alike, so the early returns of the steps below need not call it themselves. The code
// reported is the base's.
int RctBackupService::svc()
{
    const int code = BackupService::svc();
    deleteUnconvertedCheckpoint("the service ends");
    return code;
}

// A machine is taken only if its item has the Hyper-V writer's type, useRctForVm chooses it for
// this job, and it can make production checkpoints, which freezeApplications_Impl depends on. The
// decision goes through a shared cache instance, with an empty job name when there is no session.
bool RctBackupService::isAppSupported(const BackupItem& item)
{
    if (!equalsNoCase(item.getType(), VssWriterNames::kHyperVWriter))
        return false;
    const std::string jobName = getSession() ? getSession()->getJobName() : std::string();
    bool productionCheckpoints = false;
    if (!useRctForVm(HyperVRctDecisionCache::instance(), jobName, item.getName(), item.getPath(),
                     &productionCheckpoints))
        return false;
    if (!productionCheckpoints) {
        LOG_INFO("RctBackupService::isAppSupported: The connector is configured to only support RCT Hyper-V backups "
                 "but VM %s does not support Production Checkpoints",
                 item.getName());
        return false;
    }
    LOG_INFO("RctBackupService::isAppSupported: Hyper-V VM %s will be backed up using native Hyper-V Checkpoints "
             "and RCT",
             item.getName());
    return true;
}

int RctBackupService::checkApplication(BackupItem& item) { return isAppSupported(item) ? 1 : 0; }

// The service handles one machine: addAppForSnapshot_Impl adds an application only while there is
// none, so the front is the one it added. Null before that.
std::shared_ptr<Application> RctBackupService::getApplication()
{
    Applications& applications = getApplications();
    return applications.empty() ? nullptr : applications.front();
}

// Reads the item's options into the service. An absent option changes nothing; a bad number is
// logged and makes the result kInvalidParameter, with the text kept in optionErrorText_ for the
// callers to pass on.
int RctBackupService::readStagingOptions(const BackupItem& item)
{
    const std::string options = item.getOptions();
    int code = 0;
    // Only the first refusal is kept; the other options are still read.
    auto refuse = [&](const char* option, const std::string& value, const char* wanted) {
        const std::string text = "RctBackupService: the option " + std::string(option) + " of " + item.getName() +
                                 " has the value \"" + value + "\", which is not " + wanted;
        LOG_ERROR("%s", text);
        if (code == 0) {
            code = kInvalidParameter;
            optionErrorText_ = text;
        }
    };

    const std::string size = rctOption(options, kStagingDiskSizeOption);
    if (!size.empty()) {
        uint64_t gib = 0;
        // UINT64_MAX / 2^30 is 17179869183, so that many GiB still fits and 17179869184 is refused
        // before the multiplication could wrap. A size of 0 is accepted, and computeStagingSize
        // then works the size out from the disks.
        if (!readUnsignedDecimal(size, gib) || gib > UINT64_MAX / kRctGiB)
            refuse(kStagingDiskSizeOption, size, "an unsigned decimal number of GiB whose bytes fit 64 bits");
        else
            setStagingDiskSize(gib * kRctGiB);
    }
    const std::string overhead = rctOption(options, kStagingOverheadOption);
    if (!overhead.empty()) {
        uint64_t percent = 0;
        if (!readUnsignedDecimal(overhead, percent) || percent > INT32_MAX)
            refuse(kStagingOverheadOption, overhead, "an unsigned decimal percentage up to 2147483647");
        else
            setStagingDiskOverhead(static_cast<int32_t>(percent));
    }
    const std::string mountPoint = rctOption(options, kStagingMountPointOption);
    if (!mountPoint.empty())
        setStagingDiskMountPoint(mountPoint);
    const std::string bootVolume = rctOption(options, kBootVolumeSnapshotOption);
    if (!bootVolume.empty()) {
        setBootVolumeSnapshot(bootVolume);
        bootVolumeSnapshot_ = equalsNoCase(bootVolume, "yes");
    }
    const std::string consistency = rctOption(options, kAppConsistencyOption);
    // Unlike the numbers, an unknown word is not refused: it turns application consistency off,
    // and the checkpoint is then crash consistent.
    if (!consistency.empty())
        appConsistent_ = consistency == "1" || equalsNoCase(consistency, "true") || equalsNoCase(consistency, "yes") ||
                         equalsNoCase(consistency, "on");

    auto shown = [](const std::string& value) { return value.empty() ? std::string(kRctNotSet) : value; };
    LOG_DEBUG("RctBackupService: %s: staging disk size: %s, overhead allocation %%: %s, mount point: %s, bootvolume "
              "snapshot: %s, appconsistency: %s",
              item.getName(), size.empty() ? std::string(kRctNotSet) : size + "GB", shown(overhead),
              shown(mountPoint), shown(bootVolume), shown(consistency));
    return code;
}

// Stores the machine's name and path in an application, by which later steps look it up through
// findMachine. A second item is ignored with a warning and still returns 0.
int RctBackupService::addAppForSnapshot_Impl(BackupItem& item, VirtualDisks&)
{
    LOG_INFO("RctBackupService::addAppForSnapshot_Impl: appname %s apptype %s", item.getName(), item.getType());
    if (getApplication()) {
        LOG_WARN("RctBackupService::addAppForSnapshot_Impl: Cannot add appname %s apptype %s because an app has "
                 "already been added",
                 item.getName(), item.getType());
        return 0;
    }
    // A bad option does not keep the application from being added: the error is returned here and
    // again by identifyBackupTargets_Impl, which stops before it gathers any files.
    optionError_ = readStagingOptions(item);
    if (optionError_ != 0)
        setErrorMsg(optionErrorText_);

    auto application = std::make_shared<VssApplication>(item.getName(), item.getName(), item.getType(),
                                                        item.getType(), item.getPath(), item.getPath());
    // A machine that is not found now is looked up again by every later step.
    application->setVMDetails(HypervManagementService::create()->getVirtualMachine(item.getName(), item.getPath()));
    getApplications().push_back(application);
    return optionError_;
}

// Looks the machine up afresh on each call rather than using the details stored when it was added.
// Null when no application was added.
std::shared_ptr<VirtualMachine> RctBackupService::findMachine(HypervManagementService& hyperv)
{
    std::shared_ptr<Application> application = getApplication();
    return application ? hyperv.getVirtualMachine(application->getName(), application->getPath()) : nullptr;
}

// Rebuilds filesByVolume_, the machine's files grouped by the volume they lie on. It runs twice:
// in identifyBackupTargets_Impl, and in freezeApplications_Impl once checkpoint_ is set, when the
// files asked for are those of a backup from the checkpoint. If the machine or its list cannot be
// had, the earlier grouping stays.
int RctBackupService::populateFileList()
{
    std::shared_ptr<HypervManagementService> hyperv = HypervManagementService::create();
    std::shared_ptr<VirtualMachine> machine = findMachine(*hyperv);
    if (!machine)
        return kVmNotFound;
    std::vector<VmBackupFile> files;
    if (!hyperv->getFilesToBackup(machine, checkpoint_ ? kVmBackupFromCheckpoint : kVmBackupWithoutCheckpoint, files))
        return kFileListUnavailable;

    // The names must be taken before the clear, as they are what the staging volumes were made
    // for. On the first run the set is empty and the comparison below is skipped; later, {C, D}
    // against {C} fails the backup.
    std::set<std::string> before;
    for (const auto& entry : filesByVolume_)
        before.insert(entry.first);
    filesByVolume_.clear();
    for (VmBackupFile& file : files)
        filesByVolume_[file.volume].push_back(std::move(file));
    std::set<std::string> after;
    for (const auto& entry : filesByVolume_)
        after.insert(entry.first);
    // A volume that came or went since the staging volumes were made has none to be copied onto.
    if (!before.empty() && before != after) {
        LOG_WARN("populateFileList: List of volumes changed between identify and sync: {%s} vs. {%s}",
                 joinVolumeNames(before), joinVolumeNames(after));
        return kFileListUnavailable;
    }
    return 0;
}

// Works out the size of one volume's staging disk. A size set by option is used as it is, for each
// volume and without overhead; otherwise it is the sum of the current disks among the volume's
// files plus the overhead. False means the result would not fit 64 bits, with the error message
// already set.
bool RctBackupService::computeStagingSize(const std::vector<VmBackupFile>& files, uint64_t& size)
{
    size = getStagingDiskSize();
    if (size != 0)
        return true;
    for (const VmBackupFile& file : files) {
        if (file.kind != VmBackupFileKind::currentDisk || !file.disk)
            continue;
        if (bootVolumeSnapshot_ && !file.disk->boot)
            continue;
        // The maximum capacity is preferred because the file of a dynamic disk can be far smaller
        // than what it may grow to; the file size serves when the capacity is 0. A 40 GiB file
        // with a capacity of 100 GiB counts as 100.
        const bool capacity = file.disk->maximumCapacity != 0;
        const uint64_t bytes = capacity ? file.disk->maximumCapacity : file.disk->fileSize;
        LOG_INFO("RctBackupService: adding capacity of file %s (%s), %,u bytes", platform::toUtf8(file.path),
                 capacity ? "VHD Max Capacity" : "VHD File Size", bytes);
        // Written as a subtraction, since size + bytes could itself wrap and look small.
        if (bytes > UINT64_MAX - size) {
            const std::string text = "RctBackupService: the staging disk size of the VM's disks passes 64 bits";
            LOG_ERROR("%s", text);
            setErrorMsg(text);
            return false;
        }
        size += bytes;
    }
    // The overhead in whole sectors, worked out wide so that no product wraps.
    const uint64_t percent = static_cast<uint64_t>(std::max(getStagingDiskOverhead(), 0));
    // The divisions round down: 1000000 bytes at 10 percent give 100000, which holds 195 full
    // sectors, so 99840 is added and the result is 1099840. The product stays below 2^95, well
    // inside 128 bits.
    const unsigned __int128 overhead =
        static_cast<unsigned __int128>(size) * percent / 100 / kRctSectorBytes * kRctSectorBytes;
    if (overhead > UINT64_MAX - size) {
        const std::string text = "RctBackupService: the option " + std::string(kStagingOverheadOption) + " (" +
                                 std::to_string(getStagingDiskOverhead()) + ") makes the staging disk size of " +
                                 std::to_string(size) + " bytes pass 64 bits";
        LOG_ERROR("%s", text);
        setErrorMsg(text);
        return false;
    }
    size += static_cast<uint64_t>(overhead);
    return true;
}

// Makes a staging volume for each volume that holds files of the machine, except those that
// boot-volume mode skips, and gathers them in one set. The set is registered last, so a failure on
// the way leaves no half-built set with the service.
int RctBackupService::identifyBackupTargets_Impl(ExecutionResult&, ConfigFileTable&)
{
    LOG_INFO("RctBackupService::identifyBackupTargets_Impl: Gathering affected volumes");
    if (optionError_ != 0) {
        setErrorMsg(optionErrorText_);
        return optionError_;
    }
    if (int code = populateFileList())
        return code;

    size_t total = 0;
    size_t network = 0;
    for (const auto& [volume, files] : filesByVolume_)
        for (const VmBackupFile& file : files) {
            ++total;
            if (isNetworkPath(file.path))
                ++network;
        }
    if (network != 0 && network == total)
        LOG_INFO("RctBackupService::identifyBackupTargets_Impl: All files are located on an SMB share");
    else if (network != 0)
        LOG_INFO("RctBackupService::identifyBackupTargets_Impl: Some files are located on an SMB share");

    // Cannot be null here: without an application populateFileList would have failed with
    // kVmNotFound.
    std::shared_ptr<Application> application = getApplication();
    std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
    if (!volumeSet) {
        LOG_ERROR("RctBackupService::identifyBackupTargets_Impl: Failed initializing backup staging volume set object "
                  "for %s, err %d",
                  application->getName(), -1);
        return -1;
    }
    volumeSet->setUuid(application->getName());

    for (const auto& [volume, files] : filesByVolume_) {
        LOG_DEBUG("RctBackupService::identifyBackupTargets_Impl: Initializing backup staging volume for %s", volume);
        if (bootVolumeSnapshot_) {
            // A volume is skipped only if each of its files is a disk other than the boot disk. A
            // file that has no disk record keeps the volume, even beside data disks, though
            // computeStagingSize then leaves those data disks out of the sum.
            bool nonBootOnly = true;
            for (const VmBackupFile& file : files)
                if (!file.disk || file.disk->boot)
                    nonBootOnly = false;
            if (nonBootOnly) {
                LOG_DEBUG("RctBackupService::identifyBackupTargets_Impl: Skipping %s because it only contains "
                          "non-boot volume disks",
                          volume);
                continue;
            }
        }
        auto fileset = std::make_shared<FilesetDesc>(volume, "*", true, true);
        auto component = std::make_shared<PhysicalComponent>(volume, volume, "vssvolume", "Volume uuid", 0, 0, fileset);
        if (int code = component->initialize()) {
            LOG_ERROR("RctBackupService::identifyBackupTargets_Impl: Failed initializing physical component object "
                      "for %s, err %d",
                      volume, code);
            return code;
        }
        auto stagingVolume = std::make_shared<BackupStagingVolume>();
        stagingVolume->addProtectableEntity(component);
        stagingVolume->addProtectableEntity(application);
        stagingVolume->setSizeGrowthPercent(getStagingDiskOverhead());

        uint64_t size = 0;
        if (!computeStagingSize(files, size))
            return kInvalidParameter;
        if (int code = stagingVolume->initialize(size)) {
            LOG_ERROR("RctBackupService::identifyBackupTargets_Impl: Failed initializing backup staging volume object "
                      "for %s, err %d",
                      volume, code);
            return code;
        }
        volumeSet->addStagingVolume(stagingVolume);
        LOG_DEBUG("RctBackupService::identifyBackupTargets_Impl: Successfully initialized backup staging volume %s, "
                  "size %,u bytes",
                  volume, size);
    }
    // Called only after the loop, when the set has all its staging volumes.
    if (int code = volumeSet->initializeLiveVolumeGroup()) {
        LOG_ERROR("RctBackupService::identifyBackupTargets_Impl: Failed initializing backup staging volume set object "
                  "for %s, err %d",
                  volumeSet->getUuid(), code);
        return code;
    }
    addVolumeSet(volumeSet);
    return 0;
}

// Works on the file list that identifyBackupTargets_Impl gathered, so it must come after it; with
// an empty list nothing is detached.
int RctBackupService::prepareApplications_Impl(ExecutionResult&)
{
    LOG_INFO("RctBackupService::prepareApplications_Impl: Preparing applications for backup");
    detachVirtualDisks();
    return 0;
}

void RctBackupService::detachVirtualDisks()
{
    for (const auto& [volume, files] : filesByVolume_)
        for (const VmBackupFile& file : files) {
            if (!file.disk)
                continue;
            std::vector<std::string> places;
            VhdUtils::detachVhd(file.path, places);
            for (const std::string& place : places)
                LOG_INFO("Unmounted %s from %s", platform::toUtf8(file.path), place);
        }
}

int RctBackupService::preFreezeApplications_Impl(ExecutionResult&) { return 0; }

// Makes the production checkpoint, then describes the machine's disks and files to the
// application. The order matters: old checkpoints go first, the new one is made, and only then is
// the file list rebuilt, because checkpoint_ decides which list populateFileList asks for.
int RctBackupService::freezeApplications_Impl(ExecutionResult&)
{
    LOG_INFO("RctBackupService::freezeApplications_Impl: Freezing applications for backup");
    std::shared_ptr<HypervManagementService> hyperv = HypervManagementService::create();
    std::shared_ptr<VirtualMachine> machine = findMachine(*hyperv);
    if (!machine)
        return kVmNotFound;
    std::shared_ptr<Application> application = getApplication();

    // Checkpoints that earlier jobs left (a failed job, a failed conversion) would only grow their disks.
    for (const std::shared_ptr<VirtualMachineSnapshot>& old : hyperv->getRecoveryCheckpoints(machine)) {
        // Recovery checkpoints whose names do not carry the connector's prefix are left alone.
        if (!isCheckpointName(old->elementName))
            continue;
        LOG_INFO("Deleting old Talvoro checkpoint %s", old->elementName);
        hyperv->deleteSnapshot(old);
    }

    const char* consistency = appConsistent_ ? "application consistent" : "crash consistent";
    const std::string jobName = getSession() ? getSession()->getJobName() : std::string();
    const std::string name = makeCheckpointName(jobName, application->getName(), platform::getLocalTime());
    LOG_INFO("Creating %s Production Checkpoint for Hyper-V VM %s (%s)", std::string(consistency),
             application->getName(), application->getPath());
    checkpoint_ = hyperv->createSnapshot(machine, appConsistent_, name);
    if (!checkpoint_) {
        // Read straight after the failed call and on the same thread, before another call could
        // replace the record. With a code of 0 no message is set, and only kCheckpointFailed tells
        // of the failure.
        const ErrorRecord& error = threadErrorRecord();
        if (error.code != 0)
            setErrorMsg("Error code " + std::to_string(error.code) + "; " + error.message);
        return kCheckpointFailed;
    }
    // Cleared only once a checkpoint exists. From here on an early return leaves the checkpoint in
    // place, and it falls to the deleteUnconvertedCheckpoint call in svc().
    checkpointSettled_ = false;
    LOG_INFO("Successfully created %s Production Checkpoint for Hyper-V VM %s (%s)", std::string(consistency),
             application->getName(), application->getPath());

    // Asks again now that checkpoint_ is set, and fails when the volumes differ from those found
    // before the staging volumes were made. The disks and components below come from this new
    // list.
    if (int code = populateFileList())
        return code;

    Application::VirtualDiskList disks;
    for (const auto& [volume, files] : filesByVolume_)
        for (const VmBackupFile& file : files)
            if (file.kind == VmBackupFileKind::currentDisk)
                disks.push_back(file.disk);
    application->setVirtualDisks(disks);

    auto logical = std::make_shared<LogicalComponent>(application->getName(), application->getName(),
                                                      application->getType(), application->getType(), 0, 0);
    for (const auto& [volume, files] : filesByVolume_)
        for (const VmBackupFile& file : files) {
            const std::string path = platform::toUtf8(file.path);
            // Splits at the last backslash: "D:\vm\a.vhdx" gives the folder "D:\vm", to which the
            // backslash is added again below, and the file "a.vhdx". A path without a backslash is
            // all file name.
            const size_t cut = path.find_last_of('\\');
            const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
            const std::string fileName = cut == std::string::npos ? path : path.substr(cut + 1);
            auto fileset = std::make_shared<FilesetDesc>(folder + "\\", fileName.c_str(), false, false);
            auto component = std::make_shared<PhysicalComponent>(fileName, fileName, describeHypervFile(fileName), "",
                                                                 0, 0, fileset);
            component->initialize();
            logical->addPhysicalComponent(component);
        }
    application->addLogicalComponent(logical);
    return 0;
}

// This step and those below, through getBackupConfigFiles_Impl, have nothing to do: the checkpoint
// is made and the files are described by the time freezeApplications_Impl succeeds.
int RctBackupService::freezeFilesystems_Impl(ExecutionResult&) { return 0; }

int RctBackupService::postFreezeApplications_Impl(ExecutionResult&) { return 0; }

int RctBackupService::doSnapshot_Impl(ExecutionResult&) { return 0; }

int RctBackupService::exportStagingVolumes_Impl(ExecutionResult&) { return 0; }

int RctBackupService::unfreezeApplications_Impl(ExecutionResult&) { return 0; }

int RctBackupService::unfreezeFilesystems_Impl(ExecutionResult&) { return 0; }

int RctBackupService::postSendAppMetadata_Impl(ExecutionResult&) { return 0; }

int RctBackupService::getBackupConfigFiles_Impl(ExecutionResult&, ConfigFileTable&) { return 0; }

// Picks the description by extension, without letter case. The leading dot keeps the tests apart:
// the last five characters of "a.avhdx" are "avhdx", not ".vhdx", so it is described as a
// checkpoint disk whatever the order of the tests. Other extensions, ".vhd" included, fall to the
// last text.
std::string RctBackupService::describeHypervFile(const std::string& fileName)
{
    auto endsWith = [&](const char* extension) {
        const std::string suffix(extension);
        // The length test guards the substr: for a name shorter than the suffix the subtraction
        // would wrap.
        return fileName.size() >= suffix.size() &&
               equalsNoCase(fileName.substr(fileName.size() - suffix.size()), suffix);
    };
    if (endsWith(".vhdx"))
        return "Hyper-V Virtual Hard Disk";
    if (endsWith(".avhdx"))
        return "Hyper-V Virtual Hard Disk Checkpoint";
    if (endsWith(".vmrs"))
        return "Hyper-V Runtime State File";
    if (endsWith(".vmcx"))
        return "Hyper-V VM Configuration File";
    return "Hyper-V VM File";
}

// Builds the name from the job, the machine and the local time down to the minute, so two made for
// the same job and machine within one minute are alike. One-digit parts are padded: 9:07 becomes
// 09:07.
std::string RctBackupService::makeCheckpointName(const std::string& jobName, const std::string& vmName,
                                                 const platform::SystemTime& localTime)
{
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", localTime.year, localTime.month, localTime.day,
                  localTime.hour, localTime.minute);
    return "Talvoro Backup " + jobName + " (" + vmName + ", " + when + ")";
}

// freezeApplications_Impl deletes the machine's recovery checkpoints for which this holds, so a
// shorter or looser prefix would widen what is deleted. Letter case does not matter: "talvoro
// backup job_7" matches.
bool RctBackupService::isCheckpointName(const std::string& name) { return startsWithNoCase(name, kRctCheckpointPrefix); }
