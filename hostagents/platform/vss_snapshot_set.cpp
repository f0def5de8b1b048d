/*
 * Carries one snapshot set through its life: start claims the process-wide slot, add picks a
 * provider for a volume, and doSnapshotSet starts a coordinator thread that runs commitAll.
 * Providers with a COM object are driven through their commit stages, while volumes of the two
 * built-in providers are copied here between commit and post-commit. The thread publishes its
 * result in committed_ and done_ under mutex_, frees the slot and then ends the CoordinatedAsync
 * the caller waits on. Deleting, querying, reverting and reading properties work on the catalog of
 * all recorded snapshots, not just on this set.
 */
#include "hostagents/platform/vss_snapshot_set.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/cluster_shared_volumes.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/com_object.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_time.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/loop_tier.h"
#include "hostagents/platform/thread_start.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/vss_admin.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <optional>
#include <sys/stat.h>

namespace platform {

const GUID kSystemVssProviderId = {0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};
const GUID kCsvVssProviderId = {0x400a2ff4, 0x5eb1, 0x44b0, {0x8a, 0x05, 0x1f, 0xca, 0xc0, 0xbc, 0xf9, 0xff}};

namespace {

// One snapshot set at a time in the process, as VSS allows one at a time on the host.
std::atomic<int> setsInProgress{0};

// These two ids have no COM object behind them: their Provider entries keep a null com, which the
// rest of the class tests to choose between calling a provider and making the copy itself.
bool isStandInProvider(const GUID& id) { return id == kSystemVssProviderId || id == kCsvVssProviderId; }

// A volume the stand-in's providers can copy: a folder that does not hold the copies themselves.
bool copyableVolume(const std::wstring& volumeName)
{
    // A folder that holds the shadow copies is refused because copying it would take the copies
    // into themselves.
    std::string folder = hostPath(volumeName);
    struct stat st {};
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !holdsShadowCopies(folder);
}

// A volume that the loop tier mounted for real from its loop device: the kernel can hold its writers.
bool freezableVolume(const std::wstring& volumeName, const std::string& folder)
{
    // True only when the volume has a loop device and that device is mounted at this very folder.
    // An unknown volume or one without a loop attribute gives false, and its copy is requested
    // without a freeze.
    std::optional<std::string> element = volumeElementOfGuid(guidOfVolumePath(volumeName));
    std::string loop = element ? volumeAttribute(*element, "loop") : std::string();
    if (loop.empty())
        return false;
    std::vector<std::string> mounts = hostMountsOf(loop);
    return std::find(mounts.begin(), mounts.end(), folder) != mounts.end();
}

// A volume on a disk of simstore has its partition's bytes in the snapshot too, so that the device reads raw.
void addVolumeBytes(const std::wstring& volumeName, ShadowCopyRequest& copy)
{
    ErrorPreserver keep;
    std::wstring root = volumeName, guidPath;
    // The mount-point lookup wants a trailing backslash, so it is added where missing. If the
    // lookup fails or no simulated volume has the resulting GUID path, the request keeps no raw
    // source and the folder alone is copied.
    if (root.empty() || root.back() != L'\\')
        root += L'\\';
    if (!getVolumeNameForVolumeMountPointW(root, guidPath))
        return;
    for (const SimVolume& volume : listSimVolumes()) {
        if (upperAscii(volume.guidPath) != upperAscii(guidPath))
            continue;
        copy.rawSource = simDiskImagePath(volume.disk);
        copy.rawOffset = volume.offset;
        copy.rawLength = volume.length;
    }
}

// An operation that ends when the coordinator thread says so.
class CoordinatedAsync : public VssAsync {
public:
    // Called by the coordinator as its last act. The status must differ from VSS_S_ASYNC_PENDING,
    // since that value is what waiters take to mean still running.
    void finish(HRESULT status)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        changed_.notify_all();
    }
    HRESULT wait(uint32_t milliseconds) override
    {
        // S_OK means that the operation has ended, not that it succeeded; the outcome comes from
        // queryStatus. When the time runs out first, the result is the HRESULT form of
        // ERROR_TIMEOUT and the operation goes on.
        if (std::optional<HRESULT> fault = faultOf("Wait"))
            return *fault;
        std::unique_lock<std::mutex> lock(mutex_);
        // Testing the status in the predicate covers both a spurious wake-up and an operation that
        // ended before the wait began, whose notification is already past.
        auto ended = [this] { return status_ != VSS_S_ASYNC_PENDING; };
        if (milliseconds == INFINITE_WAIT)
            changed_.wait(lock, ended);
        else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), ended))
            return hresultFromWin32(ERROR_TIMEOUT);
        return S_OK;
    }
    HRESULT queryStatus(HRESULT& status) override
    {
        if (std::optional<HRESULT> fault = faultOf("QueryStatus"))
            return *fault;
        std::lock_guard<std::mutex> lock(mutex_);
        status = status_;
        return S_OK;
    }
    // A snapshot under way cannot be called back: the providers are committing.
    HRESULT cancel() override
    {
        if (std::optional<HRESULT> fault = faultOf("Cancel"))
            return *fault;
        std::lock_guard<std::mutex> lock(mutex_);
        return status_ == VSS_S_ASYNC_PENDING ? VSS_E_BAD_STATE : VSS_S_ASYNC_FINISHED;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    HRESULT status_ = VSS_S_ASYNC_PENDING;
};

// The snapshot count is worked out from the list passed in, so callers must pass the whole
// catalog. If two of its five records share the set id, the count is 2; once one of them is
// deleted, it is 1.
VSS_SNAPSHOT_PROP snapshotProperties(const VssSnapshotRecord& record, const std::vector<VssSnapshotRecord>& all)
{
    VSS_SNAPSHOT_PROP snap;
    snap.m_SnapshotId = record.snapshotId;
    snap.m_SnapshotSetId = record.snapshotSetId;
    snap.m_lSnapshotsCount = static_cast<int32_t>(std::count_if(
        all.begin(), all.end(), [&](const VssSnapshotRecord& r) { return r.snapshotSetId == record.snapshotSetId; }));
    snap.m_pwszSnapshotDeviceObject = record.deviceObject();
    snap.m_pwszOriginalVolumeName = record.volumeName;
    snap.m_ProviderId = record.providerId;
    snap.m_lSnapshotAttributes = record.persistent ? VSS_VOLSNAP_ATTR_PERSISTENT : 0;
    snap.m_tsCreationTimestamp = record.creationTime;
    snap.m_eStatus = VSS_SS_CREATED;
    return snap;
}

// Iterates over the catalog as it stood when the query was made; snapshots recorded or deleted
// later do not change it.
class CatalogEnum : public ComObject<IVssEnumObject> {
public:
    explicit CatalogEnum(std::vector<VssSnapshotRecord> records) : records_(std::move(records)) {}

    HRESULT QueryInterface(const GUID& iid, void** object) override { return answer(iid, IID_IVssEnumObject, object); }
    HRESULT Next(uint32_t count, VSS_OBJECT_PROP* objects, uint32_t* fetched) override
    {
        uint32_t given = 0;
        while (given < count && next_ < records_.size()) {
            VSS_OBJECT_PROP& out = objects[given++];
            out = VSS_OBJECT_PROP();
            out.Type = VSS_OBJECT_SNAPSHOT;
            // The full list goes along with the record so that the set's snapshots are counted
            // across the catalog, not just in this batch.
            out.Snap = snapshotProperties(records_[next_++], records_);
        }
        // The fetched count is optional here; a caller that passes null can still tell a short
        // batch by S_FALSE.
        if (fetched)
            *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(uint32_t count) override
    {
        // The position is held at the end: with five records and next_ at 3, Skip(10) leaves it at
        // 5, and the following Next(1) gives nothing and S_FALSE.
        next_ = std::min(records_.size(), next_ + count);
        return S_OK;
    }
    HRESULT Reset() override
    {
        next_ = 0;
        return S_OK;
    }
    HRESULT Clone(IVssEnumObject** enumerator) override
    {
        // The clone takes the position as well as the records, and afterwards the two move
        // independently.
        auto* copy = new CatalogEnum(records_);
        copy->next_ = next_;
        *enumerator = copy;
        return S_OK;
    }

private:
    std::vector<VssSnapshotRecord> records_;
    size_t next_ = 0;
};

int64_t snapshotTimeNow()
{
    auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(clock().now().time_since_epoch());
    // Turns microseconds since 1970 into the 100-nanosecond units since 1601 that a FILETIME
    // counts. 11644473600 is the number of seconds between the two epochs, so the start of 1970
    // gives 116444736000000000 and one second later gives 10000000 more.
    return (since1970.count() + 11644473600LL * 1000000LL) * 10;
}

// Removes the snapshots' shadow-copy devices, then their records.
void removeSnapshots(const std::vector<VssSnapshotRecord>& snapshots)
{
    std::vector<GUID> ids;
    for (const VssSnapshotRecord& record : snapshots) {
        // The device goes before its record: an interruption in between leaves a record that can
        // still be found and deleted, where the reverse order would leave a device that no record
        // names.
        removeShadowCopy(record.device);
        ids.push_back(record.snapshotId);
    }
    if (!ids.empty())
        removeVssSnapshotRecords(ids);
}

} // namespace

VssStandInSnapshotSet::~VssStandInSnapshotSet()
{
    // The coordinator works on this object's members, so it has to end before anything below
    // touches or destroys them.
    if (coordinator_.joinable())
        coordinator_.join();
    // Covers a set that was started but neither committed nor aborted; without this the slot would
    // stay taken and start would refuse later sets in the process.
    if (started_ && !ended_)
        --setsInProgress;
    // Snapshots of a context that does not keep them end with their backup-components object.
    std::vector<VssSnapshotRecord> ending;
    std::copy_if(committed_.begin(), committed_.end(), std::back_inserter(ending),
                 [](const VssSnapshotRecord& record) { return !record.persistent; });
    removeSnapshots(ending);
    // Last, since the coordinator calls these providers until it is joined.
    releaseProviders();
}

void VssStandInSnapshotSet::releaseProviders()
{
    for (Provider& provider : providers_)
        if (provider.com)
            provider.com->Release();
    providers_.clear();
}

HRESULT VssStandInSnapshotSet::start(GUID& snapshotSetId)
{
    if (std::optional<HRESULT> fault = faultOf("StartSnapshotSet"))
        return *fault;
    // A set still open reports that it is in progress, while one that has ended reports a bad
    // state, because the object cannot be used for a second set.
    if (started_ && !ended_)
        return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    if (started_)
        return VSS_E_BAD_STATE; // one set per backup-components object
    int expected = 0;
    // The exchange claims the slot in one step, so of two objects starting at the same moment one
    // gets it and the other sees the set in progress.
    if (!setsInProgress.compare_exchange_strong(expected, 1))
        return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    HRESULT hr = coCreateGuid(setId_);
    if (hr < 0) {
        // started_ is not yet set at this point, so neither finish nor the destructor would give
        // the slot back.
        --setsInProgress;
        return hr;
    }
    started_ = true;
    snapshotSetId = setId_;
    return S_OK;
}

// Finds the provider's entry or creates it, so that a provider is loaded once however many volumes
// it serves. On failure index equals the number of entries and must not be used.
HRESULT VssStandInSnapshotSet::useProvider(const GUID& providerId, size_t& index)
{
    for (index = 0; index < providers_.size(); ++index)
        if (providers_[index].id == providerId)
            return S_OK;
    Provider provider;
    provider.id = providerId;
    if (!isStandInProvider(providerId)) {
        std::vector<VssProviderRegistration> registered = registeredVssProviders();
        auto found = std::find_if(registered.begin(), registered.end(),
                                  [&](const VssProviderRegistration& r) { return r.providerId == providerId; });
        if (found == registered.end())
            return VSS_E_PROVIDER_NOT_REGISTERED;
        void* object = nullptr;
        HRESULT hr = coCreateInstance(found->classId, nullptr, CLSCTX_ALL, IID_IVssSoftwareSnapshotProvider, &object);
        if (hr < 0)
            return hr;
        provider.com = static_cast<IVssSoftwareSnapshotProvider*>(object);
        // The context is set before the provider is asked about any volume. The reference stays
        // with the entry until releaseProviders.
        provider.com->SetContext(context_);
    }
    providers_.push_back(provider);
    index = providers_.size() - 1;
    return S_OK;
}

HRESULT VssStandInSnapshotSet::supports(size_t provider, const std::wstring& volumeName, bool& supported)
{
    const Provider& p = providers_[provider];
    if (p.com)
        return p.com->IsVolumeSupported(volumeName, &supported);
    // The two built-in providers divide the volumes between them: one takes cluster shared
    // volumes, the other the rest, so at most one of them accepts a given volume.
    const bool shared = clusterIsPathOnSharedVolume(volumeName);
    supported = copyableVolume(volumeName) && (p.id == kCsvVssProviderId ? shared : !shared);
    return S_OK;
}

HRESULT VssStandInSnapshotSet::providerFor(const std::wstring& volumeName, const GUID& providerId, size_t& index)
{
    // An all-zero id leaves the choice to the search below. A named provider is tried alone: if it
    // cannot be loaded or refuses the volume, the call fails without falling back to another.
    if (providerId != GUID{}) {
        HRESULT hr = useProvider(providerId, index);
        if (hr < 0)
            return hr;
        bool supported = false;
        hr = supports(index, volumeName, supported);
        if (hr < 0)
            return hr;
        return supported ? S_OK : VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER;
    }
    // Software providers first, then the system's: VSS prefers a provider the host added over its own.
    std::vector<GUID> candidates;
    for (const VssProviderRegistration& registration : registeredVssProviders())
        if (registration.providerType == VSS_PROV_SOFTWARE && !isStandInProvider(registration.providerId))
            candidates.push_back(registration.providerId);
    candidates.push_back(kCsvVssProviderId);
    candidates.push_back(kSystemVssProviderId);
    for (const GUID& candidate : candidates) {
        // A provider that fails to load or to answer is passed over, so one broken registration
        // does not keep the volume from a later candidate. Providers of other types are reached
        // only when named by id.
        if (useProvider(candidate, index) < 0)
            continue;
        bool supported = false;
        if (supports(index, volumeName, supported) >= 0 && supported)
            return S_OK;
    }
    return VSS_E_VOLUME_NOT_SUPPORTED;
}

HRESULT VssStandInSnapshotSet::add(const std::wstring& volumeName, const GUID& providerId, GUID& snapshotId)
{
    if (std::optional<HRESULT> fault = faultOf("AddToSnapshotSet"))
        return *fault;
    if (!started_ || ended_)
        return VSS_E_BAD_STATE;
    // Checked before a provider is chosen, so a repeated volume does not reach
    // BeginPrepareSnapshot a second time.
    for (const Snapshot& snapshot : snapshots_)
        if (snapshot.volume == volumeName)
            return VSS_E_OBJECT_ALREADY_EXISTS;
    size_t provider = 0;
    HRESULT hr = providerFor(volumeName, providerId, provider);
    if (hr < 0)
        return hr;
    Snapshot snapshot;
    if ((hr = coCreateGuid(snapshot.id)) < 0)
        return hr;
    if (providers_[provider].com) {
        // The provider hears of the snapshot before it joins the set; on a refusal snapshots_ is
        // unchanged and the caller can go on adding other volumes.
        hr = providers_[provider].com->BeginPrepareSnapshot(setId_, snapshot.id, volumeName, context_);
        if (hr < 0)
            return hr;
    }
    snapshot.volume = volumeName;
    snapshot.provider = provider;
    snapshots_.push_back(snapshot);
    snapshotId = snapshot.id;
    return S_OK;
}

// Takes the providers through prepare, pre-commit, commit, post-commit and the two final-commit
// calls, finishing a stage for all of them before the next begins. hr carries the first failure,
// and later stages are skipped once it is negative. On return, made holds whatever records the
// caller has to remove if the result is a failure.
HRESULT VssStandInSnapshotSet::commitAll(std::vector<VssSnapshotRecord>& made)
{
    // The providers of the set, each once, in the order they were first used.
    std::vector<IVssProviderCreateSnapshotSet*> creators;
    for (const Provider& provider : providers_) {
        if (!provider.com)
            continue;
        void* object = nullptr;
        if (provider.com->QueryInterface(IID_IVssProviderCreateSnapshotSet, &object) >= 0)
            creators.push_back(static_cast<IVssProviderCreateSnapshotSet*>(object));
    }
    // Stops at the first provider that fails, so those after it do not get the call for that
    // stage.
    auto each = [&](auto call) {
        for (IVssProviderCreateSnapshotSet* creator : creators) {
            HRESULT hr = call(creator);
            if (hr < 0)
                return hr;
        }
        return S_OK;
    };
    HRESULT hr = each([&](IVssProviderCreateSnapshotSet* c) { return c->EndPrepareSnapshots(setId_); });
    if (hr >= 0)
        hr = each([&](IVssProviderCreateSnapshotSet* c) { return c->PreCommitSnapshots(setId_); });
    if (hr >= 0)
        hr = each([&](IVssProviderCreateSnapshotSet* c) { return c->CommitSnapshots(setId_); });
    // The stand-in's providers take their copies at the commit point too, while the writers are frozen: every volume
    // of theirs in the set at one instant, or none.
    if (hr >= 0) {
        // Taken once, so that all snapshots of the set carry the same creation time.
        const int64_t created = snapshotTimeNow();
        const bool persistent = (context_ & VSS_VOLSNAP_ATTR_PERSISTENT) != 0;
        std::vector<VssSnapshotRecord> records;
        std::vector<ShadowCopyRequest> copies;
        size_t copiesWanted = 0;
        // Only volumes of the built-in providers need a device. In a set of three volumes with one
        // on a COM provider, two are reserved; the loop below hands them out in set order and
        // leaves the third record's device at its default.
        for (const Snapshot& snapshot : snapshots_)
            copiesWanted += providers_[snapshot.provider].com ? 0 : 1;
        const std::vector<uint32_t> devices = reserveShadowCopyDevices(copiesWanted);
        auto device = devices.begin();
        for (const Snapshot& snapshot : snapshots_) {
            VssSnapshotRecord record;
            record.snapshotId = snapshot.id;
            record.snapshotSetId = setId_;
            record.providerId = providers_[snapshot.provider].id;
            record.persistent = persistent;
            record.creationTime = created;
            record.volumeName = snapshot.volume;
            // Only a snapshot that should not be kept carries an owner; a persistent one is
            // recorded with an empty one.
            record.owner = persistent ? std::string() : currentSnapshotOwner();
            if (!providers_[snapshot.provider].com && device != devices.end()) {
                record.device = *device++;
                const std::string folder = hostPath(snapshot.volume);
                copies.push_back({folder, record.device, freezableVolume(snapshot.volume, folder)});
                addVolumeBytes(snapshot.volume, copies.back());
            }
            records.push_back(record);
        }
        // With fewer devices than volumes some would go uncopied, so the whole set fails before
        // any copy is made.
        if (devices.size() != copiesWanted) {
            hr = VSS_E_UNEXPECTED;
        } else if (!copies.empty()) {
            if (std::optional<HRESULT> fault = faultOf("CommitSnapshots(System)")) {
                hr = *fault;
                // The copying step is skipped on this path, so the reserved devices are given back
                // here.
                for (uint32_t reserved : devices)
                    removeShadowCopy(reserved);
            } else {
                ShadowCopyResult result = makeShadowCopies(copies);
                // A timeout while writes are held keeps its own code so that callers can tell it
                // from other failures, which are reported as unexpected.
                if (result == ShadowCopyResult::HoldWritesTimeout)
                    hr = VSS_E_HOLD_WRITES_TIMEOUT;
                else if (result != ShadowCopyResult::Made)
                    hr = VSS_E_UNEXPECTED;
            }
        }
        if (hr >= 0) {
            // Filled before the catalog is written: if that write or a later stage fails, the
            // copies already exist and doSnapshotSet needs this list to remove them.
            made = records;
            if (!addVssSnapshotRecords(records))
                hr = VSS_E_UNEXPECTED;
        }
    }
    if (hr >= 0)
        hr = each([&](IVssProviderCreateSnapshotSet* c) {
            // The count is that of the whole set, including the volumes copied here rather than by
            // a COM provider.
            return c->PostCommitSnapshots(setId_, static_cast<int32_t>(snapshots_.size()));
        });
    if (hr >= 0)
        hr = each([&](IVssProviderCreateSnapshotSet* c) { return c->PreFinalCommitSnapshots(setId_); });
    if (hr >= 0)
        hr = each([&](IVssProviderCreateSnapshotSet* c) { return c->PostFinalCommitSnapshots(setId_); });
    // A failure at any stage is reported to every provider in the list, including those that the
    // failed stage had not reached.
    if (hr < 0)
        for (IVssProviderCreateSnapshotSet* creator : creators)
            creator->AbortSnapshots(setId_);
    // Gives back the references that QueryInterface added; those in providers_ are separate and
    // live on.
    for (IVssProviderCreateSnapshotSet* creator : creators)
        creator->Release();
    return hr;
}

HRESULT VssStandInSnapshotSet::doSnapshotSet(std::shared_ptr<VssAsync>& async)
{
    // A joinable coordinator means that a commit was already begun, so a second call is refused
    // even while the first is still running.
    if (!started_ || ended_ || snapshots_.empty() || coordinator_.joinable())
        return VSS_E_BAD_STATE;
    // Shared between the thread and the caller, so it stays valid whichever lets go first. The
    // thread also uses this object itself, which is why abort and the destructor join it.
    auto operation = std::make_shared<CoordinatedAsync>();
    const bool started = startThread(
        coordinator_,
        [this, operation] {
            // COM is set up per thread, and commitAll calls the providers from this one.
            coInitializeEx(COINIT_MULTITHREADED);
            std::vector<VssSnapshotRecord> made;
            HRESULT hr = commitAll(made);
            if (hr < 0) {
                // Nothing of a failed set stays behind.
                removeSnapshots(made);
                made.clear();
            }
            coUninitialize();
            {
                // The lock must be released before finish(), which takes the same non-recursive
                // mutex.
                std::lock_guard<std::mutex> lock(mutex_);
                committed_ = made;
                done_ = true;
            }
            // The result is published and the slot freed before the operation ends, so a caller
            // whose wait returns can read committed() and start another set at once from a new
            // object.
            finish();
            // Success is reported as VSS_S_ASYNC_FINISHED, while a failure passes on the code from
            // commitAll.
            operation->finish(hr < 0 ? hr : VSS_S_ASYNC_FINISHED);
        },
        "DoSnapshotSet");
    if (!started)
        return E_OUTOFMEMORY;
    async = operation;
    return S_OK;
}

// Reached from the coordinator and from abort. ended_ makes the second call do nothing, so the
// slot is given back once.
void VssStandInSnapshotSet::finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ && !ended_) {
        ended_ = true;
        --setsInProgress;
    }
}

bool VssStandInSnapshotSet::snapshotTaken()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // False while the commit runs, and also after a failed or aborted one: done_ may be set by
    // then, but committed_ is empty.
    return done_ && !committed_.empty();
}

std::vector<VssSnapshotRecord> VssStandInSnapshotSet::committed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return committed_;
}

HRESULT VssStandInSnapshotSet::abort()
{
    // Waits for a running commit to end instead of interrupting it, and so can block for as long
    // as the copying takes.
    if (coordinator_.joinable())
        coordinator_.join();
    std::vector<VssSnapshotRecord> made;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying committed_ keeps the destructor from removing the same snapshots again. Unlike
        // the destructor, this path removes persistent ones too.
        made.swap(committed_);
    }
    removeSnapshots(made);
    finish();
    return S_OK;
}

// Works through the catalog, so it can also delete snapshots made by other objects. It stops at
// the first device that cannot be removed: if the second of three fails, deleted is 1, nondeleted
// names the second, the third is untouched and the result is VSS_E_UNEXPECTED.
HRESULT VssStandInSnapshotSet::deleteSnapshots(const GUID& sourceObjectId, int32_t sourceObjectType, int32_t& deleted,
                                               GUID& nondeleted)
{
    deleted = 0;
    nondeleted = GUID{};
    if (std::optional<HRESULT> fault = faultOf("DeleteSnapshots"))
        return *fault;
    if (sourceObjectType != VSS_OBJECT_SNAPSHOT_SET && sourceObjectType != VSS_OBJECT_SNAPSHOT)
        return E_INVALIDARG;
    std::vector<GUID> ids;
    for (const VssSnapshotRecord& record : readVssSnapshotCatalog()) {
        const GUID& id = sourceObjectType == VSS_OBJECT_SNAPSHOT_SET ? record.snapshotSetId : record.snapshotId;
        if (id != sourceObjectId)
            continue;
        if (!removeShadowCopy(record.device)) {
            nondeleted = record.snapshotId;
            break;
        }
        ids.push_back(record.snapshotId);
    }
    // Nothing removed and nothing refused means that no record matched the id.
    if (ids.empty() && nondeleted == GUID{})
        return VSS_E_OBJECT_NOT_FOUND;
    // Records of devices already removed are dropped even when a later one was refused. If the
    // catalog cannot be updated, deleted stays 0.
    if (!ids.empty() && !removeVssSnapshotRecords(ids))
        return VSS_E_UNEXPECTED;
    deleted = static_cast<int32_t>(ids.size());
    return nondeleted == GUID{} ? S_OK : VSS_E_UNEXPECTED;
}

HRESULT VssStandInSnapshotSet::query(IVssEnumObject** enumerator)
{
    if (std::optional<HRESULT> fault = faultOf("Query"))
        return *fault;
    *enumerator = new CatalogEnum(readVssSnapshotCatalog());
    return S_OK;
}

HRESULT VssStandInSnapshotSet::revert(const GUID& snapshotId)
{
    if (std::optional<HRESULT> fault = faultOf("RevertToSnapshot"))
        return *fault;
    for (const VssSnapshotRecord& record : readVssSnapshotCatalog()) {
        if (record.snapshotId != snapshotId)
            continue;
        // Device 0 means that there is no shadow copy here to restore from, so the revert is
        // refused rather than tried.
        if (record.device == 0)
            return VSS_E_NOT_SUPPORTED;
        return revertFromShadowCopy(record.device, hostPath(record.volumeName)) ? S_OK : VSS_E_UNEXPECTED;
    }
    return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT VssStandInSnapshotSet::properties(const GUID& snapshotId, VSS_SNAPSHOT_PROP& properties)
{
    // The whole catalog is kept at hand because snapshotProperties counts the set's members in it.
    std::vector<VssSnapshotRecord> all = readVssSnapshotCatalog();
    for (const VssSnapshotRecord& record : all) {
        if (record.snapshotId == snapshotId) {
            properties = snapshotProperties(record, all);
            return S_OK;
        }
    }
    return VSS_E_OBJECT_NOT_FOUND;
}

} // namespace platform
