/*
 * Answers VSS as a snapshot provider that only keeps records and uses the commit call as its point
 * of contact with the agent. The agent names a volume with addVolume, so that IsVolumeSupported
 * accepts it, and registers a freeze handler for the set. BeginPrepareSnapshot then creates the
 * records, the following phases move their status on, and CommitSnapshots runs the handler. The
 * sets, the volume table and the handler table are shared by all callers and guarded by one lock,
 * which is released while the handler runs.
 */
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/vss_freeze_handler.h"

#include <cstring>
#include <mutex>

using namespace platform;

const GUID TalVssSwProvider::kProviderId = {
    0xc78003cb, 0xc172, 0x4e22, {0x8e, 0xba, 0x69, 0x61, 0xb4, 0x5f, 0xf7, 0x55}};
const GUID TalVssSwProvider::IID_ITalVssProvider = {
    0xc91c3343, 0xd641, 0x4f00, {0xa6, 0x2d, 0x60, 0xde, 0xf5, 0x68, 0x36, 0xf4}};

TalVssSwProvider* TalVssSwProvider::instance()
{
    // Its own reference is never given up: VSS may call in until the process ends.
    static TalVssSwProvider* provider = new TalVssSwProvider;
    return provider;
}

bool TalVssSwProvider::GuidLess::operator()(const GUID& a, const GUID& b) const
{
    // Any fixed order will do for the map keys. Comparing bytes works because a GUID is 4 + 2 + 2
    // + 8 = 16 bytes without padding; the order need not be that of the printed ids.
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

HRESULT TalVssSwProvider::QueryInterface(const GUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    // The class inherits IUnknown through five bases, so a plain conversion would be ambiguous.
    // Using the same base each time also gives every caller the same IUnknown pointer, by which
    // COM tells whether two objects are one.
    if (iid == IID_IUnknown || iid == IID_ITalVssProvider)
        *object = static_cast<ITalVssProvider*>(this);
    else if (iid == IID_IVssSoftwareSnapshotProvider)
        *object = static_cast<IVssSoftwareSnapshotProvider*>(this);
    else if (iid == IID_IVssProviderCreateSnapshotSet)
        *object = static_cast<IVssProviderCreateSnapshotSet*>(this);
    else if (iid == IID_IVssProviderNotifications)
        *object = static_cast<IVssProviderNotifications*>(this);
    else if (iid == IID_IVssEnumObject)
        *object = static_cast<IVssEnumObject*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

uint32_t TalVssSwProvider::AddRef() { return ++references_; }

uint32_t TalVssSwProvider::Release()
{
    uint32_t left = --references_;
    if (left == 0)
        delete this;
    return left;
}

HRESULT TalVssSwProvider::SetContext(int32_t context)
{
    std::lock_guard<std::mutex> hold(lock_);
    context_ = context;
    return S_OK;
}

// The caller must hold lock_ and may use the pointer only while holding it, as DeleteSnapshots can
// erase the set afterwards. Adding other sets does not move it, because they are kept in a list.
TalVssSwSnapshotSet* TalVssSwProvider::findSetLocked(const GUID& snapshotSetId)
{
    for (TalVssSwSnapshotSet& set : snapshotSets_)
        if (set.getId() == snapshotSetId)
            return &set;
    return nullptr;
}

HRESULT TalVssSwProvider::GetSnapshotProperties(const GUID& snapshotId, VSS_SNAPSHOT_PROP* properties)
{
    if (!properties)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    for (const TalVssSwSnapshotSet& set : snapshotSets_)
        if (set.getSnapshotProperties(snapshotId, *properties))
            return S_OK;
    return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT TalVssSwProvider::Query(const GUID&, int32_t, int32_t, IVssEnumObject** enumerator)
{
    if (!enumerator)
        return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> hold(lock_);
        queriedSnapshots_.clear();
        for (const TalVssSwSnapshotSet& set : snapshotSets_)
            set.appendSnapshots(queriedSnapshots_);
    }
    // The provider is its own enumerator, so the pointer handed out needs a reference that the
    // caller later releases.
    AddRef();
    *enumerator = static_cast<IVssEnumObject*>(this);
    return S_OK;
}

HRESULT TalVssSwProvider::DeleteSnapshots(const GUID& sourceObjectId, int32_t sourceObjectType, bool,
                                          int32_t* deletedSnapshots, GUID* nondeletedSnapshotId)
{
    if (sourceObjectType != VSS_OBJECT_SNAPSHOT_SET && sourceObjectType != VSS_OBJECT_SNAPSHOT)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    // For a set, its own id is compared; for a single snapshot, each set is asked in turn until
    // one has it. Both kinds of match return at once, so the iterator is not used again after the
    // erase.
    for (auto it = snapshotSets_.begin(); it != snapshotSets_.end(); ++it) {
        if (sourceObjectType == VSS_OBJECT_SNAPSHOT_SET) {
            if (it->getId() == sourceObjectId) {
                // Comes before the erase, as the number of deleted snapshots is taken from the
                // set's records.
                it->deleteAllSnapshots(deletedSnapshots, nondeletedSnapshotId);
                snapshotSets_.erase(it);
                return S_OK;
            }
        } else if (it->deleteSnapshot(sourceObjectId, deletedSnapshots, nondeletedSnapshotId)) {
            return S_OK; // the set stays, also when it is empty now
        }
    }
    return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT TalVssSwProvider::BeginPrepareSnapshot(const GUID& snapshotSetId, const GUID& snapshotId,
                                               const std::wstring& volumeName, int32_t newContext)
{
    std::lock_guard<std::mutex> hold(lock_);
    TalVssSwSnapshotSet* set = findSetLocked(snapshotSetId);
    // The first volume creates the set, later ones join it: three calls with one set id and three
    // volumes leave one set with three snapshots. The context counts only in the call that creates
    // the set.
    if (!set) {
        snapshotSets_.emplace_back(snapshotSetId, newContext);
        set = &snapshotSets_.back();
    }
    set->addSnapshot(snapshotId, toUtf8(volumeName));
    return S_OK;
}

HRESULT TalVssSwProvider::IsVolumeSupported(const std::wstring& volumeName, bool* supported)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (supported)
        *supported = false;
    LOG_INFO("IsVolumeSupported : volName = %W, volmapSize = %d \n", volumeName, static_cast<int>(volumeMap_.size()));
    std::string name = toUtf8(volumeName);
    // Whichever set it is being added to: the agent's requestor adds a volume with this provider only for itself.
    for (const auto& entry : volumeMap_) {
        LOG_INFO("IsVolumeSupported : volName = %W, iter = %s \n", volumeName, entry.second);
        // An exact comparison, case included, so addVolume must be given the volume name in the
        // same spelling that VSS passes here.
        if (entry.second == name) {
            if (supported)
                *supported = true;
            break;
        }
    }
    // The call succeeds for a refused volume too; the answer is in the output value alone.
    return S_OK;
}

HRESULT TalVssSwProvider::IsVolumeSnapshotted(const std::wstring& volumeName, bool* snapshotsPresent,
                                              int32_t* snapshotCompatibility)
{
    std::string name = toUtf8(volumeName);
    std::lock_guard<std::mutex> hold(lock_);
    bool present = false;
    // A volume counts as soon as one set has a record of it, whatever the status of that record.
    for (const TalVssSwSnapshotSet& set : snapshotSets_)
        present = present || set.hasVolume(name);
    if (snapshotsPresent)
        *snapshotsPresent = present;
    if (snapshotCompatibility)
        *snapshotCompatibility = 0;
    return S_OK;
}

HRESULT TalVssSwProvider::SetSnapshotProperty(const GUID&, int32_t, const VARIANT&) { return S_OK; }

HRESULT TalVssSwProvider::RevertToSnapshot(const GUID&) { return S_OK; }

HRESULT TalVssSwProvider::QueryRevertStatus(const std::wstring&, IUnknown** async)
{
    if (async)
        *async = nullptr;
    return S_OK;
}

// Takes the lock itself, so it must not be called with lock_ held: a std::mutex cannot be locked
// twice by one thread.
HRESULT TalVssSwProvider::setStateOf(const GUID& snapshotSetId, int32_t status)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (TalVssSwSnapshotSet* set = findSetLocked(snapshotSetId))
        set->setState(status);
    return S_OK;
}

HRESULT TalVssSwProvider::EndPrepareSnapshots(const GUID& snapshotSetId)
{
    return setStateOf(snapshotSetId, VSS_SS_PREPARED);
}

HRESULT TalVssSwProvider::PreCommitSnapshots(const GUID& snapshotSetId)
{
    return setStateOf(snapshotSetId, VSS_SS_PRECOMMITTED);
}

// Takes the set's handler out of the table under the lock, runs it without the lock, and takes the
// lock again through setStateOf to mark the set. After S_FALSE or a veto the records keep the
// status they had.
HRESULT TalVssSwProvider::CommitSnapshots(const GUID& snapshotSetId)
{
    VssFreezeHandler* handler = nullptr;
    {
        // An entry serves one commit: it leaves the table before the handler runs.
        std::lock_guard<std::mutex> hold(lock_);
        auto it = freezeCallbacks_.find(snapshotSetId);
        if (it == freezeCallbacks_.end())
            return S_FALSE;
        // The pointer is used after the lock is released, so the handler must stay alive until
        // freeze() has returned. From here on unregisterFreezeCallback no longer finds it and does
        // not wait for it.
        handler = it->second;
        freezeCallbacks_.erase(it);
    }
    // The writers stay frozen while the handler's job works; the provider's other callers (another requestor's
    // IsVolumeSupported, addVolume) must not wait for that, so the lock is not held here.
    if (handler->freeze() != 0)
        return VSS_E_PROVIDER_VETO; // the job never asked for the thaw in time: no consistent point to keep
    return setStateOf(snapshotSetId, VSS_SS_COMMITTED);
}

HRESULT TalVssSwProvider::PostCommitSnapshots(const GUID& snapshotSetId, int32_t snapshotsCount)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (TalVssSwSnapshotSet* set = findSetLocked(snapshotSetId))
        set->postCommit(snapshotsCount);
    return S_OK;
}

HRESULT TalVssSwProvider::PreFinalCommitSnapshots(const GUID&) { return S_OK; }

HRESULT TalVssSwProvider::PostFinalCommitSnapshots(const GUID&) { return S_OK; }

// Only marks the records: they stay until DeleteSnapshots, and a handler that is still registered
// stays in its table.
HRESULT TalVssSwProvider::AbortSnapshots(const GUID& snapshotSetId)
{
    return setStateOf(snapshotSetId, VSS_SS_ABORTED);
}

HRESULT TalVssSwProvider::OnLoad(IUnknown*) { return S_OK; }

HRESULT TalVssSwProvider::OnUnload(bool) { return S_OK; }

HRESULT TalVssSwProvider::Next(uint32_t, VSS_OBJECT_PROP*, uint32_t* fetched)
{
    // Zero objects together with S_FALSE is how a COM enumerator reports its end, so a caller's
    // loop stops at the first call.
    if (fetched)
        *fetched = 0;
    return S_FALSE;
}

HRESULT TalVssSwProvider::Skip(uint32_t) { return S_FALSE; }

HRESULT TalVssSwProvider::Reset() { return S_FALSE; }

HRESULT TalVssSwProvider::Clone(IVssEnumObject** enumerator)
{
    if (enumerator)
        *enumerator = nullptr;
    return E_FAIL;
}

void TalVssSwProvider::registerFreezeCallback(const GUID& snapshotSetId, VssFreezeHandler* handler)
{
    std::lock_guard<std::mutex> hold(lock_);
    LOG_INFO("TalVssSwProvider: Registering freeze event callback for VSS snapshotset {%s}, data 0x%x ", snapshotSetId,
             reinterpret_cast<uintptr_t>(handler));
    // Only the pointer is stored; the table does not own the handler and never deletes it.
    freezeCallbacks_[snapshotSetId] = handler;
}

void TalVssSwProvider::unregisterFreezeCallback(const GUID& snapshotSetId, VssFreezeHandler* handler)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = freezeCallbacks_.find(snapshotSetId);
    // The handler is compared as well as the set id: if a second handler has replaced the first
    // for the same set, the first one's removal must leave the second in place.
    if (it != freezeCallbacks_.end() && it->second == handler)
        freezeCallbacks_.erase(it);
}

void TalVssSwProvider::addVolume(const GUID& snapshotSetId, const std::string& volumeName)
{
    std::lock_guard<std::mutex> hold(lock_);
    // One volume per set at a time: adding a second one under the same set id replaces the first,
    // which IsVolumeSupported then refuses.
    volumeMap_[snapshotSetId] = volumeName;
}

void TalVssSwProvider::removeVolume(const GUID& snapshotSetId, const std::string&)
{
    std::lock_guard<std::mutex> hold(lock_);
    // The set id is enough, as a set has at most one entry; whatever volume stands there is
    // removed.
    volumeMap_.erase(snapshotSetId);
}
