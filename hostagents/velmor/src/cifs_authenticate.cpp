/*
 * Picks the one network share a job uses, logs on and connects to it, and later cancels that
 * connection. connect settles the shared state that the other methods go by: the share name, the
 * logon token and the connected flag. A thread that impersonates afterwards follows the identity
 * the connection was made under, because the token is gone once connect has fallen back to the
 * process's own identity.
 */
#include "hostagents/velmor/src/cifs_authenticate.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/network_connections.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/unc_path.h"
#include "hostagents/zurozira/disk/win_net_drive.h"
#include "rux/common/utils/encoding.h"

namespace {

constexpr int kExitCifsAuthentication = 26;

} // namespace

CifsAuthenticate* CifsAuthenticate::instance()
{
    static CifsAuthenticate* authenticate = new CifsAuthenticate;
    return authenticate;
}

int CifsAuthenticate::connect()
{
    const VelmorOptions& options = *VelmorOptions::instance();
    const std::string source = wideToAnsiString(
        options.snapshotJob && !options.snapshotPath.empty() ? options.snapshotPath : options.sourcePath);
    const std::string target = wideToAnsiString(options.targetPath);
    // The source wins when both ends are network paths, so the target's share is then not
    // connected here.
    if (isUncPath(source))
        share_ = source;
    else if (isUncPath(target))
        share_ = target;
    if (share_.empty())
        return 0;
    // The prefix is eight characters long, so \\?\UNC\server\share matches and \\server\share is
    // left as it is.
    if (share_.compare(0, 8, "\\\\?\\UNC\\") == 0)
        toShortUncPath(share_);

    // Files on the share are read under another logon, without the process's own privileges.
    clearPrivilegesEnabled();

    const std::string& user = options.userName;
    const std::string password = options.password.empty() ? std::string() : decryptString(options.password);
    // share_ stays set here although nothing is connected; with no logon token held, impersonate
    // then returns 0 and disconnect does nothing.
    if (user.empty() || password.empty())
        return 0;

    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "CIFS share detected: %s [%s]", share_, user);
    if (!impersonator_.logonNetworkService())
        return kExitCifsAuthentication;
    // Through the impersonator, so that ending its impersonation reverts this thread as well.
    if (!impersonator_.impersonate(impersonator_.token())) {
        SystemError error;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "ImpersonateLoggedOnUser failed: %s", error);
        return kExitCifsAuthentication;
    }

    uint32_t result = connectShare(share_, user, password);
    if (result == platform::ERROR_NO_SUCH_LOGON_SESSION) {
        // The network-service session cannot reach the share: the process's own identity may.
        impersonator_.endImpersonation(); // reverts the thread and releases the logon
        // The second result replaces the first, so a failed retry is logged below with its own
        // error.
        result = connectShare(share_, user, password);
        if (result == 0) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "WinNetDrive succeeded after dropping impersonation");
            connected_ = true;
            return 0;
        }
    }
    if (result == 0) {
        connected_ = true;
        return 0;
    }
    SystemError error(static_cast<int32_t>(result));
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "CifsAuthenticate::connect(%s, %s) failed: %s", share_, user, error);
    return kExitCifsAuthentication;
}

void CifsAuthenticate::disconnect()
{
    if (!connected_)
        return;
    // Cleared before the cancel, so a cancel that fails is not tried again by a later call.
    connected_ = false;
    std::string remote = share_;
    if (!remote.empty() && remote.back() == '\\')
        remote.pop_back(); // the name it was connected under
    uint32_t result = platform::wnetCancelConnection2A(remote.c_str(), 0, false);
    if (result != 0) {
        SystemError error(static_cast<int32_t>(result));
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "WNetCancelConnection2 for %s failed: %s", remote, error);
    }
}

int CifsAuthenticate::impersonate()
{
    if (share_.empty())
        return 0;
    platform::TokenHandle token = impersonator_.token();
    if (!token)
        return 0;
    if (!platform::impersonateLoggedOnUser(token)) {
        SystemError error;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "ImpersonateLoggedOnUser failed: %s", error);
        return kExitCifsAuthentication;
    }
    return 0;
}

void CifsAuthenticate::resetForTesting()
{
    // Goes first because it reads share_ and connected_; with share_ already cleared it would
    // cancel an empty name.
    disconnect();
    impersonator_.endImpersonation();
    share_.clear();
}
