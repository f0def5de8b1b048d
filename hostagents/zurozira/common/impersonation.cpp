/*
 * Logs an account on, loads its profile and lets the calling thread act as that account. One
 * LogonContext holds the state: logon replaces it, impersonate marks it as in use, and dropContext
 * undoes whatever was reached and discards it. Failures after the context is created drop it
 * again, so a failed logon or impersonate leaves no half-open account behind. Windows
 * impersonation belongs to a thread, so endImpersonation or the destructor has to run on the
 * thread that called impersonate.
 */
#include "hostagents/zurozira/common/impersonation.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <cstdint>
#include <pthread.h>
#include <vector>

namespace {

// Wide text for the %W item in the log line of grantLogOnAsABatch.
const std::wstring kBatchLogonRightWide = L"SeBatchLogonRight";

} // namespace

bool ImpersonatorBase::logonAndImpersonate(const std::string& user, const std::string& password)
{
    platform::TokenHandle token;
    // When logon fails, impersonate is not called. WinImpersonator drops its own context when
    // either step fails, so there is nothing to undo here.
    return logon(user, password, &token) && impersonate(token);
}

WinImpersonator::~WinImpersonator() { endImpersonation(); }

platform::TokenHandle WinImpersonator::token() const
{
    return logonContext_ ? logonContext_->token : platform::TokenHandle();
}

// "bob" gives domain "." and name "bob"; "CORP\bob" gives "CORP" and "bob"; "bob@corp" stays whole
// as the name, with domain empty and hasDomain false; "CORP\bob@corp" is refused. Only the first
// backslash splits. An empty text passes as an empty name in domain ".".
bool splitAccountName(const std::string& user, std::string& name, std::string& domain, bool& hasDomain)
{
    size_t slash = user.find('\\');
    bool hasAt = user.find('@') != std::string::npos;
    hasDomain = true;
    domain.clear();
    if (slash == std::string::npos && !hasAt) {
        domain = ".";
        name = user;
    } else if (slash == std::string::npos) {
        hasDomain = false; // a user principal name carries its own domain
        name = user;
    } else if (!hasAt) {
        domain = user.substr(0, slash);
        name = user.substr(slash + 1);
    } else {
        LOG_WARN("WinImpersonator: invalid username %s\n", user);
        return false;
    }
    return true;
}

platform::TokenHandle logonServiceForUser(const std::string& user)
{
    std::string name, domain;
    bool hasDomain = true;
    if (!splitAccountName(user, name, domain, hasDomain))
        return nullptr;
    platform::TokenHandle token;
    if (!platform::accounts().logonServiceForUser(name, hasDomain ? &domain : nullptr, token)) {
        // Read before logging, which may make system calls that overwrite it, and set again
        // afterwards for the caller.
        const uint32_t err = platform::getLastError();
        LOG_WARN("logonServiceForUser: no log-on for the account %s: %s\n", user, SystemError(static_cast<int32_t>(err)));
        platform::setLastError(err);
        return nullptr;
    }
    return token;
}

// On success the context holds an open token and a loaded profile, and the caller gets the token
// too if it asked for it. The thread's identity does not change until impersonate is called. A
// name that cannot be split is refused before the earlier log-on is touched, so that one stays in
// force; any later failure leaves no account logged on.
bool WinImpersonator::logon(const std::string& user, const std::string& password, platform::TokenHandle* token)
{
    bool hasDomain = true;
    std::string domain, name;
    if (!splitAccountName(user, name, domain, hasDomain))
        return false;
    const std::string* domainArg = hasDomain ? &domain : nullptr;
    bool networkService = equalsNoCase(user, platform::kNetworkServiceAccount);
    LOG_DEBUG("WinImpersonator: domain: %s, username: %s\n", hasDomain ? domain.c_str() : "[null]", name);

    // The earlier account goes first: this takes the thread back to its own identity before the
    // new log-on. Overwriting the pointer alone would free the context without reverting,
    // unloading the profile or closing the token.
    dropContext();
    logonContext_ = std::make_unique<LogonContext>();
    logonContext_->userName = user;

    // Windows supports the new-credentials log-on only with the WinNT50 provider, so the two are
    // switched together. Other accounts log on as batch jobs, which requires the batch log-on
    // right.
    int logonType = networkService ? platform::kLogonNewCredentials : platform::kLogonBatch;
    int provider = networkService ? platform::kProviderWinNt50 : platform::kProviderDefault;
    platform::Accounts& accounts = platform::accounts();
    bool loggedOn = accounts.logonUser(name, domainArg, password, logonType, provider, logonContext_->token);
    // The batch log-on right is given only to an account whose log-on was refused for want of it, never ahead of
    // a log-on on the chance that it might be needed.
    if (!loggedOn && !networkService && platform::getLastError() == platform::kErrorLogonTypeNotGranted) {
        LOG_INFO("WinImpersonator: batch log-on of %s refused for want of %s; granting it to this account only\n", user,
                 platform::kBatchLogonRight);
        if (!grantLogOnAsABatch(domainArg, name)) {
            dropContext();
            return false;
        }
        // There is one retry only; if it fails as well, the common failure branch below reports
        // it.
        loggedOn = accounts.logonUser(name, domainArg, password, logonType, provider, logonContext_->token);
    }
    if (!loggedOn) {
        uint32_t err = platform::getLastError();
        LOG_WARN("WinImpersonator: LogonUser failed for user %s%s%s, %s\n", hasDomain ? domain.c_str() : "",
                 hasDomain ? "\\" : "", name, SystemError(static_cast<int32_t>(err)));
        dropContext();
        platform::setLastError(err);
        return false;
    }

    int profile = 0;
    if (!accounts.loadUserProfile(logonContext_->token, name, profile)) {
        uint32_t err = platform::getLastError();
        LOG_WARN("WinImpersonator: LoadUserProfile failed, %s\n", SystemError(static_cast<int32_t>(err)));
        // The profile is still 0 here, so only the token is closed and no unload is attempted.
        dropContext();
        platform::setLastError(err);
        return false;
    }
    logonContext_->profile = profile;
    if (token)
        *token = logonContext_->token;
    return true;
}

bool WinImpersonator::impersonate(const platform::TokenHandle& token)
{
    // A context is needed whatever token is passed, because its impersonating flag is what makes
    // releaseLogon revert the thread later.
    if (!logonContext_) {
        platform::setLastError(6); // ERROR_INVALID_HANDLE: nothing is logged on
        return false;
    }
    logonContext_->impersonating = platform::impersonateLoggedOnUser(token);
    if (logonContext_->impersonating) {
        std::string reported;
        // The thread has already switched; the reported name serves the log only, and failing to
        // get it does not fail the call.
        if (platform::getUserName(reported))
            LOG_INFO("WinImpersonator: Impersonating %s, GetUserName reports %s\n", logonContext_->userName, reported);
        else
            LOG_WARN("WinImpersonator: Impersonating %s, GetUserName failed: %s\n", logonContext_->userName,
                     SystemError(static_cast<int32_t>(platform::getLastError())));
        return true;
    }
    uint32_t err = platform::getLastError();
    LOG_INFO("WinImpersonator: ImpersonateLoggedOnUser, %s\n", SystemError(static_cast<int32_t>(err)));
    // A refused impersonation ends the log-on as well, so the caller has to call logon again
    // before another try.
    dropContext();
    platform::setLastError(err);
    return false;
}

// Ends the log-on too, not just the impersonation: the token is closed and the profile unloaded. A
// second call finds no context and does nothing.
void WinImpersonator::endImpersonation()
{
    if (!logonContext_)
        return;
    LOG_INFO("WinImpersonator: Ending impersonation of %s\n", logonContext_->userName);
    dropContext();
}

bool WinImpersonator::impersonateNetworkService() { return logonAndImpersonate(platform::kNetworkServiceAccount, ""); }

// Leaves the thread's identity alone; the token waits in the context, where token() hands it out.
bool WinImpersonator::logonNetworkService() { return logon(platform::kNetworkServiceAccount, "", nullptr); }

// Needs an existing context, which dropContext checks. The order matters: the thread reverts
// first, so that the profile is unloaded under its own identity, and the token is closed last
// because the unload still uses it. An empty token means the log-on never succeeded, so there is
// nothing to undo.
void WinImpersonator::releaseLogon()
{
    LogonContext& context = *logonContext_;
    if (!context.token)
        return;
    if (context.impersonating) {
        if (!platform::revertToSelf()) {
            // Going on under the wrong identity is worse than losing the thread.
            LOG_INFO("RevertToSelf failed: %s, exiting thread\n",
                     SystemError(static_cast<int32_t>(platform::getLastError())));
            // Does not return, so the profile and token steps below are skipped.
            pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(0xFFFFFFFFu)));
        }
        context.impersonating = false;
    }
    if (context.profile > 0 && !platform::accounts().unloadUserProfile(context.token, context.profile))
        LOG_INFO("UnloadUserProfile failed: %s\n", SystemError(static_cast<int32_t>(platform::getLastError())));
    context.profile = 0;
    if (!platform::accounts().closeToken(context.token))
        LOG_INFO("CloseHandle of logon token failed: %s\n",
                 SystemError(static_cast<int32_t>(platform::getLastError())));
    context.token.reset();
    context.userName.clear();
}

void WinImpersonator::dropContext()
{
    if (!logonContext_)
        return;
    // Declared before releaseLogon so that its lifetime spans the revert, unload and close calls.
    platform::ErrorPreserver keep;
    releaseLogon();
    logonContext_.reset();
}

// Resolves the account to its SID, reads the rights it holds and adds the batch right only if it
// is absent.
bool WinImpersonator::grantLogOnAsABatch(const std::string* domain, const std::string& userName)
{
    if (userName.empty()) {
        LOG_WARN("WinImpersonator::grantLogOnAsABatch: An invalid account name was provided '%s'\n", userName);
        return false;
    }
    // A null domain (user principal name) or "." leaves the bare name; "CORP" and "bob" become
    // "CORP\bob".
    std::string account = (!domain || *domain == ".") ? userName : *domain + "\\" + userName;
    platform::Accounts& accounts = platform::accounts();

    std::string sid, referencedDomain;
    if (!accounts.lookupAccountName(account, sid, referencedDomain)) {
        LOG_WARN("WinImpersonator: LookupAccountName(%s)/1 failed: %s\n", account,
                 SystemError(static_cast<int32_t>(platform::getLastError())));
        return false;
    }
    // The policy calls return their error code directly, so that value is logged rather than the
    // last error.
    if (uint32_t err = accounts.openPolicy()) {
        LOG_WARN("WinImpersonator: LsaOpenPolicy failed: %s\n", SystemError(static_cast<int32_t>(err)));
        return false;
    }
    std::vector<std::string> rights;
    uint32_t err = accounts.enumerateAccountRights(sid, rights);
    if (err && err != 2) { // ERROR_FILE_NOT_FOUND: the account holds no right at all
        LOG_WARN("WinImpersonator: LsaEnumerateAccountRights failed: %s\n", SystemError(static_cast<int32_t>(err)));
        return false;
    }
    for (const std::string& right : rights)
        if (right == platform::kBatchLogonRight) {
            LOG_TRACE("WinImpersonator: user %s already has %s", account, platform::kBatchLogonRight);
            return true;
        }
    if (uint32_t addErr = accounts.addAccountRight(sid, platform::kBatchLogonRight)) {
        LOG_WARN("WinImpersonator: LsaAddAccountRights failed: %s\n", SystemError(static_cast<int32_t>(addErr)));
        return false;
    }
    LOG_INFO("WinImpersonator: user %s has been granted %W\n", account, kBatchLogonRightWide);
    return true;
}
