// Snapshot sets that outlive their job: their deletion with the registry list PersistentSnapshotSets, the clean-up
// of the sets an earlier run left listed, and the revert of a volume to its snapshot.
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/platform/vss_snapshot_store.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"
#include "hostagents/zurozira/vss/queued_lock.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <chrono>
#include <cwctype>

namespace {

constexpr std::chrono::minutes kVssRequestorSnapshotSetsSnapshotSetLockInterval{5};
constexpr const wchar_t* kVssRequestorSnapshotSetsPersistentSetsValue = L"PersistentSnapshotSets";

// Every comma splits, empty pieces included: "" is one empty piece.
std::vector<std::wstring> splitAtCommas(const std::wstring& text)
{
    std::vector<std::wstring> pieces;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(L',', start);
        pieces.push_back(text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
        if (comma == std::wstring::npos)
            return pieces;
        start = comma + 1;
    }
}

bool equalsIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

bool readPersistentSets(std::wstring& list)
{
    RegistryExplorer registry;
    if (registry.readRegistryString(InstallationPaths::kRegistryKey, kVssRequestorSnapshotSetsPersistentSetsValue,
                                    list))
        return true;
    list.clear();
    return false;
}

} // namespace

int32_t VssRequestor::DeleteVssSnapshotSet(const GUID& id)
{
    const std::string idText = platform::toUtf8(platform::uuidToString(id));
    if (!vssObject)
        return logComFailure("vssObject->DeleteSnapshots(snapshotSetId, VSS_OBJECT_SNAPSHOT_SET, TRUE, ...)",
                             platform::VSS_E_BAD_STATE);
    int32_t deleted = 0;
    GUID nondeleted{};
    int32_t hr = vssObject->deleteSnapshots(id, platform::VSS_OBJECT_SNAPSHOT_SET, true, deleted, nondeleted);
    // A set the service no longer knows is gone all the same: its id must not stay listed and be retried forever.
    if (hr < 0 && hr != platform::VSS_E_OBJECT_NOT_FOUND) {
        LOG_WARN("VssRequestor::DeleteVssSnapshotSet - failed to delete persistent snapshotset %s, Error %s", idText,
                 vssErrorName(hr));
        return hr;
    }
    LOG_INFO("VssRequestor::DeleteVssSnapshotSet - deleted persistent snapshotset %s", idText);

    QueuedLockGuard guard(snapshotSetLock(), nullptr, kVssRequestorSnapshotSetsSnapshotSetLockInterval);
    std::wstring list;
    readPersistentSets(list);
    std::vector<std::wstring> pieces = splitAtCommas(list);
    // Ids are compared ignoring case: an id written in upper case by hand names the same set.
    const std::wstring wideId = platform::fromUtf8(idText);
    for (auto piece = pieces.begin(); piece != pieces.end(); ++piece) {
        if (equalsIgnoringCase(*piece, wideId)) {
            pieces.erase(piece);
            break;
        }
    }
    std::wstring updated;
    for (size_t i = 0; i < pieces.size(); ++i)
        updated += (i == 0 ? L"" : L",") + pieces[i];
    RegistryExplorer registry;
    uint32_t error = registry.writeRegistryString(InstallationPaths::kRegistryKey,
                                                  kVssRequestorSnapshotSetsPersistentSetsValue, updated);
    if (error != 0)
        LOG_WARN("VssRequestor::DeleteVssSnapshotSet - Failed to updated registry with new SnapshotSets %d", error);
    return 0;
}

int32_t VssRequestor::DeleteVssSnapshots()
{
    std::wstring list;
    bool read = false;
    {
        // Held only while reading: each deletion below takes the lock itself.
        QueuedLockGuard guard(snapshotSetLock(), nullptr, kVssRequestorSnapshotSetsSnapshotSetLockInterval);
        read = readPersistentSets(list);
    }
    if (!read || list.empty())
        return 0;
    std::vector<std::wstring> pieces = splitAtCommas(list);
    int32_t hr = initializeContext(vssObject, platform::VSS_CTX_ALL, false, platform::VSS_BT_COPY);
    if (hr < 0)
        return logComFailure("initializeContext(this->vssObject)", hr);
    for (const std::wstring& piece : pieces) {
        GUID id{};
        int32_t status = platform::uuidFromString(piece, id);
        if (status != platform::RPC_S_OK) {
            LOG_WARN("VssRequestor::DeleteVssSnapshots - UuidFromString for %s failed: %d\n", platform::toUtf8(piece),
                     status);
            continue;
        }
        DeleteVssSnapshotSet(id); // a set that stays keeps its id and is tried again at the next start
    }
    return 0;
}

int VssRequestor::deleteStaleSnapshotSets()
{
    // A snapshot that was to end with its backup-components object outlives it only when the process died: the
    // shadow-copy service ends those, and on this platform that happens here, at the agent's start.
    for (const platform::VssSnapshotRecord& record : platform::removeLeftBehindSnapshots())
        LOG_INFO("Removed snapshot %s of volume %s (%s) left behind by process %s, which is gone\n",
                 platform::guidText(record.snapshotId), platform::toUtf8(record.volumeName),
                 platform::toUtf8(record.deviceObject().empty() ? std::wstring(L"no device") : record.deviceObject()),
                 record.owner.empty() ? std::string("unknown") : record.owner.substr(0, record.owner.find(':')));
    // A copy killed while it was being taken has no snapshot yet, only its device.
    for (const platform::AbandonedShadowCopy& copy : platform::removeAbandonedShadowCopies())
        LOG_INFO("Removed the shadow copy device HarddiskVolumeShadowCopy%u that no snapshot names, reserved by "
                 "process %s, which is gone\n",
                 copy.device, copy.owner.empty() ? std::string("unknown") : copy.owner.substr(0, copy.owner.find(':')));
    return DeleteVssSnapshots() < 0 ? -1 : 0;
}

int32_t VssRequestor::RevertVssSnapshot(const std::string& volumeName, const std::string& setIdText,
                                        bool deleteOtherSnapshots)
{
    GUID setId{};
    int32_t status = platform::uuidFromString(platform::fromUtf8(setIdText), setId);
    if (status != platform::RPC_S_OK) {
        LOG_WARN("VssRequestor::RevertVssSnapshot - UuidFromString for %s failed: %d\n", setIdText, status);
        return platform::E_FAIL;
    }
    int online = diskServices->onlineVolume(volumeName);
    if (online != 0) {
        LOG_WARN("VssRequestor::RevertVssSnapshot - online volume %s failed: %d\n", volumeName, online);
        return platform::E_FAIL;
    }
    int32_t hr = initializeContext(vssObject, platform::VSS_CTX_ALL, false, platform::VSS_BT_COPY);
    if (hr < 0)
        return logComFailure("initializeContext(this->vssObject)", hr);
    platform::IVssEnumObject* enumerator = nullptr;
    hr = vssObject->query(GUID{}, platform::VSS_OBJECT_NONE, platform::VSS_OBJECT_SNAPSHOT, &enumerator);
    if (hr < 0)
        return logComFailure("vssObject->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &pEnum)", hr);
    bool reverted = false;
    int32_t result = 0;
    for (;;) {
        platform::VSS_OBJECT_PROP prop;
        uint32_t fetched = 0;
        hr = enumerator->Next(1, &prop, &fetched);
        if (hr < 0) {
            result = logComFailure("pEnum->Next( 1, &Prop, &ulFetched )", hr);
            break;
        }
        if (fetched == 0) {
            if (!reverted) {
                LOG_WARN("VssRequestor::RevertVssSnapshot - Failed to find snapshotset %s of Volume %s", setIdText,
                         volumeName);
                result = platform::E_FAIL;
            }
            break;
        }
        const platform::VSS_SNAPSHOT_PROP& snap = prop.Snap;
        if (prop.Type != platform::VSS_OBJECT_SNAPSHOT ||
            !equalsNoCase(vssText(snap.m_pwszOriginalVolumeName), volumeName))
            continue;
        const std::string snapshotText = platform::toUtf8(platform::uuidToString(snap.m_SnapshotId));
        if (snap.m_SnapshotSetId == setId) {
            hr = vssObject->revertToSnapshot(snap.m_SnapshotId, true);
            if (hr < 0) {
                result = logComFailure("vssObject->RevertToSnapshot(Snap.m_SnapshotId, TRUE)", hr);
                break;
            }
            LOG_INFO("VssRequestor::RevertVssSnapshot - Reverted Volume %s from snapshot %s snapshotset %s", volumeName,
                     snapshotText, setIdText);
            reverted = true;
        } else if (deleteOtherSnapshots) {
            int32_t deleted = 0;
            GUID nondeleted{};
            hr =
                vssObject->deleteSnapshots(snap.m_SnapshotId, platform::VSS_OBJECT_SNAPSHOT, true, deleted, nondeleted);
            if (hr < 0)
                LOG_WARN("VssRequestor::RevertVssSnapshot - Failed to deleted  from snapshot %s from snapshotset %s of "
                         "Volume %s",
                         snapshotText, platform::toUtf8(platform::uuidToString(snap.m_SnapshotSetId)), volumeName);
        }
    }
    enumerator->Release();
    return result;
}
