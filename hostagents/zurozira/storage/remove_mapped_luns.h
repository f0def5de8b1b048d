#pragma once
// The "removeluns" state: takes the request's LUNs out of use before the appliance unmaps them, answers, and then
// waits on the same link for the appliance's "removeunmappedluns", which the next phase carries out.
//
// While it waits the state observes the session's messenger under a heartbeat timer (HeartbeatInterval). It leaves
// the wait by exactly one of: the follow-up (the walk goes on to RemoveUnmappedLuns; any other request is answered
// with a second, failed "removeluns" reply and ends the job with its code), a timer expiry at which no heartbeat of
// ours reaches the appliance (kErrorHeartbeatTimeout), or the link closing (kErrorConnectionLost). Leaving it any
// way but the follow-up, a state asked to keep the session first cleans up after the LUNs itself, as the
// follow-up would have, and the disk manager's session is closed.
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <string>
#include <vector>

class RemoveMappedLuns : public StorageMgmtState {
public:
    static constexpr int kErrorDiskManagerSession = 5060;
    static constexpr int kErrorHeartbeatTimeout = 5063;

    explicit RemoveMappedLuns(StorageMgmtController& controller);

    // The step and the reply; waiting when both succeeded. Otherwise failed with the step's code (1 when only the
    // reply failed), after the clean-up of a kept session and the close of the disk manager's session.
    ExecutionResult execute() override;
    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    void onHeartbeatTimeout(Messenger& messenger) override;
    void onSessionClosed(Messenger& messenger) override;

    bool isWaiting() const { return waiting_; }

protected:
    // In the disk manager's session (left open when the request keeps the session), every service takes the
    // request's LUNs out of use; on success the backup's saved job files in tmpdata go
    // (removeSavedJobFiles).
    int step() override;
    // Adds "keepSession" "true" to a good reply of a request that keeps the session.
    void addReplyContent(XmlCommand& reply, int code) override;

    // The clean-up when the follow-up cannot come: every service cleans up after the state's LUNs, with no
    // heartbeats meanwhile. Its outcome is only logged.
    void removeUnmappedLuns();

private:
    // Leaves the wait without the follow-up: the clean-up of a kept session, the disk manager's session closed,
    // and the job ended with the code.
    void endWithoutFollowUp(int code);

    bool waiting_ = false;
    std::vector<LunDescriptor> luns_;
};

