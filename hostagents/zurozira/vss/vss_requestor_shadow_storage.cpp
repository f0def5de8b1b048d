// Shadow storage of the system's software provider: a volume without a diff area gets itself as an unlimited one,
// so that its snapshots do not fail for want of room; an existing diff area is left as its owner set it.
#include "hostagents/platform/com_classes.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/vss_snapshot_mgmt.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <vector>

namespace {

constexpr uint32_t kDiffAreasRead = 64;
constexpr uint32_t kVolumePathCapacity = 1040;

// Releases a COM interface when the operation leaves, on every path.
template <typename Interface>
struct Released {
    Interface* pointer = nullptr;
    ~Released()
    {
        if (pointer)
            pointer->Release();
    }
};

// The diff-area volume's first mount path; its GUID path when it has none or they cannot be read.
std::wstring firstMountPath(const std::wstring& volumeName)
{
    std::vector<wchar_t> buffer(kVolumePathCapacity, L'\0');
    uint32_t length = 0;
    if (platform::getVolumePathNamesForVolumeNameW(volumeName, buffer.data(), kVolumePathCapacity, &length) &&
        buffer[0] != L'\0')
        return std::wstring(buffer.data());
    return volumeName;
}

} // namespace

int32_t VssRequestor::clearVssShadowStorageSize(const std::string& volume)
{
    if (diskServices->isPathOnClusterSharedVolume(volume))
        return 0;
    int32_t hr = initializeCom();
    if (hr < 0)
        return hr;
    Released<platform::IVssSnapshotMgmt> mgmt;
    hr = platform::coCreateInstance(platform::CLSID_VssSnapshotMgmt, nullptr, platform::CLSCTX_ALL,
                                    platform::IID_IVssSnapshotMgmt, reinterpret_cast<void**>(&mgmt.pointer));
    if (hr < 0)
        return logComFailure("::CoCreateInstance(CLSID_VssSnapshotMgmt, NULL, CLSCTX_ALL, IID_IVssSnapshotMgmt, "
                             "(void **)&pMgmt)",
                             hr);
    Released<platform::IVssDifferentialSoftwareSnapshotMgmt> diffMgmt;
    hr = mgmt.pointer->GetProviderMgmtInterface(platform::VSS_SWPRV_ProviderId,
                                                platform::IID_IVssDifferentialSoftwareSnapshotMgmt,
                                                reinterpret_cast<platform::IUnknown**>(&diffMgmt.pointer));
    if (hr < 0)
        return logComFailure("pMgmt->GetProviderMgmtInterface(VSS_SWPRV_ProviderId, "
                             "IID_IVssDifferentialSoftwareSnapshotMgmt, (IUnknown **)&pDiffMgmt)",
                             hr);
    const std::wstring wideVolume = platform::fromUtf8(volume);
    Released<platform::IVssEnumMgmtObject> enumerator;
    hr = diffMgmt.pointer->QueryDiffAreasForVolume(wideVolume, &enumerator.pointer);
    if (hr < 0)
        return logComFailure("pDiffMgmt->QueryDiffAreasForVolume(volume, &pEnum)", hr);
    std::vector<platform::VSS_MGMT_OBJECT_PROP> records(kDiffAreasRead);
    uint32_t diffAreaCount = 0;
    hr = enumerator.pointer->Next(kDiffAreasRead, records.data(), &diffAreaCount);
    if (hr < 0)
        return logComFailure("pEnum->Next(64, pObjProp, &diffAreaCount)", hr);
    if (diffAreaCount > kDiffAreasRead)
        diffAreaCount = kDiffAreasRead; // never past the records handed in
    for (uint32_t i = 0; i < diffAreaCount; ++i) {
        const platform::VSS_DIFF_AREA_PROP& area = records[i].DiffArea;
        std::wstring path = firstMountPath(area.m_pwszDiffAreaVolumeName);
        if (area.m_llMaximumDiffSpace == -1)
            LOG_INFO("clearVssShadowStorageSize: Volume %W has an associated diff area: %W (unlimited)\n", wideVolume,
                     path);
        else
            LOG_INFO("clearVssShadowStorageSize: Volume %W has an associated diff area: %W (%Q bytes)\n", wideVolume,
                     path, area.m_llMaximumDiffSpace);
    }
    if (diffAreaCount > 0)
        return 0;
    LOG_INFO("clearVssShadowStorageSize: Volume %W has no associated diff areas, adding itself as a diff area\n",
             wideVolume);
    hr = diffMgmt.pointer->AddDiffArea(wideVolume, wideVolume, -1);
    if (hr < 0)
        return logComFailure("pDiffMgmt->AddDiffArea(volume, volume, -1)", hr);
    return 0;
}
