#include "hostagents/platform/vds_volume_mf.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <strings.h>

namespace platform {

namespace {

HRESULT fault(const char* call)
{
    std::optional<uint32_t> code = injectedFault(call);
    return code ? static_cast<HRESULT>(*code) : S_OK;
}

HRESULT lastErrorResult() { return hresultFromWin32(getLastError()); }

bool isKnown(const std::wstring& guidPath)
{
    std::string guid = volumeGuidText(guidPath);
    for (const std::string& element : readVolumeElements()) {
        std::string own = volumeAttribute(element, "guid");
        std::string braced = !own.empty() && own[0] == '{' ? own : "{" + own + "}";
        if (!own.empty() && ::strcasecmp(braced.c_str(), guid.c_str()) == 0)
            return true;
    }
    return false;
}

class StandInVolumeMF : public VdsVolumeMF {
public:
    explicit StandInVolumeMF(std::wstring guidPath) : guidPath_(std::move(guidPath)) {}

    HRESULT mount() override
    {
        if (HRESULT hr = fault("Mount"))
            return hr;
        return isKnown(guidPath_) ? S_OK : VDS_E_OBJECT_DELETED;
    }
    HRESULT queryAccessPaths(std::vector<std::wstring>& paths) override
    {
        if (HRESULT hr = fault("QueryAccessPaths"))
            return hr;
        paths.clear();
        uint32_t needed = 0;
        std::vector<wchar_t> buffer(261);
        while (!getVolumePathNamesForVolumeNameW(guidPath_, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                 &needed)) {
            if (getLastError() != ERROR_MORE_DATA || needed <= buffer.size())
                return lastErrorResult();
            buffer.assign(needed, L'\0');
        }
        for (size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
            std::wstring one(buffer.data() + at);
            paths.push_back(one);
            at += one.size() + 1;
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
        return deleteVolumeMountPointW(path) ? S_OK : lastErrorResult();
    }

private:
    std::wstring guidPath_;
};

} // namespace

std::string volumeGuidText(const std::wstring& guidPath)
{
    std::string text = toUtf8(guidPath);
    size_t open = text.find('{');
    size_t close = text.find('}', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos)
        return {};
    return text.substr(open, close + 1 - open);
}

uint32_t volumeFlags(const std::wstring& guidPath)
{
    std::string guid = volumeGuidText(guidPath);
    for (const std::string& element : readVolumeElements()) {
        std::string own = volumeAttribute(element, "guid");
        std::string braced = !own.empty() && own[0] == '{' ? own : "{" + own + "}";
        if (own.empty() || ::strcasecmp(braced.c_str(), guid.c_str()) != 0)
            continue;
        uint32_t flags = 0;
        if (volumeAttribute(element, "hidden") == "true")
            flags |= VDS_VF_HIDDEN;
        if (volumeAttribute(element, "readonly") == "true")
            flags |= VDS_VF_READONLY;
        return flags;
    }
    return 0;
}

std::shared_ptr<VdsVolumeMF> makeVdsVolumeMF(const std::wstring& guidPath)
{
    return std::make_shared<StandInVolumeMF>(guidPath);
}

} // namespace platform
