#pragma once
// Working as another account: log-on, the user's profile, thread impersonation, and the batch log-on right.
#include "hostagents/platform/accounts.h"

#include <memory>
#include <string>

// One logged-on account. The token is empty until the log-on succeeds, the profile 0 until it is loaded.
struct LogonContext {
    platform::TokenHandle token;
    int profile = 0;
    bool impersonating = false;
    std::string userName; // exactly as given to logon, for log lines
};

// An account as callers name it: "name" (a local account: domain "."), "domain\name", or "name@domain" (a user
// principal name, which carries its own domain: hasDomain false). False, logged, for a text that mixes the forms.
bool splitAccountName(const std::string& user, std::string& name, std::string& domain, bool& hasDomain);

// The agent as a service may start a child as any account of the host without its password: that account's token,
// or none (logged at WARN, last error set) when the host does not know the account or it may not log on.
platform::TokenHandle logonServiceForUser(const std::string& user);

class ImpersonatorBase {
public:
    virtual ~ImpersonatorBase() = default;
    virtual bool logon(const std::string& user, const std::string& password,
                       platform::TokenHandle* token = nullptr) = 0;
    // logon, then impersonate with the token; true only when both succeed.
    virtual bool logonAndImpersonate(const std::string& user, const std::string& password);
    virtual bool impersonate(const platform::TokenHandle& token) = 0;
    virtual void endImpersonation() {}
};

class WinImpersonator : public ImpersonatorBase {
public:
    WinImpersonator() = default;
    ~WinImpersonator() override;
    WinImpersonator(const WinImpersonator&) = delete;
    WinImpersonator& operator=(const WinImpersonator&) = delete;

    // `user` is "name" (local account), "domain\name" or "name@domain" (a user principal name).
    bool logon(const std::string& user, const std::string& password, platform::TokenHandle* token = nullptr) override;
    bool impersonate(const platform::TokenHandle& token) override;
    void endImpersonation() override;

    bool impersonateNetworkService();
    bool logonNetworkService();
    // Gives the account the batch log-on right when it lacks it; true when it holds the right afterwards.
    // `domain` null or "." means the local account database.
    bool grantLogOnAsABatch(const std::string* domain, const std::string& userName);

    // The current token (empty when no account is logged on).
    platform::TokenHandle token() const;
    const LogonContext* logonContext() const { return logonContext_.get(); }

private:
    void releaseLogon();
    void dropContext();

    std::unique_ptr<LogonContext> logonContext_;
};
