#pragma once
// Accounts, log-on and account rights: the local accounts database and the local security policy.
//
// Accounts live under "<root>/accounts/<domain>/<name>.account" ("local" is the machine's own database), one
// key=value file per account, mode 0600. Passwords are kept only as salted PBKDF2-HMAC-SHA256 hashes. An account
// may name a Linux user ("linuxUser="); a child started with its token then runs under that user's uid and gid
// when the agent runs as root. Thread impersonation is the layer's own state: it changes what getUserName reports
// for the thread, not the thread's file-system identity.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostagents/platform/process_launcher.h"

namespace platform {

// Win32 codes of log-on and account look-up.
constexpr uint32_t kErrorNoSuchUser = 1317;
constexpr uint32_t kErrorAccountDisabled = 1331;
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kErrorLogonTypeNotGranted = 1385;

constexpr int kLogonInteractive = 2;
constexpr int kLogonBatch = 4;
constexpr int kLogonNewCredentials = 9;
constexpr int kProviderDefault = 0;
constexpr int kProviderWinNt50 = 3;

constexpr const char* kBatchLogonRight = "SeBatchLogonRight";
constexpr const char* kNetworkServiceAccount = "NT AUTHORITY\\NETWORK SERVICE";

// What a successful log-on yields.
struct LogonToken {
    std::string userName;
    std::string domain; // "." for the local database, empty for a name given as a user principal name
    std::string sid;
    int logonType = 0;
    // Set when the account is a Linux user; a child started with the token runs as it.
    std::optional<RunAsIdentity> linuxIdentity;
    bool closed = false;
};
using TokenHandle = std::shared_ptr<LogonToken>;

// One account of the store, as kept on disk.
struct AccountRecord {
    std::string name;
    std::string domain = "."; // "." or a domain name
    std::string sid;          // made up when empty
    std::string upn;          // optional user principal name
    std::string linuxUser;    // optional
    std::vector<std::string> rights;
    bool disabled = false;
};

class Accounts {
public:
    virtual ~Accounts() = default;

    // LogonUser: `domain` null for a user principal name, "." for the local database. Sets the last error
    // (ERROR_LOGON_FAILURE for an unknown name or a wrong password, kErrorLogonTypeNotGranted when a batch log-on
    // lacks the right, kErrorAccountDisabled) and returns false on failure.
    virtual bool logonUser(const std::string& name, const std::string* domain, const std::string& password,
                           int logonType, int provider, TokenHandle& token) = 0;
    // The log-on of a service for one of the host's accounts, without its password (as the system's own service
    // log-on for a user): a token to start children as that account. Same names and errors as logonUser, with
    // kErrorNoSuchUser for an account the host does not know; a facility that cannot do it fails with
    // ERROR_CALL_NOT_IMPLEMENTED.
    virtual bool logonServiceForUser(const std::string& name, const std::string* domain, TokenHandle& token);
    virtual bool closeToken(const TokenHandle& token) = 0;
    // LoadUserProfile / UnloadUserProfile; the profile is a folder under the root.
    virtual bool loadUserProfile(const TokenHandle& token, const std::string& userName, int& profile) = 0;
    virtual bool unloadUserProfile(const TokenHandle& token, int profile) = 0;

    // LookupAccountName: "name", "domain\name" or "name@domain"; false with kErrorNoneMapped when unknown.
    virtual bool lookupAccountName(const std::string& account, std::string& sid, std::string& domain) = 0;
    // The local security policy; each returns 0 or a Win32 code. Rights of a SID that holds none:
    // ERROR_FILE_NOT_FOUND.
    virtual uint32_t openPolicy() = 0;
    virtual uint32_t enumerateAccountRights(const std::string& sid, std::vector<std::string>& rights) = 0;
    virtual uint32_t addAccountRight(const std::string& sid, const std::string& right) = 0;
};

// The process-wide accounts facility: the store under the platform root unless a test installed another.
Accounts& accounts();
void setAccounts(Accounts* replacement);

// Store management, for installation tools and tests. `iterations` of the password hash: 0 takes the default.
// 0 or a Win32 code.
uint32_t createAccount(const AccountRecord& record, const std::string& password, unsigned iterations = 0);
bool readAccount(const std::string& domain, const std::string& name, AccountRecord& record);
uint32_t removeAccount(const std::string& domain, const std::string& name);

// Thread impersonation (ImpersonateLoggedOnUser, RevertToSelf, GetUserName).
bool impersonateLoggedOnUser(const TokenHandle& token);
bool revertToSelf();
TokenHandle threadToken();
// The impersonated account's name, or the agent's own ("SYSTEM" when it runs as root).
bool getUserName(std::string& name);

// The "USERNAME=..." and "USERDOMAIN=..." entries a process started with the token sees, as Windows gives every
// process: the token's account and its domain (this computer's NetBIOS name for a local account). Without a token,
// or with one that serves only network connections, the agent's own account: SYSTEM of "NT AUTHORITY" when it runs
// as root, else its Linux user of this computer.
std::vector<std::string> accountEnvironment(const TokenHandle& token);

} // namespace platform
