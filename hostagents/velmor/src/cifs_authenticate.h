#pragma once
// The CIFS share connection of the copy engine process: a job whose source or target is a network share connects to
// it with the job's credentials while impersonating a network-service logon, and every engine thread impersonates
// that logon as it starts. One per process; connect and disconnect run on the job's thread before the engine's
// threads start and after they end.
#include "hostagents/zurozira/common/impersonation.h"

#include <string>

class CifsAuthenticate {
public:
    static CifsAuthenticate* instance();

    // Finds the share (the snapshot or source path when it is a network path, else the target) and connects to it
    // with the options' user and decrypted password. 0 when there is nothing to connect or the connection stands,
    // 26 when the logon, the impersonation or the mapping fails.
    int connect();
    // Cancels the connection that connect made, under whichever identity it was made; a failed cancel is only
    // logged. Nothing to do without a connection, and nothing the second time.
    void disconnect();
    // 0, or 26 when the thread cannot impersonate the logon. Nothing to do (0) while no share is known or no logon
    // token is held.
    int impersonate();

    // The process-wide impersonator that holds the network-service logon once connect has logged on.
    WinImpersonator& impersonator() { return impersonator_; }
    // The share connect found ("" for none); it stays known for the life of the process.
    const std::string& share() const { return share_; }
    bool connected() const { return connected_; }

    // Forgets the share and the connection and ends the logon, so that a test can connect afresh.
    void resetForTesting();

private:
    CifsAuthenticate() = default;

    std::string share_;
    bool connected_ = false;
    WinImpersonator impersonator_;
};
