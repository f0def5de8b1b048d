#include "hostagents/platform/vds_volume_mf.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/vds_objects.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/win32_errors.h"

#include <optional>

namespace platform {

namespace {

HRESULT fault(const char* call)
{
    if (std::optional<uint32_t> code = injectedFault(call))
        return static_cast<HRESULT>(*code);
    return S_OK;
}

HRESULT lastErrorResult() { return hresultFromWin32(getLastError()); }

class StandInVolumeMF : public VdsVolumeMF {
public:
    explicit StandInVolumeMF(std::wstring guidPath) : guidPath_(std::move(guidPath)) {}

    HRESULT mount() override
    {
        if (HRESULT hr = fault("Mount"))
            return hr;
        if (!present())
            return VDS_E_OBJECT_DELETED;
        return setVolumeAttribute(guid(), "dismounted", "") ? S_OK : E_FAIL;
    }
    HRESULT dismount(bool force, bool permanent) override
    {
        if (HRESULT hr = fault("Dismount"))
            return hr;
        if (!present())
            return VDS_E_OBJECT_DELETED;
        std::wstring device = guidPath_.substr(0, guidPath_.size() - 1);
        // A probe that holds the device alone succeeds only while no other handle holds it.
        if (!force) {
            HANDLE probe = createFileW(device, GENERIC_READ, 0, OPEN_EXISTING, 0);
            if (probe == INVALID_HANDLE_VALUE)
                return getLastError() == ERROR_SHARING_VIOLATION ? VDS_E_DEVICE_IN_USE : lastErrorResult();
            closeHandle(probe);
        }
        HANDLE volume = createFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
        if (volume == INVALID_HANDLE_VALUE)
            return lastErrorResult();
        bool dismounted = dismountVolume(volume);
        HRESULT result = dismounted ? S_OK : lastErrorResult();
        closeHandle(volume);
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
        while (!getVolumePathNamesForVolumeNameW(guidPath_, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                 &needed)) {
            if (getLastError() != ERROR_MORE_DATA || needed <= buffer.size())
                return lastErrorResult();
            buffer.assign(needed, L'\0');
        }
        paths.clear();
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
        std::wstring withSlash = path.empty() || path.back() == L'\\' ? path : path + L"\\";
        return deleteVolumeMountPointW(withSlash) ? S_OK : lastErrorResult();
    }

private:
    bool present() const
    {
        std::wstring name;
        return getVolumeNameForVolumeMountPointW(guidPath_, name);
    }
    std::string guid() const { return guidOfVolumePath(guidPath_); }

    std::wstring guidPath_;
};

} // namespace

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
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return std::make_shared<StandInVolumeMF>(path);
}

} // namespace platform
