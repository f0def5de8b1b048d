/*
 * Performs mount, dismount, access path and format requests on a volume known by its GUID path.
 * The volume object keeps only that path: a permanent dismount is recorded as a volume attribute,
 * which volumeFlags reads back. A format request only creates an operation object with its own
 * copy of path and request; the formatting runs inside the caller's later status query or wait, as
 * there is no worker thread.
 */
#include "hostagents/platform/vds_volume_mf.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/vds_objects.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/win32_errors.h"

#include <fstream>
#include <mutex>
#include <optional>

namespace platform {

namespace {

// Call it directly after the failing call, before anything else can replace the last error.
HRESULT lastErrorResult() { return hresultFromWin32(getLastError()); }

// How many status queries a format answers as still running (vds/format.conf "pendingpolls=<n>").
uint64_t scriptedPendingPolls()
{
    std::ifstream conf(platformPath("vds/format.conf"));
    std::string line;
    // 13 is the length of "pendingpolls=". The size limits leave 1 to 16 digits, which fit in 64
    // bits, so stoull cannot throw. "pendingpolls=3" gives 3, while "pendingpolls=3x" is passed
    // over and the next line tried. A file that cannot be opened gives no lines and so 0.
    while (std::getline(conf, line))
        if (line.rfind("pendingpolls=", 0) == 0 && line.size() > 13 && line.size() < 30 &&
            line.find_first_not_of("0123456789", 13) == std::string::npos)
            return std::stoull(line.substr(13));
    return 0;
}

// Ends either finished or cancelled, never both: cancel refuses once the format has run, and
// finish does not format once cancelled. The mutex is held during the format itself, so a
// concurrent cancel waits for it and then comes too late.
class FormatOperation : public VdsAsync {
public:
    FormatOperation(std::wstring guidPath, VolumeFormatRequest request, uint64_t pendingPolls)
        : guidPath_(std::move(guidPath)), request_(std::move(request)), pendingPolls_(pendingPolls)
    {}

    // The return value tells whether the query worked; the format's own outcome is in result. With
    // two pending polls, the first two queries answer pending at 0 percent and the third runs the
    // format and reports 100.
    HRESULT queryStatus(HRESULT& result, uint32_t& percent) override
    {
        if (HRESULT hr = fault("QueryStatus"))
            return hr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!cancelled_ && !finished_ && pendingPolls_ > 0) {
            --pendingPolls_;
            result = VDS_E_OPERATION_PENDING;
            percent = 0;
            return S_OK;
        }
        result = finish();
        // 100 means the format has ended, even if it failed; result tells which.
        percent = cancelled_ ? 0 : 100;
        return S_OK;
    }
    HRESULT cancel() override
    {
        if (HRESULT hr = fault("Cancel"))
            return hr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_)
            return VDS_E_CANCEL_TOO_LATE;
        cancelled_ = true;
        return S_OK;
    }
    HRESULT wait(HRESULT& result) override
    {
        if (HRESULT hr = fault("Wait"))
            return hr;
        std::lock_guard<std::mutex> lock(mutex_);
        // Ignores pending polls that are left and formats at once. Later queries then see the
        // operation as finished.
        result = finish();
        return S_OK;
    }

private:
    // The format itself, once; a cancelled operation writes nothing.
    HRESULT finish()
    {
        if (cancelled_)
            return VDS_E_OPERATION_CANCELED;
        if (!finished_) {
            uint32_t error = formatSimVolume(guidPath_, request_, nullptr);
            // Kept so that repeated queries and waits return the first outcome without formatting
            // the volume again.
            result_ = error == 0 ? S_OK : hresultFromWin32(error);
            finished_ = true;
        }
        return result_;
    }

    std::mutex mutex_;
    const std::wstring guidPath_;
    const VolumeFormatRequest request_;
    uint64_t pendingPolls_;
    bool cancelled_ = false;
    bool finished_ = false;
    HRESULT result_ = S_OK;
};

class StandInVolumeMF : public VdsVolumeMF {
public:
    explicit StandInVolumeMF(std::wstring guidPath) : guidPath_(std::move(guidPath)) {}

    HRESULT mount() override
    {
        if (HRESULT hr = fault("Mount"))
            return hr;
        if (!present())
            return VDS_E_OBJECT_DELETED;
        // An empty value is enough to undo a permanent dismount, since volumeFlags looks for
        // "permanent" only.
        return setVolumeAttribute(guid(), "dismounted", "") ? S_OK : E_FAIL;
    }
    HRESULT dismount(bool force, bool permanent) override
    {
        if (HRESULT hr = fault("Dismount"))
            return hr;
        if (!present())
            return VDS_E_OBJECT_DELETED;
        // Without the trailing backslash the path names the volume device; with it, the root
        // directory.
        std::wstring device = guidPath_.substr(0, guidPath_.size() - 1);
        // A probe that holds the device alone succeeds only while no other handle holds it.
        if (!force) {
            HANDLE probe = createFileW(device, GENERIC_READ, 0, OPEN_EXISTING, 0);
            if (probe == INVALID_HANDLE_VALUE)
                return getLastError() == ERROR_SHARING_VIOLATION ? VDS_E_DEVICE_IN_USE : lastErrorResult();
            // Must be closed before the open below, which its exclusive share mode would otherwise
            // refuse.
            closeHandle(probe);
        }
        HANDLE volume = createFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
        if (volume == INVALID_HANDLE_VALUE)
            return lastErrorResult();
        bool dismounted = dismountVolume(volume);
        // The error is taken before closeHandle, which could overwrite it.
        HRESULT result = dismounted ? S_OK : lastErrorResult();
        closeHandle(volume);
        // The mark is written only after a successful dismount, so a failed one does not leave the
        // volume flagged as permanently dismounted.
        if (dismounted && permanent && !setVolumeAttribute(guid(), "dismounted", "permanent"))
            return E_FAIL;
        return result;
    }
    HRESULT queryAccessPaths(std::vector<std::wstring>& paths) override
    {
        if (HRESULT hr = fault("QueryAccessPaths"))
            return hr;
        if (!present())
            return VDS_E_OBJECT_DELETED;
        std::vector<wchar_t> buffer(261);
        uint32_t needed = 0;
        // Repeats because the list may grow between two calls. A reported size that is no larger
        // than the buffer ends the loop with an error, so it cannot spin without progress.
        while (!getVolumePathNamesForVolumeNameW(guidPath_, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                 &needed)) {
            if (getLastError() != ERROR_MORE_DATA || needed <= buffer.size())
                return lastErrorResult();
            buffer.assign(needed, L'\0');
        }
        paths.clear();
        // The names lie one after another, each ended by a null, with an empty one closing the
        // list. For "C:\" and "D:\x\" the position goes from 0 to 4 to 10, where the closing null
        // stops it. A volume without paths gives an empty list and S_OK.
        for (size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
            paths.emplace_back(buffer.data() + at);
            at += paths.back().size() + 1;
        }
        return S_OK;
    }
    HRESULT addAccessPath(const std::wstring& path) override
    {
        if (HRESULT hr = fault("AddAccessPath"))
            return hr;
        return setVolumeMountPointW(path, guidPath_) ? S_OK : lastErrorResult();
    }
    HRESULT deleteAccessPath(const std::wstring& path, bool) override
    {
        if (HRESULT hr = fault("DeleteAccessPath"))
            return hr;
        if (!present())
            return VDS_E_OBJECT_DELETED;
        // Deleting a mount point needs the trailing backslash, so "D:\data" becomes "D:\data\".
        // The empty test comes first because back() must not be called on an empty string.
        std::wstring withSlash = path.empty() || path.back() == L'\\' ? path : path + L"\\";
        return deleteVolumeMountPointW(withSlash) ? S_OK : lastErrorResult();
    }
    // S_OK means only that the operation was created; errors of the format itself appear through
    // async. The unnamed flags have no effect.
    HRESULT format(int32_t type, const std::wstring& label, uint32_t unitSize, bool, bool quick, bool,
                   std::shared_ptr<VdsAsync>& async) override
    {
        if (HRESULT hr = fault("Format"))
            return hr;
        if (!present())
            return VDS_E_OBJECT_DELETED;
        VolumeFormatRequest request;
        request.fileSystem = vdsFileSystemName(type);
        request.label = label;
        request.unitSize = unitSize;
        request.quick = quick;
        // The poll count is read once here, so a later change of the configuration affects only
        // formats started after it.
        async = std::make_shared<FormatOperation>(guidPath_, std::move(request), scriptedPendingPolls());
        return S_OK;
    }

private:
    // Asks for the volume's name only to see whether the lookup succeeds; the name itself is
    // dropped.
    bool present() const
    {
        std::wstring name;
        return getVolumeNameForVolumeMountPointW(guidPath_, name);
    }
    std::string guid() const { return guidOfVolumePath(guidPath_); }

    std::wstring guidPath_;
};

} // namespace

// An unknown volume gives 0, the same as one with no attributes set, so 0 does not prove that the
// volume exists. Hidden and read-only together give 0x10 | 0x8 = 0x18.
uint32_t volumeFlags(const std::wstring& guidPath)
{
    std::optional<std::string> element = volumeElementOfGuid(guidOfVolumePath(guidPath));
    if (!element)
        return 0;
    uint32_t flags = 0;
    if (volumeAttribute(*element, "hidden") == "true")
        flags |= VDS_VF_HIDDEN;
    if (volumeAttribute(*element, "readonly") == "true")
        flags |= VDS_VF_READONLY;
    if (volumeAttribute(*element, "dismounted") == "permanent")
        flags |= VDS_VF_PERMANENTLY_DISMOUNTED;
    return flags;
}

std::shared_ptr<VdsVolumeMF> makeVdsVolumeMF(const std::wstring& guidPath)
{
    std::wstring path = guidPath;
    // The volume object relies on this backslash: dismount cuts off exactly one character to get
    // the device name.
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return std::make_shared<StandInVolumeMF>(path);
}

} // namespace platform
