#include "hostagents/zurozira/vss/backup/vss_ib_app_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"
#include "hostagents/zurozira/vss/vss_freeze_handler.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Waits are measured on the platform clock; between looks the thread sleeps this long in real time.
constexpr std::chrono::milliseconds kPollInterval{5};

std::string uniqueEventSuffix()
{
    static std::atomic<uint64_t> handlers{0};
    return "_" + std::to_string(handlers.fetch_add(1) + 1);
}

} // namespace

// What the service thread, the snapshot thread and the provider's calling thread share: the state and two
// auto-reset events. Each of them holds it, so none writes into a handshake that is gone.
class VssIBAppBackupHandler::Handshake : public VssFreezeHandler {
public:
    explicit Handshake(const std::string& stamp)
        : jobEventName("jobevent_msec_" + stamp), providerEventName("providerevent_msec_" + stamp)
    {
    }

    // The provider's commit point (onProviderCommit): the writers are frozen; tell the job and hold them until it
    // asks for the release, at most kHoldLimit.
    int freeze() override
    {
        // The hold is counted from the commit point, before the job hears of it.
        const auto deadline = platform::clock().steadyNow() + kHoldLimit;
        set(kAtCommit, jobSignalled);
        const bool released = waitUntil(providerSignalled, deadline);
        return released && state() == kReleased ? 0 : 1;
    }

    void set(int32_t value, bool& event)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            snapshotState = value;
            event = true;
        }
        changed.notify_all();
    }
    void signal(bool& event)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            event = true;
        }
        changed.notify_all();
    }
    // An auto-reset wait: true when the event was signalled within the limit, and it is reset again.
    bool wait(bool& event, std::chrono::milliseconds limit)
    {
        return waitUntil(event, platform::clock().steadyNow() + limit);
    }
    bool waitUntil(bool& event, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> hold(lock);
        while (!event) {
            if (platform::clock().steadyNow() >= deadline)
                return false;
            changed.wait_for(hold, kPollInterval);
        }
        event = false;
        return true;
    }
    int32_t state()
    {
        std::lock_guard<std::mutex> hold(lock);
        return snapshotState;
    }

    const std::string jobEventName;
    const std::string providerEventName;
    bool jobSignalled = false;      // towards the job thread
    bool providerSignalled = false; // towards the provider callback

private:
    std::mutex lock;
    std::condition_variable changed;
    int32_t snapshotState = kNothing;
};

VssIBAppBackupHandler::VssIBAppBackupHandler(std::shared_ptr<VssRequestor> requestor, VssBackupService* service)
    : VssBackupHandler(requestor.get(), service), sharedRequestor(std::move(requestor))
{
    const auto sinceEpoch = platform::clock().now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    handshake = std::make_shared<Handshake>(std::to_string(ms) + uniqueEventSuffix());
}

VssIBAppBackupHandler::~VssIBAppBackupHandler()
{
    handshake->signal(handshake->providerSignalled);
    handshake->signal(handshake->jobSignalled);
}

const std::string& VssIBAppBackupHandler::jobEventName() const { return handshake->jobEventName; }

const std::string& VssIBAppBackupHandler::providerEventName() const { return handshake->providerEventName; }

int32_t VssIBAppBackupHandler::snapshotState() const { return handshake->state(); }

int VssIBAppBackupHandler::prepareApplications(ExecutionResult& result)
{
    const int code = createSnapshotSet();
    if (code != 0)
        return code;
    return VssBackupHandler::prepareApplications(result);
}

void VssIBAppBackupHandler::onSnapshotSetDone(int32_t status, void* context)
{
    auto* shared = static_cast<Handshake*>(context);
    shared->set(status < 0 ? kSetFailed : kSetDone, shared->jobSignalled);
}

bool VssIBAppBackupHandler::startSnapshotThread(std::function<void()> work)
{
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error& error) {
        LOG_ERROR("VssIBAppBackupHandler::startSnapshotThread: %s\n", error.what());
        return false;
    }
}

int VssIBAppBackupHandler::freezeApplications(ExecutionResult&)
{
    TalVssSwProvider* provider = TalVssSwProvider::instance();
    requestor->setSnapshotCallback(&VssIBAppBackupHandler::onSnapshotSetDone, handshake.get());
    provider->registerFreezeCallback(snapshotSetId, handshake.get());
    LOG_DEBUG("Activate VSS SnapshotSet and create exclusive thread to monitor the VSS SnapshotSet completion status");

    // The thread keeps the requestor and the handshake (the completion callback's and the provider callback's
    // context) for as long as DoSnapshotSet runs, whatever happens to this handler and its service.
    std::shared_ptr<VssRequestor> road = sharedRequestor;
    std::shared_ptr<Handshake> shared = handshake;
    if (!startSnapshotThread([road, shared] { road->activateSnapshotSet(); })) {
        LOG_ERROR("VssIBAppBackupHandler::freezeApplications: the snapshot thread did not start\n");
        provider->unregisterFreezeCallback(snapshotSetId, handshake.get());
        return kFreezeTimedOut;
    }

    if (!handshake->wait(handshake->jobSignalled, std::chrono::milliseconds(VssRequestor::asyncWaitLimitMs()))) {
        // Neither the commit point nor the end of the set came: a late commit finds no callback and no thaw.
        LOG_ERROR("VSS DoSnapshotSet() Async operation timed out");
        provider->unregisterFreezeCallback(snapshotSetId, handshake.get());
        return kFreezeTimedOut;
    }
    const int32_t state = handshake->state();
    if (state == kAtCommit)
        return 0; // the provider removed the registration before it called
    provider->unregisterFreezeCallback(snapshotSetId, handshake.get());
    if (state == kSetFailed) {
        LOG_ERROR("VSS DoSnapshotSet() Async operation timed out");
        return kFreezeTimedOut;
    }
    LOG_ERROR("Illegal snapshotstate in freezeApplications_Impl = %d ", state);
    return kStepNotAvailable;
}

int VssIBAppBackupHandler::unfreezeApplications(ExecutionResult&)
{
    handshake->set(kReleased, handshake->providerSignalled);
    const bool ended =
        handshake->wait(handshake->jobSignalled, std::chrono::milliseconds(VssRequestor::asyncWaitLimitMs()));
    const int32_t state = handshake->state();
    if (ended && state == kSetDone)
        return 0;
    LOG_ERROR("VSS DoSnapshotSet() Async operation timed out, snapshotSate %d", state);
    return kFreezeTimedOut;
}

int VssIBAppBackupHandler::syncStagingVolumes(ExecutionResult&)
{
    return recordLiveVolumeSizes("syncStagingVolumes", "calculateMDLSize", true);
}
