/*
 * Gives the two EFI partitions temporary drive letters, copies one tree to the other and takes the
 * letters away again. The prepare methods leave their letters in sourceMountPoint_ and
 * targetMountPoint_, which syncFilesets and the release methods read, so both must succeed before
 * the copy, and the releases come last. Letters come from the disk manager and are bound with
 * mountvol or a diskpart script. Results are 0, 5993 or -1 held as an unsigned value.
 */
#include "hostagents/zurozira/syncers/system_volume_gpt_aux_volume_syncer.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/file_copy.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/diskpart_script.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <set>

namespace {

// The methods return uint32_t, so -1 travels as 4294967295 and is -1 again once read as int32_t.
constexpr uint32_t kFailed = static_cast<uint32_t>(-1);
constexpr uint32_t kNoFreeDriveLetter = 5993;
constexpr int kToolSeconds = 300;
constexpr int64_t kSettleMilliseconds = 30 * 1000;
// The longest path the copy builds, as the buffers of the Windows calls allow.
constexpr size_t kMaxCopyPath = 2048;
// The partition that the preparation of a bootable staging disk makes its EFI partition.
constexpr uint32_t kStagingEfiPartition = 2;

// Logs each trimmed, non-empty line of a tool's output.
void logToolOutput(const std::string& output)
{
    // Splits on "\r\n" only: "a\r\n\r\n b " logs "a" and "b", and the blank piece between them is
    // dropped. The last piece may lack a line end; start then jumps to the size, which ends the
    // loop.
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find("\r\n", start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t first = line.find_first_not_of(" \t\r\n");
        if (first != std::string::npos)
            LOG_DEBUG("%s\n", line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1));
        start = end == std::string::npos ? output.size() : end + 2;
    }
}

// Runs a tool to its end or its time limit; true when it exited with 0.
bool runTool(const std::vector<std::string>& arguments, int32_t& exitCode, std::string& output)
{
    ChildProcessRunner runner(ChildArgumentVector{arguments});
    int status = runner.run(kToolSeconds);
    // The runner's exit code counts only after a normal exit; any other status, such as a run past
    // the time limit, gives -1. The output is handed over either way, so that the caller can log
    // it.
    exitCode = status == ChildProcessRunner::kExited ? runner.exitCode : -1;
    output = runner.output;
    return status == ChildProcessRunner::kExited && runner.exitCode == 0;
}

// An empty result stands both for no disk manager and for no free letter; the callers answer 5993
// to either.
std::string freeLetterFromZ()
{
    std::string letter;
    OsdepVdsManager* manager = getVdsManager();
    if (!manager || !manager->getNextFreeDriveLetter("Z:\\", letter, false))
        return std::string();
    return letter;
}

// The number of "\\.\PHYSICALDRIVE<n>" (any case); false for another text.
bool diskNumberOf(const std::string& deviceName, uint32_t& number)
{
    const std::string prefix = "\\\\.\\PHYSICALDRIVE";
    // At least one digit must follow the prefix: the bare prefix is refused instead of passing as
    // disk 0.
    if (deviceName.size() <= prefix.size() || !equalsNoCase(deviceName.substr(0, prefix.size()), prefix))
        return false;
    number = 0;
    for (size_t i = prefix.size(); i < deviceName.size(); ++i) {
        // The bound is tested before the multiplication, so number cannot pass 100000 * 10 + 9 =
        // 1000009 and stays within 32 bits. A name ending in 12 takes it through 0, 1 and 12.
        if (!std::isdigit(static_cast<unsigned char>(deviceName[i])) || number > 100000)
            return false;
        number = number * 10 + static_cast<uint32_t>(deviceName[i] - '0');
    }
    return true;
}

// copyDirectory joins names with a backslash of its own, so "Y:\" has to arrive there as "Y:".
std::string withoutTrailingBackslash(std::string path)
{
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

} // namespace

// Does not remove the drive letters itself, so the release methods must run before the object
// goes.
SystemVolumeGPTAuxVolumeSyncer::~SystemVolumeGPTAuxVolumeSyncer() = default;

void SystemVolumeGPTAuxVolumeSyncer::settle() { platform::sleepMs(kSettleMilliseconds); }

uint32_t SystemVolumeGPTAuxVolumeSyncer::mountSystemVolume(std::string& letter)
{
    letter = freeLetterFromZ();
    if (letter.empty()) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::mountSystemVolume: No free drive letter avaiable, SystemState "
                 "protection for GPT requires at least 2 free drive letters");
        return kNoFreeDriveLetter;
    }
    int32_t exitCode = -1;
    std::string output;
    // With /s mountvol finds the EFI system partition itself, so no disk or partition number is
    // needed on this path.
    if (!runTool({"mountvol", letter, "/s"}, exitCode, output)) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::mountSystemVolume - failed to assign drive letter %s to EFI system "
                 "partition, error %d\n",
                 letter, exitCode);
        logToolOutput(output);
        return kFailed;
    }
    return 0;
}

// Tries mountvol first, then diskpart on the boot volume's disk. Until that disk is known, the
// code of the mountvol attempt is returned, so a 5993 is kept; after that the fallback's own
// results count.
uint32_t SystemVolumeGPTAuxVolumeSyncer::prepareSourceVolume()
{
    uint32_t code = mountSystemVolume(sourceMountPoint_);
    if (code == 0)
        return 0;
    LOG_INFO("SystemVolumeGPTAuxVolumeSyncer::prepareSourceVolume - mountSystemVolume failed using mountvol");
    OsdepVdsManager* manager = getVdsManager();
    if (!manager)
        return code;
    const std::string bootVolume = manager->getBootVolume();
    std::set<std::string> disks;
    uint32_t diskNumber = 0;
    // The order of the tests matters: disks.begin() may be read only once the set is known not to
    // be empty. If the volume spans several disks, the first in the set's order is used.
    if (bootVolume.empty() || manager->findDisksOfVolume(bootVolume, disks) != 0 || disks.empty() ||
        !diskNumberOf(*disks.begin(), diskNumber)) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::prepareSourceVolume - failed to find disk of boot volume %s",
                 bootVolume);
        return code;
    }

    // The boot disk's EFI system partition is found by its type: on a boot disk partition 2 may well be the
    // system volume itself.
    uint32_t partition = 0;
    if (manager->findEfiSystemPartition(*disks.begin(), partition) != 0) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::prepareSourceVolume - no EFI system partition on boot disk %s",
                 *disks.begin());
        return kFailed;
    }
    sourceMountPoint_ = freeLetterFromZ();
    if (sourceMountPoint_.empty()) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::prepareSourceVolume - No free drive letter avaiable, SystemState "
                 "protection for GPT requires at least 2 free drive letters");
        return kNoFreeDriveLetter;
    }
    // The live partition has no letter of its own to remove.
    return assignLetter("prepareSourceVolume", std::to_string(diskNumber), partition, sourceMountPoint_, false);
}

uint32_t SystemVolumeGPTAuxVolumeSyncer::prepareTargetVolume()
{
    targetMountPoint_ = freeLetterFromZ();
    if (targetMountPoint_.empty()) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::prepareTargetVolume - No free drive letter avaiable, SystemState "
                 "protection for GPT requires at least 2 free drive letters");
        return kNoFreeDriveLetter;
    }
    // targetVolume_ goes into the script's "Select Disk" line as it stands, so it must hold text
    // that diskpart takes there, such as "1".
    return assignLetter("prepareTargetVolume", targetVolume_, kStagingEfiPartition, targetMountPoint_, true);
}

uint32_t SystemVolumeGPTAuxVolumeSyncer::assignLetter(const char* step, const std::string& disk, uint32_t partition,
                                                      const std::string& letter, bool removeFirst)
{
    // For disk 1, partition 2, letter "Y:\" and removeFirst the script is: Select Disk 1, select
    // partition 2, remove, assign letter=Y. The selections must come first, since remove and
    // assign act on the selected partition.
    std::string script = "Select Disk " + disk + "\r\nselect partition " + std::to_string(partition) + "\r\n";
    if (removeFirst)
        script += "remove\r\n";
    script += "assign letter=" + letter.substr(0, 1) + "\r\n";
    // The script goes into the agent's own folder, readable by the agent alone, and is deleted once it has run.
    DiskPartRun run = runDiskPartScript(script);
    if (!run.written) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::%s - failed to open a temp file %s", step, run.path);
        return kFailed;
    }
    if (!run.succeeded) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::%s - failed to assign drive letter %s to EFI partition on Disk %s, "
                 "error %d\n",
                 step, letter, disk, run.exitCode);
        logToolOutput(run.output);
        return kFailed;
    }
    LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::%s - assign drive letter %s to EFI partition on Disk %s\n", step, letter,
             disk);
    return 0;
}

// Needs both mount points set. Files already on the target are overwritten, and the pause is
// reached only when both the copy and the export succeeded.
uint32_t SystemVolumeGPTAuxVolumeSyncer::syncFilesets()
{
    const std::string source = withoutTrailingBackslash(sourceMountPoint_);
    const std::string target = withoutTrailingBackslash(targetMountPoint_);
    // The boot configuration store is an open registry hive: it is exported below instead.
    if (!copyDirectory(source, target, false, {"BCD", "BCD.LOG"}))
        return kFailed;
    if (uint32_t code = exportBCD(); code != 0)
        return code;
    settle();
    return 0;
}

bool SystemVolumeGPTAuxVolumeSyncer::copyDirectory(const std::string& source, const std::string& target,
                                                   bool failIfExists, const std::vector<std::string>& skipList)
{
    // "*" lists every entry, as "*.*" does on Windows.
    const std::string pattern = source + "\\*";
    platform::FindData entry;
    // A pattern over the limit gets the invalid handle without a system call, and so shares the
    // failure path below.
    platform::HANDLE search = pattern.size() > kMaxCopyPath
                                  ? platform::INVALID_HANDLE_VALUE
                                  : platform::findFirstFileExW(platform::fromUtf8(pattern), entry, false);
    if (search == platform::INVALID_HANDLE_VALUE) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::copyDirectory - Could not find any files in %s\n", pattern);
        return false;
    }
    // A drive root such as "Y:" or "Y:\" has at most 3 characters and is not created; "Y:\EFI" is.
    if (target.size() > 3 && !platform::createDirectoryW(platform::fromUtf8(target))) {
        // Read at once, before another call can change it. A folder that already exists is no
        // failure, as the copy may merge into an earlier tree.
        uint32_t error = platform::getLastError();
        if (error != platform::ERROR_FILE_EXISTS && error != platform::ERROR_ALREADY_EXISTS) {
            SystemError text;
            LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::copyDirectory - CreateDirectory for %s failed %s\n", target,
                     text);
            platform::findClose(search);
            return false;
        }
    }
    bool copied = true;
    do {
        const std::string name = platform::toUtf8(entry.name);
        // Following "." or ".." would recurse without end. In a do-while loop continue jumps to
        // the condition, so the search still moves on.
        if (name == "." || name == "..")
            continue;
        const std::string from = source + "\\" + name;
        const std::string to = target + "\\" + name;
        // An entry over the limit fails the whole copy instead of being dropped. The sizes count
        // UTF-8 bytes, so names beyond ASCII reach the limit with fewer characters.
        if (from.size() > kMaxCopyPath || to.size() > kMaxCopyPath) {
            LOG_WARN("Failed to copy file from %s to %s, error %s\n", from, to, "the path is too long");
            copied = false;
        } else if (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            // Folders are not held against the skip list, so one named "BCD" is still copied. A
            // failure deep in the tree returns through copied and ends each loop above it.
            copied = copyDirectory(from, to, failIfExists, skipList);
        } else {
            bool skip = false;
            for (const std::string& skipped : skipList)
                skip = skip || equalsNoCase(name, skipped);
            if (skip) {
                LOG_INFO("SystemVolumeGPTAuxVolumeSyncer::copyDirectory - Skipping file %s\n", name);
            } else if (!copyFile(platform::fromUtf8(from), platform::fromUtf8(to),
                                 failIfExists ? 0 : kCopyFileOverwrite)) {
                SystemError text;
                LOG_WARN("Failed to copy file from %s to %s, error %s\n", from, to, text);
                copied = false;
            }
        }
    } while (copied && platform::findNextFileW(search, entry));
    platform::findClose(search);
    return copied;
}

uint32_t SystemVolumeGPTAuxVolumeSyncer::exportBCD()
{
    // The mount point must still end in its backslash here: "Y:\" gives "Y:\bcd.export".
    const std::string file = targetMountPoint_ + "bcd.export";
    int32_t exitCode = -1;
    std::string output;
    if (!runTool({"bcdedit", "/export", file}, exitCode, output)) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::exportBCD - failed to export BCD to %s, error %d\n", file, exitCode);
        logToolOutput(output);
        return kFailed;
    }
    return 0;
}

uint32_t SystemVolumeGPTAuxVolumeSyncer::releaseSourceVolume() { return unmountVolume(sourceMountPoint_); }

uint32_t SystemVolumeGPTAuxVolumeSyncer::releaseTargetVolume() { return unmountVolume(targetMountPoint_); }

// With /d mountvol takes away the mount point only; the partition and its files stay.
uint32_t SystemVolumeGPTAuxVolumeSyncer::unmountVolume(const std::string& letter)
{
    int32_t exitCode = -1;
    std::string output;
    if (!runTool({"mountvol", letter, "/d"}, exitCode, output)) {
        LOG_WARN("SystemVolumeGPTAuxVolumeSyncer::unmountVolume - failed to remove drive letter %s from EFI system "
                 "partition, error %d\n",
                 letter, exitCode);
        logToolOutput(output);
        return kFailed;
    }
    return 0;
}
