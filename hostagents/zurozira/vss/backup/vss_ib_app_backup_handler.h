#pragma once
// In-band: the applications' volumes already live on the appliance's storage, so nothing is copied. The agent's own
// provider holds the writers frozen at the commit point of the snapshot set while the appliance snapshots its
// storage: the single asynchronous DoSnapshotSet becomes two job steps, freeze and unfreeze, joined by a handshake.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class VssIBAppBackupHandler : public VssBackupHandler {
public:
    static constexpr int kFreezeTimedOut = 5023;
    // How long the provider holds the writers for the job's unfreeze before it refuses the commit.
    static constexpr std::chrono::seconds kHoldLimit{20};

    // The handshake's states: nothing yet, DoSnapshotSet failed, DoSnapshotSet succeeded, commit point reached
    // (writers frozen, VSS waits), release asked.
    enum SnapshotState : int32_t { kNothing = 0, kSetFailed = 1, kSetDone = 2, kAtCommit = 3, kReleased = 4 };

    // The handler shares the requestor: the snapshot thread keeps it for as long as DoSnapshotSet runs, also when
    // the job and its service are gone.
    VssIBAppBackupHandler(std::shared_ptr<VssRequestor> requestor, VssBackupService* service);
    // Releases a provider callback or a step still waiting; the snapshot thread and the callbacks keep the handshake
    // they share alive on their own, so a handler may go while they finish.
    ~VssIBAppBackupHandler() override;

    Kind kind() const override { return Kind::InBand; }

    // The snapshot set with the agent's own provider, then the base's preparation.
    int prepareApplications(ExecutionResult& result) override;
    // Runs DoSnapshotSet on its own thread and returns once the writers are frozen at the commit point: 0, 5023
    // (the set failed or did not answer within VssAsyncTimeout) or 5000 (it ended without reaching the commit).
    int freezeApplications(ExecutionResult& result) override;
    // Lets VssAsyncTimeout pass at most for DoSnapshotSet to finish: 0 when the set was taken, else 5023.
    int unfreezeApplications(ExecutionResult& result) override;
    // Nothing is copied in band: the job's application size and reserved size get the allocated sizes of the
    // applications' files on each live volume, or the volume's used and total bytes where it holds no file list.
    // 0, or 1 at an empty mount point or a volume whose space cannot be read.
    int syncStagingVolumes(ExecutionResult& result) override;

    // The snapshot set's completion callback; `handshake` is what freezeApplications gave the requestor.
    static void onSnapshotSetDone(int32_t status, void* handshake);

    // The names of the two events (an outside interface): "jobevent_msec_<ms>" and "providerevent_msec_<ms>", each
    // with a suffix of its own so that handlers made in one millisecond never share them.
    const std::string& jobEventName() const;
    const std::string& providerEventName() const;
    int32_t snapshotState() const;

protected:
    // Starts the snapshot thread (detached); false when it cannot start.
    virtual bool startSnapshotThread(std::function<void()> work);

private:
    class Handshake;
    std::shared_ptr<Handshake> handshake;
    std::shared_ptr<VssRequestor> sharedRequestor;
};
