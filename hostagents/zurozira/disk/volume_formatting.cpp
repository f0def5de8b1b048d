// Putting a new file system on a staging volume: the request fitted to the volume's size, the staging label, the
// format through VDS or through the Storage Management API, and the new file system recorded in the object cache.
// Formatting destroys what the volume held, so the volume's disk passes the same check as a disk that is to be
// partitioned: only a LUN of the appliance that holds nothing of the host's own is formatted.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/vds_volume_mf.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/format_request.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"

#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace {

// As unsigned numbers both codes lie above 0x7FFFFFFF; the cast to int32_t makes them negative, so
// a caller that tests for a value below 0 sees a failure.
constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057);
constexpr int32_t kENoInterface = static_cast<int32_t>(0x80004002);

// These codes go unchanged to the VDS format call and to getFsTypeName. They also decide the form
// of the label and which parameters the Storage Management API gets.
constexpr int32_t kVolumeFormattingFat = 2;
constexpr int32_t kVolumeFormattingFat32 = 3;
constexpr int32_t kVolumeFormattingNtfs = 4;
constexpr int32_t kVolumeFormattingRefs = 9;

constexpr uint32_t kStandardFileRecord = 1024;

// Every failed attempt is followed by a pause, the last one included, so 20 failures cost 20 x 5 s
// = 100 s on top of the calls themselves.
constexpr int kGetObjectAttempts = 20;
constexpr int64_t kGetObjectPauseMs = 5000;
// The first poll has no pause before it, so 1201 polls span 1200 x 3 s = 3600 s: a format gets one
// hour before it is cancelled.
constexpr int kFormatPolls = 1201;
constexpr int64_t kFormatPollPauseMs = 3000;

// The limits count the staging prefix too. "Tal-Bkp-" takes 8 of the 11 characters and leaves 3
// for the label; "Talvoro-Backup-" takes 15 of the 32 and leaves 17.
constexpr size_t kShortLabelLength = 11;
constexpr size_t kLongLabelLength = 32;
// Characters that a FAT label cannot hold.
constexpr char kFatLabelDropped[] = "*?.,;:/\\|+=<>[]\t\n\r";

std::string doubledBackslashes(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\\')
            out += '\\';
    }
    return out;
}

// A COM boolean is true as VARIANT_TRUE, which is -1 and not 1, so the C++ value is translated and
// not assigned directly.
platform::Variant boolValue(bool value)
{
    platform::Variant v;
    v.vt = platform::VT_BOOL;
    v.boolVal = value ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
    return v;
}

} // namespace

// The file system decides the label's form, so the type passed here must be the fitted one and not
// the requested one. With FAT32, "db.2024" loses its dot, becomes "Tal-Bkp-db2024" and is cut to
// "Tal-Bkp-db2"; with NTFS it becomes "Talvoro-Backup-db.2024", 22 characters, and stays whole.
std::wstring OsdepVdsManager::makeStagingLabel(int32_t type, const std::string& label)
{
    std::wstring made;
    if (type == kVolumeFormattingFat || type == kVolumeFormattingFat32) {
        made = L"Tal-Bkp-";
        // strchr also finds the NUL that ends the list, so the second test keeps a NUL in the
        // label from counting as a listed character. The cast through unsigned char stops bytes
        // from 0x80 up from being sign-extended into wrong wide characters.
        for (char c : label)
            if (std::strchr(kFatLabelDropped, c) == nullptr || c == '\0')
                made += static_cast<wchar_t>(static_cast<unsigned char>(c));
        if (made.size() > kShortLabelLength)
            made.resize(kShortLabelLength);
    } else {
        made = L"Talvoro-Backup-" + platform::fromUtf8(label);
        if (made.size() > kLongLabelLength)
            made.resize(kLongLabelLength);
    }
    // This comes after the cut, because cutting at 32 characters can leave a backslash at the end
    // that stood in the middle before.
    while (!made.empty() && made.back() == L'\\')
        made.pop_back();
    return made;
}

// The size is the sum of the partition lengths, so a volume on two partitions of 10 GiB counts as
// 20 GiB. An unknown volume gives 0. The method takes cacheLock_ itself, which is why makeFS calls
// it only outside its own locked blocks.
uint64_t OsdepVdsManager::getCachedVolumeSize(const std::string& volumeName)
{
    std::shared_lock<ReadersWriterLock> lock(cacheLock_);
    std::shared_ptr<VolumeObject> volume = getVolumeFromDeviceName(volumeName);
    if (!volume)
        return 0;
    uint64_t size = 0;
    for (const auto& partition : volume->getPartitions())
        size += static_cast<uint64_t>(partition->getLength());
    return size;
}

// All checks come before the first change to the volume: cached, disks known, each disk allowed,
// no other job on it. Then one of two ways formats it, the mount points go and the cache follows.
// Every failure returns -1, and "made" is written only just before the return of 0, so a failed
// call leaves the caller's value alone.
int OsdepVdsManager::makeFS(std::string volumeName, std::string label, const FsProp& requested, FsProp& made)
{
    // Only a cached volume is formatted: its partitions name the disks that must pass the check.
    std::set<std::string> disks;
    {
        // Only the disk names are taken out under the lock, as plain strings, so the checks and
        // the long format run without holding it. The set merges several partitions on the same
        // disk into one check.
        std::shared_lock<ReadersWriterLock> lock(cacheLock_);
        std::shared_ptr<VolumeObject> volume = getVolumeFromDeviceName(volumeName);
        if (!volume) {
            LOG_WARN("makeFS - volume %s is not in the object cache; it is not formatted\n", volumeName);
            return -1;
        }
        for (const auto& partition : volume->getPartitions())
            if (std::shared_ptr<DiskObject> disk = partition->getDisk().lock())
                disks.insert(disk->getName());
    }
    // The partitions hold their disks weakly, so a disk that has left the cache is skipped above.
    // With an empty set the loop below would run zero times and the volume would pass without any
    // check, so it is refused here.
    if (disks.empty()) {
        LOG_WARN("makeFS - no disk of volume %s is known; it is not formatted\n", volumeName);
        return -1;
    }
    // One refused disk is enough to refuse the whole volume, because a format writes to each disk
    // the volume spans.
    for (const std::string& disk : disks)
        if (!mayWipeDisk(disk, "makeFS"))
            return -1;
    // A volume another job has mounted is that job's: a format would destroy what it works on.
    const std::string jobName = job_hooks::currentJobName();
    if (refuseVolumeOfAnotherJob(volumeName, jobName) != 0)
        return -1;

    platform::HRESULT hr = 0;
    FsProp result;
    if (isVdsInUse()) {
        VdsObjectId id = getVdsObjectIdFromName(volumeName);
        // An all-zero id means that no VDS object was found under this name, so there is nothing
        // to hand to VDS.
        if (id == VdsObjectId{}) {
            LOG_WARN("makeFS - makeFSWithVdsVolumeId %s has vds guid as NULL\n", volumeName);
            return -1;
        }
        // This way fits the request to the size itself, inside the called method, while the other
        // branch does it here. Both use the cached size, so both choose the type and block size by
        // the same rule.
        hr = makeFSWithVdsVolumeId(id, volumeName, label, requested, getCachedVolumeSize(volumeName), result);
        if (hr < 0) {
            LOG_WARN("makeFS - makeFSWithVdsVolumeId %s failed: %s\n", volumeName, vdsErrorName(hr));
            return -1;
        }
    } else {
        const FittedFormat fitted = fitFormatRequest(requested, getCachedVolumeSize(volumeName));
        hr = makeFsWithStorageManagementApi(volumeName, fitted.type, makeStagingLabel(fitted.type, label),
                                            fitted.blockSize, requested);
        if (hr != 0) {
            SystemError error(SystemError::normalizeErrorCode(hr));
            LOG_WARN("makeFS - makeFsWithStorageManagementApi %s failed: %s\n", volumeName, error);
            return -1;
        }
        result = formattedFsProp(requested, fitted);
    }

    // The result is not looked at: the file system is already made, and a mount point that could
    // not be removed does not turn the call into a failure.
    deleteVolumeMountPoints(volumeName, true, jobName);
    {
        // The volume is looked up again because no lock was held during the format, and the cached
        // object may have been replaced or dropped meanwhile. If it is gone, the call still
        // succeeds and only the cache update is left out.
        std::unique_lock<ReadersWriterLock> lock(cacheLock_);
        if (std::shared_ptr<VolumeObject> volume = getVolumeFromDeviceName(volumeName)) {
            volume->setBlockSize(static_cast<uint32_t>(result.blockSize));
            volume->setFileSystemName(result.fsType);
        }
    }
    made = result;
    return 0;
}

// The steps build on each other: fetch the volume, get its mount interface, mount, drop the old
// access paths, submit the format, poll it, collect its outcome. A negative HRESULT reports the
// step that failed, and "made" is filled only once the format has succeeded.
int OsdepVdsManager::makeFSWithVdsVolumeId(const VdsObjectId& volumeId, const std::string& volumeName,
                                           const std::string& label, const FsProp& requested, uint64_t size,
                                           FsProp& made)
{
    const FittedFormat fitted = fitFormatRequest(requested, size);
    const std::string idText = registryGuidText(volumeId);
    platform::VdsId id{};
    std::copy(volumeId.begin(), volumeId.end(), id.begin());
    std::shared_ptr<platform::VdsVolume> volume;
    platform::HRESULT hr = 0;
    // Any success ends the loop at once. When all attempts fail, hr keeps the last error for the
    // check after the loop.
    for (int attempt = 0; attempt < kGetObjectAttempts; ++attempt) {
        hr = callVdsService("makeFSWithVdsVolumeId",
                            [&] { return platform::vdsGetObject(id, platform::VDS_OT_VOLUME, nullptr, &volume); });
        // Without a hold on the service no retry can bring the volume.
        if (hr >= 0 || hr == kVdsServiceGone)
            break;
        LOG_INFO("makeFSWithVdsVolumeId - getVdsObject failed with error 0x%x, retry=%d\n", hr, attempt);
        platform::sleepMs(kGetObjectPauseMs);
    }
    if (hr < 0) {
        LOG_WARN("makeFSWithVdsVolumeId - Failed to get volume interface from the VDS sub-system with error 0x%x\n",
                 hr);
        return hr;
    }
    // A success code alone does not prove that an object was handed over, so the pointer is tested
    // before its first use.
    if (!volume) {
        LOG_WARN("makeFSWithVdsVolumeId - QueryInterface VdsVolume failed: 0x%x\n", kENoInterface);
        return kENoInterface;
    }
    std::shared_ptr<platform::VdsVolumeMF> mf;
    hr = volume->queryVolumeMF(mf);
    if (hr < 0 || !mf) {
        hr = hr < 0 ? hr : kENoInterface;
        LOG_WARN("makeFSWithVdsVolumeId - QueryInterface VdsVolumeMF failed: 0x%x\n", hr);
        return hr;
    }
    hr = mf->mount();
    if (hr < 0) {
        LOG_WARN("makeFSWithVdsVolumeId - Mount %s failed: %s\n", idText, vdsErrorName(hr));
        return hr;
    }
    // The old access paths go first; none of these failures stops the format.
    std::vector<std::wstring> paths;
    hr = mf->queryAccessPaths(paths);
    if (hr < 0) {
        LOG_WARN("makeFSWithVdsVolumeId - QueryAccessPaths %s failed with error 0x%x\n", idText, hr);
        paths.clear();
    }
    for (const std::wstring& path : paths) {
        // Any code but 0 counts as not deleted here. Such a path keeps its mount record and its
        // folder, since a volume may still be reachable through it.
        platform::HRESULT deleted = mf->deleteAccessPath(path, true);
        if (deleted != 0) {
            LOG_WARN("makeFSWithVdsVolumeId - DeleteAccessPath %W on %s failed with error 0x%x\n", path, idText,
                     deleted);
            continue;
        }
        noteUnmounted(platform::toUtf8(path));
        // A folder, not a drive root such as "E:\".
        if (path.size() > 3 && !platform::removeDirectoryW(path)) {
            SystemError error;
            LOG_WARN("makeFSWithVdsVolumeId - RemoveDirectoryW %W failed with error %s\n", path, error);
        }
    }

    const std::wstring stagingLabel = makeStagingLabel(fitted.type, label);
    // VDS cannot make large file records; the Storage Management API can from Windows 6.2 on.
    if (isWindowsVersionAtLeast(2) && fitted.type == kVolumeFormattingNtfs &&
        requested.fileRecordSize > kStandardFileRecord) {
        // The API finds the volume by its name and not by the VDS id. A request for NTFS with file
        // records of 4096 bytes comes this way, while one with 1024 stays with VDS.
        hr = makeFsWithStorageManagementApi(volumeName, kVolumeFormattingNtfs, stagingLabel, fitted.blockSize,
                                            requested);
        if (hr >= 0)
            made = formattedFsProp(requested, fitted);
        return hr;
    }

    LOG_INFO("makeFSWithVdsVolumeId - Submitting Format FsType=%d name=%W blockSize=%d\n", fitted.type, stagingLabel,
             fitted.blockSize);
    std::shared_ptr<platform::VdsAsync> async;
    // The three flags are force, quick format and compression, in the order of the VDS Format
    // call. The format is thus forced, quick and uncompressed, the same choice that Force, Full
    // and Compress express in makeFsWithStorageManagementApi.
    hr = mf->format(fitted.type, stagingLabel, fitted.blockSize, true, true, false, async);
    if (hr < 0 || !async) {
        hr = hr < 0 ? hr : platform::E_FAIL;
        LOG_WARN("makeFSWithVdsVolumeId - Failed to submit format request to VDS for volume with id %s: %s\n", idText,
                 vdsErrorName(hr));
        return hr;
    }

    // A status query that fails ends the polling; the format then counts as pending when the query before said so.
    bool pending = false;
    // A status other than pending leaves the loop whether the format went well or not; wait below
    // tells which. Only a format still pending falls into the cancel branch.
    for (int poll = 0; poll < kFormatPolls; ++poll) {
        if (poll > 0)
            platform::sleepMs(kFormatPollPauseMs);
        platform::HRESULT status = 0;
        uint32_t percent = 0;
        if (async->queryStatus(status, percent) < 0)
            break;
        pending = status == platform::VDS_E_OPERATION_PENDING;
        if (!pending)
            break;
    }
    // The caller gets E_FAIL however the cancel turns out, and has to treat the volume as holding
    // no usable file system.
    if (pending) {
        LOG_INFO("makeFSWithVdsVolumeId - Format did not finish in stipulated time. cancelling the opertation\n");
        platform::HRESULT cancelled = async->cancel();
        if (cancelled < 0)
            LOG_INFO("makeFSWithVdsVolumeId - Cancel failed 0x%x\n", cancelled);
        return platform::E_FAIL;
    }
    platform::HRESULT outcome = 0;
    // There are two results to tell apart: hr says whether the waiting worked, outcome whether the
    // format did. Testing hr alone would report a failed format as a success.
    hr = async->wait(outcome);
    if (hr < 0) {
        LOG_WARN("makeFSWithVdsVolumeId - Format async wait for volume id %s failed: %s\n", idText, vdsErrorName(hr));
        return hr;
    }
    if (outcome < 0) {
        LOG_WARN("makeFSWithVdsVolumeId - Format async operation for volume id %s failed: %s\n", idText,
                 vdsErrorName(outcome));
        return outcome;
    }
    made = formattedFsProp(requested, fitted);
    return hr;
}

// The query compares the path for equality, so volumeName must have the same form as the Path of
// MSFT_Volume. The type, label and block size must already be fitted; from the request only the
// file record size is read.
int OsdepVdsManager::makeFsWithStorageManagementApi(const std::string& volumeName, int32_t type,
                                                    const std::wstring& label, uint32_t blockSize,
                                                    const FsProp& requested)
{
    WmiRequestor requestor("root\\microsoft\\windows\\storage", "", "");
    if (!requestor.connect())
        return platform::E_FAIL;
    const std::string query = "SELECT * FROM MSFT_Volume WHERE Path='" + doubledBackslashes(volumeName) + "'";
    std::shared_ptr<WmiEnumerator> volumes = requestor.execQuery(query);
    if (!volumes) {
        LOG_WARN("makeFsWithStorageManagementApi: Failed to execute query %s: %s\n", query,
                 requestor.getLastErrorText());
        return requestor.getLastError();
    }
    std::shared_ptr<WmiInstance> volume = volumes->next(platform::WBEM_INFINITE);
    if (!volume) {
        LOG_WARN("makeFsWithStorageManagementApi: Unable to find a MSFT_Volume object for query: %s\n", query);
        return platform::E_FAIL;
    }
    const std::string typeName = getFsTypeName(type);
    const std::string labelText = platform::toUtf8(label);
    const bool largeRecords = requested.fileRecordSize > kStandardFileRecord;
    LOG_INFO("makeFsWithStorageManagementApi: Submitting Format FsType: %s; label: %s; block size: %d; large FRS: %s\n",
             typeName, labelText, blockSize, largeRecords);
    std::shared_ptr<WmiInstance> in = requestor.getMethodInParameters("MSFT_Volume", "Format");
    if (!in)
        return requestor.getLastError();

    // Every parameter or none: a format with a parameter missing would not be the format asked for.
    bool put = in->putString("FileSystem", typeName) >= 0 && in->putString("FileSystemLabel", labelText) >= 0 &&
               in->putString("AllocationUnitSize", std::to_string(blockSize)) >= 0 &&
               in->put("Full", boolValue(false)) >= 0 && in->put("Force", boolValue(true)) >= 0 &&
               in->put("Compress", boolValue(false)) >= 0;
    // Each of these steps runs only while all the puts before it succeeded, so one failure carries
    // through to the check at the end. Parameters that fit only some file systems are sent only
    // for those: ReFS has no short names, integrity streams belong to ReFS, and large file records
    // to NTFS.
    if (put && type != kVolumeFormattingRefs)
        put = in->put("ShortFileNameSupport", boolValue(false)) >= 0;
    if (put && type == kVolumeFormattingRefs)
        put = in->put("SetIntegrityStreams", boolValue(false)) >= 0;
    if (put && type == kVolumeFormattingNtfs)
        put = in->put("UseLargeFRS", boolValue(largeRecords)) >= 0;
    // An older system may not know this parameter, and a single failed put refuses the whole
    // format, so it is sent only from the version that passes this test.
    if (put && isWindowsVersionAtLeast(3))
        put = in->put("DisableHeatGathering", boolValue(true)) >= 0;
    if (!put)
        return kEInvalidArg;

    std::shared_ptr<WmiInstance> out;
    WmiMethodResult result =
        requestor.invokeMethod(volume, "Format", in, out, kWmiReportJobProgress | kWmiLogMethodFailure);
    if (result.code == 0)
        return 0;
    // A failed job whose completion code reads as success still failed.
    int32_t status = static_cast<int32_t>(result.status);
    // A status of 0x80070005 is negative as int32_t and goes out as it is; a status of 0 or 5 goes
    // out as E_FAIL, so the caller cannot take it for a success.
    return status < 0 ? status : platform::E_FAIL;
}
