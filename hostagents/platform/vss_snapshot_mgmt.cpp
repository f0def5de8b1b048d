/*
 * Serves the COM calls that add and list shadow storage for a volume, keeping the records in a
 * small text file. Control runs from createVssSnapshotMgmt to SnapshotMgmt, which hands out the
 * differential management object for one provider id; that object writes through AddDiffArea and
 * answers queries with an enumerator over a copied list. No management object holds the records
 * between calls: the file is the shared state, and readVssDiffAreas parses it afresh for a query
 * or an add. diffAreaMutex covers an add from its read to its write.
 */
#include "hostagents/platform/vss_snapshot_mgmt.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com_object.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/vss_admin.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <mutex>
#include <optional>
#include <sstream>

namespace platform {

const GUID CLSID_VssSnapshotMgmt = {0x0B5A2C52, 0x3EB9, 0x470A, {0x96, 0xE2, 0x6C, 0x6D, 0x45, 0x70, 0xE4, 0x0F}};
const GUID IID_IVssSnapshotMgmt = {0xFA7DF749, 0x66E7, 0x4986, {0xA2, 0x7F, 0xE2, 0xF0, 0x4A, 0xE5, 0x37, 0x72}};
const GUID IID_IVssDifferentialSoftwareSnapshotMgmt = {
    0x214A0F28, 0xB737, 0x4026, {0xB8, 0x47, 0x4F, 0x9E, 0x37, 0xD7, 0x95, 0x29}};
const GUID VSS_SWPRV_ProviderId = {0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};

namespace {

std::mutex diffAreaMutex; // one check-then-write at a time within the process

std::string diffAreaFile() { return platformPath("vss/diffareas.conf"); }

bool sameVolumeName(const std::wstring& a, const std::wstring& b) { return upperAscii(a) == upperAscii(b); }

// A volume of the host, named by its GUID path with the trailing backslash.
bool knownVolume(const std::wstring& name)
{
    // The prefix test turns away drive letters and folder mount points before the system is asked.
    // ERROR_MORE_DATA still counts as known: the volume exists, and its list of mount paths is
    // just longer than the buffer.
    if (name.rfind(L"\\\\?\\Volume{", 0) != 0)
        return false;
    wchar_t buffer[1040];
    uint32_t length = 0;
    return getVolumePathNamesForVolumeNameW(name, buffer, 1040, &length) || getLastError() == ERROR_MORE_DATA;
}

const GUID IID_IVssEnumMgmtObject = {0x01954e6b, 0x9254, 0x4e6e, {0x80, 0x8c, 0xc9, 0xe0, 0x5d, 0x00, 0x76, 0x96}};

// Walks its own copy of the areas, so an area added after the query does not show up in an
// enumeration already handed out.
class DiffAreaEnumerator : public ComObject<IVssEnumMgmtObject> {
public:
    explicit DiffAreaEnumerator(std::vector<VssDiffArea> areas) : areas_(std::move(areas)) {}

    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        return answer(iid, IID_IVssEnumMgmtObject, object);
    }
    HRESULT Next(uint32_t count, VSS_MGMT_OBJECT_PROP* objects, uint32_t* fetched) override
    {
        if (std::optional<HRESULT> fault = faultOf("Next"))
            return *fault;
        if (!objects || !fetched)
            return E_POINTER;
        // With three areas, Next(2) gives two and S_OK, and a second Next(2) gives one and S_FALSE
        // because next_ has reached the end. A count of zero gives S_OK.
        uint32_t given = 0;
        for (; given < count && next_ < areas_.size(); ++given, ++next_) {
            // The caller's record is reset first, so that the allocated and used sizes, which are
            // not kept in the file, read as zero rather than as leftovers.
            objects[given] = VSS_MGMT_OBJECT_PROP();
            objects[given].Type = VSS_MGMT_OBJECT_DIFF_AREA;
            objects[given].DiffArea.m_pwszVolumeName = areas_[next_].volumeName;
            objects[given].DiffArea.m_pwszDiffAreaVolumeName = areas_[next_].diffAreaVolumeName;
            objects[given].DiffArea.m_llMaximumDiffSpace = areas_[next_].maximumDiffSpace;
        }
        *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }

private:
    std::vector<VssDiffArea> areas_;
    size_t next_ = 0;
};

// Must stay in step with readVssDiffAreas, which splits the line at blanks and accepts exactly
// three fields.
std::string diffAreaLine(const VssDiffArea& area)
{
    return toUtf8(area.volumeName) + " " + toUtf8(area.diffAreaVolumeName) + " " +
           std::to_string(area.maximumDiffSpace) + "\n";
}

class DifferentialSoftwareSnapshotMgmt : public ComObject<IVssDifferentialSoftwareSnapshotMgmt> {
public:
    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        return answer(iid, IID_IVssDifferentialSoftwareSnapshotMgmt, object);
    }
    HRESULT AddDiffArea(const std::wstring& volumeName, const std::wstring& diffAreaVolumeName,
                        int64_t maximumDiffSpace) override
    {
        if (std::optional<HRESULT> fault = faultOf("AddDiffArea"))
            return *fault;
        if (!knownVolume(volumeName) || !knownVolume(diffAreaVolumeName))
            return VSS_E_VOLUME_NOT_SUPPORTED;
        // -1 stands for unlimited and is the lowest size accepted. readVssDiffAreas applies the
        // same bound, so a lower value would be written and then dropped on reading.
        if (maximumDiffSpace < -1)
            return E_INVALIDARG;
        // Held until the file is written: if two adds interleaved, the later write would drop the
        // area that the earlier one added.
        std::lock_guard<std::mutex> hold(diffAreaMutex);
        std::string text;
        for (const VssDiffArea& area : readVssDiffAreas()) {
            // The pair of volumes is the key, compared without regard to ASCII case; the same pair
            // with another maximum size is still a duplicate.
            if (sameVolumeName(area.volumeName, volumeName) &&
                sameVolumeName(area.diffAreaVolumeName, diffAreaVolumeName))
                return VSS_E_OBJECT_ALREADY_EXISTS;
            text += diffAreaLine(area);
        }
        text += diffAreaLine({volumeName, diffAreaVolumeName, maximumDiffSpace});
        // The first add may come before the directory exists, and the write below needs it.
        if (int error = makeDirectories(platformPath("vss"), 0755))
            return hresultFromWin32(win32FromErrno(error));
        if (int error = writeFileAtomically(diffAreaFile(), text))
            return hresultFromWin32(win32FromErrno(error));
        return S_OK;
    }
    HRESULT QueryDiffAreasForVolume(const std::wstring& volumeName, IVssEnumMgmtObject** enumerator) override
    {
        if (std::optional<HRESULT> fault = faultOf("QueryDiffAreasForVolume"))
            return *fault;
        if (!enumerator)
            return E_POINTER;
        *enumerator = nullptr;
        if (!knownVolume(volumeName))
            return VSS_E_VOLUME_NOT_SUPPORTED;
        std::vector<VssDiffArea> areas;
        for (const VssDiffArea& area : readVssDiffAreas())
            if (sameVolumeName(area.volumeName, volumeName))
                areas.push_back(area);
        *enumerator = new DiffAreaEnumerator(std::move(areas));
        return S_OK;
    }
};

class SnapshotMgmt : public ComObject<IVssSnapshotMgmt> {
public:
    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        return answer(iid, IID_IVssSnapshotMgmt, object);
    }
    HRESULT GetProviderMgmtInterface(const GUID& providerId, const GUID& iid, IUnknown** object) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetProviderMgmtInterface"))
            return *fault;
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // The provider is checked before the interface, so a call with both wrong reports the
        // provider. Either refusal leaves the caller's pointer null.
        if (providerId != VSS_SWPRV_ProviderId)
            return VSS_E_PROVIDER_NOT_REGISTERED;
        if (iid != IID_IVssDifferentialSoftwareSnapshotMgmt)
            return E_NOINTERFACE;
        *object = new DifferentialSoftwareSnapshotMgmt;
        return S_OK;
    }
};

} // namespace

std::vector<VssDiffArea> readVssDiffAreas()
{
    std::vector<VssDiffArea> areas;
    std::string text;
    // A file that cannot be read, as before the first add, counts as no areas.
    if (!readWholeFile(diffAreaFile(), text))
        return areas;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string volume, diffArea, maximum, extra;
        if (!(fields >> volume >> diffArea >> maximum) || (fields >> extra))
            continue;
        try {
            size_t used = 0;
            long long size = std::stoll(maximum, &used);
            // The whole field must be a number: for "100x" stoll uses 3 of 4 characters and the
            // line is dropped. Text without digits or a number out of range throws, and the catch
            // skips that line alone.
            if (used == maximum.size() && size >= -1)
                areas.push_back({fromUtf8(volume), fromUtf8(diffArea), size});
        } catch (...) {}
    }
    return areas;
}

HRESULT createVssSnapshotMgmt(IUnknown* outer, const GUID& iid, void** object)
{
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (iid != IID_IUnknown && iid != IID_IVssSnapshotMgmt)
        return E_NOINTERFACE;
    *object = static_cast<IVssSnapshotMgmt*>(new SnapshotMgmt);
    return S_OK;
}

} // namespace platform
