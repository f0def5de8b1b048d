/*
 * Drives the software snapshot provider directly through its COM methods, in roughly the order a
 * shadow copy takes: claim a volume, prepare, pre-commit, commit, post-commit, delete. Each test
 * owns a separate provider in a holder that checks its last reference on the way out, so no state
 * passes between tests. Results are read back through GetSnapshotProperties and, for some calls,
 * from the captured log. The commit tests add a freeze handler that blocks the committing thread
 * until it is thawed or its time runs out, which decides what the commit answers.
 */
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/vss/vss_freeze_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace platform;
using namespace std::chrono_literals;

// The two set ids differ only in their last byte, so a comparison that ignored any part of the id
// would confuse them.
const GUID kSet = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kOtherSet = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
GUID snapshotId(uint8_t n) { return GUID{0xaaaaaaaa, 0xbbbb, 0xcccc, {0, 0, 0, 0, 0, 0, 0, n}}; }

// A provider of the test's own, not the process's.
struct ProviderHolder {
    // A new provider starts with one reference, the holder's own.
    TalVssSwProvider* provider = new TalVssSwProvider;
    // An interface pointer that a test forgets to release keeps the count above 0 and fails here.
    ~ProviderHolder() { EXPECT_EQ(provider->Release(), 0u); }
    TalVssSwProvider* operator->() { return provider; }
};

// EXPECT is used because ASSERT cannot return from a function with a value; a failed lookup marks
// the test failed and the run goes on.
int32_t statusOf(TalVssSwProvider* provider, const GUID& id)
{
    VSS_SNAPSHOT_PROP properties;
    EXPECT_EQ(provider->GetSnapshotProperties(id, &properties), S_OK);
    return properties.m_eStatus;
}

// The provider claims a volume only while the agent's requestor adds it, whichever set it adds it to.
TEST(TalVssSwProviderTest, ClaimsAVolumeOnlyWhileItIsBeingAdded)
{
    ProviderHolder provider;
    core_testing::LogCapture log;
    // The steps run in order on one provider, so a row with an empty action asks about the state
    // the rows before it left.
    struct Step {
        const char* what;
        std::function<void()> act;
        const wchar_t* asked;
        bool supported;
    } steps[] = {
        {"nobody adds it", [] {}, L"\\\\?\\Volume{1}\\", false},
        {"added", [&] { provider->addVolume(kSet, "\\\\?\\Volume{1}\\"); }, L"\\\\?\\Volume{1}\\", true},
        {"another volume", [] {}, L"\\\\?\\Volume{2}\\", false},
        {"names compare exactly", [] {}, L"\\\\?\\VOLUME{1}\\", false},
        {"the set's entry replaced", [&] { provider->addVolume(kSet, "\\\\?\\Volume{2}\\"); }, L"\\\\?\\Volume{1}\\",
         false},
        {"removed by set id", [&] { provider->removeVolume(kSet, "whatever"); }, L"\\\\?\\Volume{2}\\", false},
    };
    for (const Step& step : steps) {
        step.act();
        // Starts as the opposite of the expected answer, so a call that leaves its output
        // unwritten fails the step.
        bool supported = !step.supported;
        EXPECT_EQ(provider->IsVolumeSupported(step.asked, &supported), S_OK);
        EXPECT_EQ(supported, step.supported) << step.what;
    }
    // The query made right after the first addVolume finds one entry in the map, hence volmapSize
    // = 1.
    EXPECT_NE(log.text().find("IsVolumeSupported : volName = \\\\?\\Volume{1}\\, volmapSize = 1"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("iter = \\\\?\\Volume{1}\\"), std::string::npos);
}

// Snapshots 1 and 3 are recorded; snapshot 2 is accepted with S_OK but dropped, because its volume
// already has one in this set. The property checks then follow snapshot 1 from preparation
// onwards.
TEST(TalVssSwProviderTest, RecordsSnapshotsAndReportsTheirProperties)
{
    ProviderHolder provider;
    // The contexts 0x29 and 0x5 differ so that the attributes read back later show which call
    // supplied them.
    ASSERT_EQ(provider->BeginPrepareSnapshot(kSet, snapshotId(1), L"\\\\?\\Volume{1}\\", 0x29), S_OK);
    ASSERT_EQ(provider->BeginPrepareSnapshot(kSet, snapshotId(2), L"\\\\?\\Volume{1}\\", 0x5), S_OK);
    ASSERT_EQ(provider->BeginPrepareSnapshot(kSet, snapshotId(3), L"\\\\?\\Volume{2}\\", 0x5), S_OK);

    VSS_SNAPSHOT_PROP properties;
    EXPECT_EQ(provider->GetSnapshotProperties(snapshotId(2), &properties), VSS_E_OBJECT_NOT_FOUND)
        << "a volume keeps its first snapshot";
    // The snapshot exists, so the refusal is due to the null output alone.
    EXPECT_EQ(provider->GetSnapshotProperties(snapshotId(1), nullptr), E_INVALIDARG);
    ASSERT_EQ(provider->GetSnapshotProperties(snapshotId(1), &properties), S_OK);
    EXPECT_EQ(properties.m_SnapshotId, snapshotId(1));
    EXPECT_EQ(properties.m_SnapshotSetId, kSet);
    EXPECT_EQ(properties.m_pwszSnapshotDeviceObject, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7");
    EXPECT_EQ(properties.m_pwszOriginalVolumeName, L"\\\\?\\Volume{1}\\");
    EXPECT_EQ(properties.m_pwszOriginatingMachine, L"LocalHost");
    EXPECT_EQ(properties.m_pwszServiceMachine, L"LocalHost");
    EXPECT_TRUE(properties.m_pwszExposedName.empty());
    EXPECT_TRUE(properties.m_pwszExposedPath.empty());
    EXPECT_EQ(properties.m_ProviderId, TalVssSwProvider::kProviderId);
    EXPECT_EQ(properties.m_lSnapshotAttributes, 0x29) << "the context of the set's first preparation";
    // The count is 1 and the timestamp 0 until PostCommitSnapshots fills in both.
    EXPECT_EQ(properties.m_lSnapshotsCount, 1);
    EXPECT_EQ(properties.m_tsCreationTimestamp, 0);
    EXPECT_EQ(properties.m_eStatus, VSS_SS_UNKNOWN);

    bool present = false;
    // Begins at -1 so that the 0 checked below must have been written by the call.
    int32_t compatibility = -1;
    EXPECT_EQ(provider->IsVolumeSnapshotted(L"\\\\?\\Volume{2}\\", &present, &compatibility), S_OK);
    EXPECT_TRUE(present);
    EXPECT_EQ(compatibility, 0);
    EXPECT_EQ(provider->IsVolumeSnapshotted(L"\\\\?\\Volume{9}\\", &present, &compatibility), S_OK);
    EXPECT_FALSE(present);

    // The states VSS drives; a set id that matches nothing changes nothing and still succeeds.
    struct Step {
        // The three calls share a signature and can run from one table; PostCommitSnapshots also
        // takes a count and is called separately below.
        HRESULT (TalVssSwProvider::*call)(const GUID&);
        int32_t status;
    } steps[] = {{&TalVssSwProvider::EndPrepareSnapshots, VSS_SS_PREPARED},
                 {&TalVssSwProvider::PreCommitSnapshots, VSS_SS_PRECOMMITTED},
                 {&TalVssSwProvider::AbortSnapshots, VSS_SS_ABORTED}};
    // Snapshots 1 and 3 lie on different volumes, so checking both shows that a call moves the
    // whole set.
    for (const Step& step : steps) {
        EXPECT_EQ((provider.provider->*step.call)(kOtherSet), S_OK);
        EXPECT_EQ((provider.provider->*step.call)(kSet), S_OK);
        EXPECT_EQ(statusOf(provider.provider, snapshotId(1)), step.status);
        EXPECT_EQ(statusOf(provider.provider, snapshotId(3)), step.status);
    }
    // The set was last aborted, and this call still takes it to created. The 2 passed here is what
    // m_lSnapshotsCount reports afterwards.
    EXPECT_EQ(provider->PostCommitSnapshots(kSet, 2), S_OK);
    ASSERT_EQ(provider->GetSnapshotProperties(snapshotId(3), &properties), S_OK);
    EXPECT_EQ(properties.m_eStatus, VSS_SS_CREATED);
    EXPECT_EQ(properties.m_lSnapshotsCount, 2);
    // A FILETIME counts 100 ns units from 1601: 1.3e17 of them are 1.3e10 seconds, about 412
    // years, which lands in late 2012.
    EXPECT_GT(properties.m_tsCreationTimestamp, 130000000000000000LL) << "a FILETIME of this century";
}

TEST(TalVssSwProviderTest, DeletesSetsAndSnapshots)
{
    ProviderHolder provider;
    // Each snapshot needs its own volume name, since a second one on the same volume of a set
    // would be dropped and the count of 3 below would not hold.
    for (uint8_t n = 1; n <= 3; ++n)
        provider->BeginPrepareSnapshot(kSet, snapshotId(n), L"V" + std::to_wstring(n), 0);
    // V1 and V2 are in use in kSet already; the rule of one snapshot per volume holds within a
    // set, so these two are recorded as well.
    provider->BeginPrepareSnapshot(kOtherSet, snapshotId(4), L"V1", 0);
    provider->BeginPrepareSnapshot(kOtherSet, snapshotId(5), L"V2", 0);

    // Both outputs start with values the calls must overwrite: -1 is no valid count, and kSet is
    // not the zero id expected when nothing was left undeleted.
    int32_t deleted = -1;
    GUID nondeleted = kSet;
    // Only a snapshot or a snapshot set can be deleted; the refused call removes nothing, as the
    // full count of 3 in the next one shows.
    EXPECT_EQ(provider->DeleteSnapshots(kSet, VSS_OBJECT_PROVIDER, false, &deleted, &nondeleted), E_INVALIDARG);
    EXPECT_EQ(provider->DeleteSnapshots(kSet, VSS_OBJECT_SNAPSHOT_SET, false, &deleted, &nondeleted), S_OK);
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(nondeleted, GUID{});
    VSS_SNAPSHOT_PROP properties;
    EXPECT_EQ(provider->GetSnapshotProperties(snapshotId(2), &properties), VSS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(provider->DeleteSnapshots(kSet, VSS_OBJECT_SNAPSHOT_SET, false, &deleted, &nondeleted),
              VSS_E_OBJECT_NOT_FOUND);

    deleted = -1;
    EXPECT_EQ(provider->DeleteSnapshots(snapshotId(4), VSS_OBJECT_SNAPSHOT, true, &deleted, nullptr), S_OK);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(provider->GetSnapshotProperties(snapshotId(5), &properties), S_OK) << "the rest of its set stays";
    // Both outputs are optional. This removes the last snapshot of kOtherSet, and repeating the
    // call finds nothing.
    EXPECT_EQ(provider->DeleteSnapshots(snapshotId(5), VSS_OBJECT_SNAPSHOT, false, nullptr, nullptr), S_OK);
    EXPECT_EQ(provider->DeleteSnapshots(snapshotId(5), VSS_OBJECT_SNAPSHOT, false, nullptr, nullptr),
              VSS_E_OBJECT_NOT_FOUND);
}

TEST(TalVssSwProviderTest, InterfacesShareOneObjectAndEnumerateNothing)
{
    ProviderHolder provider;
    const GUID* iids[] = {&IID_IUnknown,
                          &TalVssSwProvider::IID_ITalVssProvider,
                          &IID_IVssSoftwareSnapshotProvider,
                          &IID_IVssProviderCreateSnapshotSet,
                          &IID_IVssProviderNotifications,
                          &IID_IVssEnumObject};
    // COM requires that asking any interface of an object for IUnknown gives the same pointer,
    // which is how clients tell whether two interfaces belong to one object.
    for (const GUID* iid : iids) {
        IUnknown* unknown = nullptr;
        ASSERT_EQ(provider->QueryInterface(*iid, reinterpret_cast<void**>(&unknown)), S_OK);
        IUnknown* identity = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        // The cast goes through ITalVssProvider because the provider inherits IUnknown along
        // several paths and a direct conversion would be ambiguous.
        EXPECT_EQ(identity, static_cast<ITalVssProvider*>(provider.provider));
        identity->Release();
        // The remaining 1 is the holder's reference, so QueryInterface added exactly one.
        EXPECT_EQ(unknown->Release(), 1u);
    }
    // Non-null beforehand, so the check below proves that a refused QueryInterface clears the
    // output.
    void* factory = &provider;
    EXPECT_EQ(provider->QueryInterface(IID_IClassFactory, &factory), E_NOINTERFACE);
    EXPECT_EQ(factory, nullptr);

    // With a snapshot on record, the empty enumeration below cannot be put down to an empty
    // provider.
    provider->BeginPrepareSnapshot(kSet, snapshotId(1), L"V1", 0);
    EXPECT_EQ(provider->Query(kSet, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, nullptr), E_INVALIDARG);
    IVssEnumObject* enumerator = nullptr;
    // The object types 42 and 7 are accepted as they are; the query still succeeds with an
    // enumerator that yields nothing.
    ASSERT_EQ(provider->Query(GUID{}, 42, 7, &enumerator), S_OK);
    VSS_OBJECT_PROP object;
    uint32_t fetched = 9;
    EXPECT_EQ(enumerator->Next(1, &object, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(enumerator->Skip(1), S_FALSE);
    EXPECT_EQ(enumerator->Reset(), S_FALSE);
    IVssEnumObject* clone = enumerator;
    EXPECT_EQ(enumerator->Clone(&clone), E_FAIL);
    // The enumerator shares the provider's reference count: releasing it leaves the holder's 1.
    EXPECT_EQ(enumerator->Release(), 1u);
}

// The in-band backup handler's side of the commit, as that handler keeps it: frozen (3) while it waits, thaw asked
// (4) by its job; the commit waits for the thaw at most a given time.
class TestFreezeHandler : public VssFreezeHandler {
public:
    explicit TestFreezeHandler(std::chrono::milliseconds thawWait) : thawWait_(thawWait) {}

    // Runs on the committing thread. It returns 0 only if the thaw came in time, and 1 otherwise,
    // which the provider turns into a veto.
    int freeze() override
    {
        std::unique_lock<std::mutex> hold(mutex_);
        state_ = 3;
        frozen_ = true;
        changed_.notify_all();
        // The wait gives up the mutex, which lets the job read the state and call thaw(). With a
        // wait of 0 ms and no thaw asked it returns false at once.
        bool thawed = changed_.wait_for(hold, thawWait_, [this] { return thawAsked_; });
        return thawed && state_ == 4 ? 0 : 1;
    }
    // The job: waits for the commit point, checks the writers are held, asks for the thaw.
    bool waitForFreeze(int& stateSeen)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // The 60 s limit turns a commit that never reaches the handler into a failed check instead
        // of a hang.
        bool frozen = changed_.wait_for(hold, 60s, [this] { return frozen_; });
        stateSeen = state_;
        return frozen;
    }
    // State and flag change under one lock, so a woken freeze() sees 4 together with the request.
    void thaw()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        state_ = 4;
        thawAsked_ = true;
        changed_.notify_all();
    }

private:
    std::chrono::milliseconds thawWait_;
    // Guards the state and both flags, which the committing thread and the test thread share.
    std::mutex mutex_;
    std::condition_variable changed_;
    int state_ = 0;
    bool frozen_ = false;
    bool thawAsked_ = false;
};

TEST(TalVssSwProviderTest, CommitHandsTheFreezePointToTheRegisteredHandler)
{
    ProviderHolder provider;
    core_testing::LogCapture log;
    provider->BeginPrepareSnapshot(kSet, snapshotId(1), L"V1", 0);
    EXPECT_EQ(provider->CommitSnapshots(kSet), S_FALSE) << "no handler: nothing holds the writers";
    EXPECT_EQ(statusOf(provider.provider, snapshotId(1)), VSS_SS_UNKNOWN);

    // The thaw must follow the freeze within 20 s, or the commit is refused.
    TestFreezeHandler handler(20s);
    provider->registerFreezeCallback(kSet, &handler);
    // The id's last eight bytes, 1 to 8, print as 0102-030405060708.
    EXPECT_NE(log.text().find("Registering freeze event callback for VSS snapshotset {11111111-2222-3333-0102-"
                              "030405060708}, data 0x"),
              std::string::npos)
        << log.text();
    // The commit blocks inside freeze(), so it needs a thread of its own. The future is declared
    // after the provider and the handler, so if an ASSERT leaves the test early its destructor
    // waits for the commit before either is destroyed.
    std::future<HRESULT> commit = std::async(std::launch::async, [&] { return provider->CommitSnapshots(kSet); });
    int stateSeen = 0;
    ASSERT_TRUE(handler.waitForFreeze(stateSeen));
    EXPECT_EQ(stateSeen, 3);
    // While the writers are held, the provider still answers other requestors.
    std::future<HRESULT> other = std::async(std::launch::async, [&] {
        bool supported = true;
        provider->addVolume(kOtherSet, "V9");
        return provider->IsVolumeSupported(L"V9", &supported);
    });
    ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "the freeze window blocks the provider";
    EXPECT_EQ(other.get(), S_OK);
    // A zero wait only polls; no thaw has been asked yet, so the commit must still be pending.
    EXPECT_NE(commit.wait_for(0s), std::future_status::ready) << "the commit waits for the thaw";
    handler.thaw();
    EXPECT_EQ(commit.get(), S_OK);
    EXPECT_EQ(statusOf(provider.provider, snapshotId(1)), VSS_SS_COMMITTED);
    EXPECT_EQ(provider->CommitSnapshots(kSet), S_FALSE) << "an entry serves one commit";
}

TEST(TalVssSwProviderTest, CommitWithoutTheThawInTimeIsRefused)
{
    ProviderHolder provider;
    provider->BeginPrepareSnapshot(kSet, snapshotId(1), L"V1", 0);
    // Gives the snapshot a state other than the initial one, so the check after the veto shows
    // that a refused commit leaves it alone.
    provider->PreCommitSnapshots(kSet);
    // With no time to wait and no thaw, freeze() returns 1 at once.
    TestFreezeHandler late(0ms);
    provider->registerFreezeCallback(kSet, &late);
    EXPECT_EQ(provider->CommitSnapshots(kSet), VSS_E_PROVIDER_VETO);
    EXPECT_EQ(statusOf(provider.provider, snapshotId(1)), VSS_SS_PRECOMMITTED);

    // A handler that gave up first is gone; another handler's entry is not the one to remove.
    TestFreezeHandler first(0ms), second(0ms);
    provider->registerFreezeCallback(kSet, &first);
    // Removal must match the handler as well as the set. The next commit tells the two outcomes
    // apart: a veto means a handler was called, S_FALSE that none was registered.
    provider->unregisterFreezeCallback(kSet, &second);
    EXPECT_EQ(provider->CommitSnapshots(kSet), VSS_E_PROVIDER_VETO) << "the first handler's entry stayed";
    provider->registerFreezeCallback(kSet, &first);
    provider->unregisterFreezeCallback(kSet, &first);
    EXPECT_EQ(provider->CommitSnapshots(kSet), S_FALSE);
}

} // namespace
