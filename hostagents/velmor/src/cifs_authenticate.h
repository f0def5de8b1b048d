#pragma once
// The CIFS share connection of the copy engine process: when the job connected to a share under the network-service
// logon, every engine thread impersonates that logon as it starts.
#include <string>

class WinImpersonator;

class CifsAuthenticate {
public:
    static CifsAuthenticate* instance();

    // 0, or 26 when the thread cannot impersonate the logon. Nothing to do (0) while no share is connected or no
    // logon token is held.
    int impersonate();

    // The connected share ("" for none) and the impersonator holding the logon; set by the job's connection step.
    void setConnection(const std::string& share, WinImpersonator* impersonator);

private:
    CifsAuthenticate() = default;

    std::string share_;
    WinImpersonator* impersonator_ = nullptr;
};
