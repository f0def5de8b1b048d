/*
 * Provides log-on, impersonation, account rights and profiles in the shape of the Windows calls,
 * on top of account files kept under the platform's accounts folder. createAccount writes a record
 * with a salted password hash. accounts() hands out the file-backed store, or the replacement
 * given to setAccounts; the store's log-on calls look the record up and return a shared token.
 * impersonateLoggedOnUser remembers such a token for the calling thread, and accountEnvironment
 * turns one into environment variables. Failures are reported through failWith or as a returned
 * error number.
 */
#include "hostagents/platform/accounts.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/win32_errors.h"
#include "rux/common/utils/hex_text.h"
#include "rux/common/utils/string_utils.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace platform {

namespace {

// Used when createAccount is given 0 iterations. Records carry their own count, so changing this
// leaves existing ones valid.
constexpr unsigned kDefaultIterations = 100000;
constexpr size_t kSaltBytes = 16;
// The size of a SHA-256 digest; verifyPassword refuses a stored hash of any other length.
constexpr size_t kHashBytes = 32;

std::string lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be, hence the cast.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A name that can safely become one path component.
bool isSafeComponent(const std::string& name)
{
    // Refusing a leading dot rules out "." and "..", which would lead out of the folder, and also
    // hidden names, which listFolder passes over.
    if (name.empty() || name[0] == '.' || name.size() > 255)
        return false;
    // The length 3 is given so that the NUL is among the characters searched for; without it the
    // string would end before the NUL.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string machineName()
{
    // Zeroed, with one byte kept back, because gethostname need not terminate a name it cuts
    // short. Only the first label is returned: host1.example.org gives host1, and a name without a
    // dot is taken whole.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return {};
    std::string name(host);
    return name.substr(0, name.find('.'));
}

// The empty domain, "." and the machine's own name mean the same, so all three lead to the folder
// "local".
bool isLocalDomain(const std::string& domain)
{
    return domain.empty() || domain == "." || equalsNoCase(domain, machineName());
}

std::string domainFolder(const std::string& domain)
{
    return isLocalDomain(domain) ? std::string("local") : lower(domain);
}

std::string accountsDir() { return platformPath("accounts"); }

// Lower-casing makes look-ups ignore case: Alice in domain "." is the file local/alice.account.
// The spelling given at creation is kept inside the record.
std::string recordPath(const std::string& domain, const std::string& name)
{
    return accountsDir() + "/" + domainFolder(domain) + "/" + lower(name) + ".account";
}

// Exactly the digits of a stored record: no blanks or "0x" are taken there.
bool fromHex(const std::string& text, std::vector<unsigned char>& out)
{
    if (text.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The first digit is the high half: 1f gives 1 * 16 + 15 = 31.
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// Writes kHashBytes bytes to out, which must have that room. The same password, salt and count
// give the same bytes, on which verifyPassword rests.
bool deriveKey(const std::string& password, const unsigned char* salt, size_t saltSize, unsigned iterations,
               unsigned char* out)
{
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltSize),
                             static_cast<int>(iterations), EVP_sha256(), kHashBytes, out) == 1;
}

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
std::string hashPassword(const std::string& password, unsigned iterations)
{
    // A fresh random salt each time, so equal passwords get different hashes. An empty result
    // means failure, and createAccount then writes no record.
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    if (RAND_bytes(salt, sizeof salt) != 1 || !deriveKey(password, salt, sizeof salt, iterations, hash))
        return {};
    std::string text = "pbkdf2-sha256$" + std::to_string(iterations) + "$" + bytesToHex(salt, sizeof salt) + "$" +
                       bytesToHex(hash, sizeof hash);
    // OPENSSL_cleanse is not optimized away, as a plain memset of a buffer about to go out of
    // scope may be.
    OPENSSL_cleanse(hash, sizeof hash);
    return text;
}

bool verifyPassword(const std::string& stored, const std::string& password)
{
    std::vector<std::string> parts;
    std::stringstream in(stored);
    std::string part;
    while (std::getline(in, part, '$'))
        parts.push_back(part);
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256")
        return false;
    // strtoul gives 0 for text without digits, which the check below refuses. The upper bound
    // limits the work a record can ask for and keeps the count within the int that deriveKey casts
    // it to.
    unsigned long iterations = std::strtoul(parts[1].c_str(), nullptr, 10);
    std::vector<unsigned char> salt, expected;
    if (iterations == 0 || iterations > 10000000 || !fromHex(parts[2], salt) || !fromHex(parts[3], expected) ||
        expected.size() != kHashBytes)
        return false;
    unsigned char hash[kHashBytes];
    if (!deriveKey(password, salt.data(), salt.size(), static_cast<unsigned>(iterations), hash))
        return false;
    // The comparison takes the same time wherever the first difference lies, so its duration does
    // not show how much matched.
    bool same = CRYPTO_memcmp(hash, expected.data(), kHashBytes) == 0;
    OPENSSL_cleanse(hash, sizeof hash);
    return same;
}

// The path is where the record was read from, so saveStored writes back to the same file whatever
// the name field says. readAccount hands out the record alone, without the hash.
struct StoredAccount {
    AccountRecord record;
    std::string passwordHash;
    std::string path;
};

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    // Empty items are dropped, so "a,,b" gives two items and an empty text none.
    while (std::getline(in, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

// Fills the account from key=value lines. A later line with the same key wins; unknown keys are
// ignored, and so are lost when saveStored writes the record back. False when the file cannot be
// read or holds no name.
bool loadStored(const std::string& path, StoredAccount& account)
{
    std::string content;
    if (!readWholeFile(path, content))
        return false;
    account = StoredAccount{};
    account.path = path;
    std::stringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Split at the first '=', so a value may contain more of them.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "name")
            account.record.name = value;
        else if (key == "domain")
            account.record.domain = value;
        else if (key == "sid")
            account.record.sid = value;
        else if (key == "upn")
            account.record.upn = value;
        else if (key == "linuxUser")
            account.record.linuxUser = value;
        else if (key == "rights")
            account.record.rights = splitList(value);
        else if (key == "disabled")
            account.record.disabled = (value == "true");
        else if (key == "password")
            account.passwordHash = value;
    }
    return !account.record.name.empty();
}

uint32_t saveStored(const StoredAccount& account)
{
    const AccountRecord& r = account.record;
    std::string rights;
    for (const std::string& right : r.rights)
        rights += (rights.empty() ? "" : ",") + right;
    std::string text = "# Local account; the password is kept only as a salted hash.\n";
    text += "name=" + r.name + "\n";
    text += "domain=" + r.domain + "\n";
    text += "sid=" + r.sid + "\n";
    text += "upn=" + r.upn + "\n";
    text += "linuxUser=" + r.linuxUser + "\n";
    text += "rights=" + rights + "\n";
    text += std::string("disabled=") + (r.disabled ? "true" : "false") + "\n";
    text += "password=" + account.passwordHash + "\n";
    // Replaced as a whole, so a reader finds the old record or the new one and not half of one.
    // Mode 0600 keeps the hash to the file's owner.
    int err = writeFileAtomically(account.path, text, 0600);
    return err ? win32FromErrno(err) : 0;
}

std::vector<std::string> listFolder(const std::string& path, bool wantDirectories)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    // A folder that cannot be opened counts as empty, so a store without accounts simply finds
    // nothing.
    if (!dir)
        return names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        bool isDir = entry->d_type == DT_DIR;
        if (isDir == wantDirectories)
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes findStored settle on the same record each time when
    // several match.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the records one after another, folder by folder, until match accepts one; found is written
// only then. The folder's name is passed along, as it is the domain in the form used on disk.
template <typename Match>
bool findStored(Match match, StoredAccount& found)
{
    for (const std::string& domain : listFolder(accountsDir(), true))
        for (const std::string& file : listFolder(accountsDir() + "/" + domain, false)) {
            // Asks for at least one character before the 8 of ".account".
            if (file.size() < 9 || file.compare(file.size() - 8, 8, ".account") != 0)
                continue;
            StoredAccount account;
            if (loadStored(accountsDir() + "/" + domain + "/" + file, account) && match(account, domain)) {
                found = std::move(account);
                return true;
            }
        }
    return false;
}

// An account by name: "name" in a domain ("." local), or, with no domain, a user principal name.
bool findAccount(const std::string& name, const std::string* domain, StoredAccount& account)
{
    if (domain) {
        // Both parts go into a path, so both are checked, except a local domain, which becomes the
        // fixed folder "local".
        if (!isSafeComponent(name) || (!isLocalDomain(*domain) && !isSafeComponent(*domain)))
            return false;
        return loadStored(recordPath(*domain, name), account);
    }
    size_t at = name.rfind('@');
    return findStored(
        [&](const StoredAccount& a, const std::string& folder) {
            // A record with a principal name of its own answers to that alone. Without one, the
            // account's name and folder are matched: bob@sales finds bob in the folder sales. A
            // name with no '@' can only match a stored principal name.
            if (!a.record.upn.empty())
                return equalsNoCase(a.record.upn, name);
            return at != std::string::npos && equalsNoCase(a.record.name, name.substr(0, at)) &&
                   equalsNoCase(folder, name.substr(at + 1));
        },
        account);
}

bool linuxIdentity(const std::string& user, RunAsIdentity& identity)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    identity.uid = pw.pw_uid;
    identity.gid = pw.pw_gid;
    // getgrouplist returns -1 when there are more groups than room and puts the number needed in
    // count, so the second call is made with that much room. If it fails again, only the primary
    // group is used.
    int count = 64;
    std::vector<gid_t> groups(count);
    if (::getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (::getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0)
            count = 0;
    }
    groups.resize(count);
    if (groups.empty())
        groups.push_back(pw.pw_gid);
    identity.groups = groups;
    return true;
}

std::string makeSid()
{
    unsigned char random[12];
    if (RAND_bytes(random, sizeof random) != 1)
        return {};
    // Four bytes, highest first: 0, 0, 1, 2 give 258. The casts keep a byte of 0x80 or more from
    // being shifted into the sign bit of an int.
    auto word = [&](int i) {
        return static_cast<uint32_t>(random[i]) << 24 | static_cast<uint32_t>(random[i + 1]) << 16 |
               static_cast<uint32_t>(random[i + 2]) << 8 | random[i + 3];
    };
    // Counts up from 1000 within one process and starts again in the next; the 96 random bits
    // before it keep the SIDs apart.
    static std::atomic<unsigned> rid{1000};
    return "S-1-5-21-" + std::to_string(word(0)) + "-" + std::to_string(word(4)) + "-" + std::to_string(word(8)) + "-" +
           std::to_string(rid++);
}

class StoreAccounts final : public Accounts {
    // The domain is null for a log-on by principal name, and the token's domain then stays empty.
    // An account without a linuxUser gets a token without a Linux identity; one naming a user the
    // host does not know fails.
    static bool makeToken(const StoredAccount& account, const std::string* domain, int logonType, TokenHandle& token)
    {
        auto t = std::make_shared<LogonToken>();
        t->userName = account.record.name;
        t->domain = domain ? account.record.domain : std::string();
        t->sid = account.record.sid;
        t->logonType = logonType;
        if (!account.record.linuxUser.empty()) {
            RunAsIdentity identity;
            if (!linuxIdentity(account.record.linuxUser, identity))
                return failWith(kErrorNoSuchUser);
            t->linuxIdentity = identity;
        }
        token = t;
        return true;
    }

public:
    bool logonUser(const std::string& name, const std::string* domain, const std::string& password, int logonType,
                   int provider, TokenHandle& token) override
    {
        // Emptied first, so a failed log-on leaves no earlier token with the caller.
        token.reset();
        if (auto fault = injectedFault("LogonUser"))
            return failWith(*fault);
        if (name.empty())
            return failWith(ERROR_INVALID_PARAMETER);
        if (logonType == kLogonNewCredentials) {
            // The credentials serve only outgoing network connections; locally the caller stays who it is, so
            // nothing is checked here, as with the system's own log-on of this type.
            auto t = std::make_shared<LogonToken>();
            t->userName = name;
            t->domain = domain ? *domain : std::string();
            t->logonType = logonType;
            token = t;
            return true;
        }
        StoredAccount account;
        // An unknown name and a wrong password give the same error, so the answer does not tell
        // which names exist. That the account is disabled or lacks the batch right is told only
        // after the password matched.
        if (!findAccount(name, domain, account) || !verifyPassword(account.passwordHash, password))
            return failWith(ERROR_LOGON_FAILURE);
        if (account.record.disabled)
            return failWith(kErrorAccountDisabled);
        const auto& rights = account.record.rights;
        if (logonType == kLogonBatch && std::find(rights.begin(), rights.end(), kBatchLogonRight) == rights.end())
            return failWith(kErrorLogonTypeNotGranted);
        return makeToken(account, domain, logonType, token);
    }

    // Takes no password: an enabled account is enough, and the token is marked as a batch log-on.
    bool logonServiceForUser(const std::string& name, const std::string* domain, TokenHandle& token) override
    {
        token.reset();
        if (auto fault = injectedFault("LogonServiceForUser"))
            return failWith(*fault);
        if (name.empty())
            return failWith(ERROR_INVALID_PARAMETER);
        StoredAccount account;
        if (!findAccount(name, domain, account))
            return failWith(kErrorNoSuchUser);
        if (account.record.disabled)
            return failWith(kErrorAccountDisabled);
        return makeToken(account, domain, kLogonBatch, token);
    }

    bool closeToken(const TokenHandle& token) override
    {
        if (!token || token->closed)
            return failWith(ERROR_INVALID_HANDLE);
        // Tokens are shared, so closing one closes it for every holder, and a second close fails.
        token->closed = true;
        return true;
    }

    bool loadUserProfile(const TokenHandle& token, const std::string& userName, int& profile) override
    {
        if (auto fault = injectedFault("LoadUserProfile"))
            return failWith(*fault);
        if (!token || token->closed)
            return failWith(ERROR_INVALID_HANDLE);
        // An empty userName means the token's own user. Either one becomes a folder name, hence
        // the check.
        std::string folder = userName.empty() ? token->userName : userName;
        if (!isSafeComponent(folder))
            return failWith(ERROR_INVALID_PARAMETER);
        if (int err = makeDirectories(accountsDir() + "/profiles/" + lower(folder), 0700))
            return failWith(win32FromErrno(err));
        // Numbered from 1, since unloadUserProfile takes 0 and below for invalid.
        static std::atomic<int> nextProfile{1};
        profile = nextProfile++;
        return true;
    }

    bool unloadUserProfile(const TokenHandle& token, int profile) override
    {
        if (auto fault = injectedFault("UnloadUserProfile"))
            return failWith(*fault);
        if (!token || profile <= 0)
            return failWith(ERROR_INVALID_HANDLE);
        // Only the arguments are checked; the profile's folder stays on disk.
        return true;
    }

    bool lookupAccountName(const std::string& account, std::string& sid, std::string& domain) override
    {
        if (auto fault = injectedFault("LookupAccountName"))
            return failWith(*fault);
        StoredAccount stored;
        size_t slash = account.find('\\');
        bool found;
        if (slash != std::string::npos) {
            std::string dom = account.substr(0, slash);
            found = findAccount(account.substr(slash + 1), &dom, stored);
        } else if (account.find('@') != std::string::npos) {
            found = findAccount(account, nullptr, stored);
        } else {
            std::string local = ".";
            found = findAccount(account, &local, stored);
        }
        if (!found)
            return failWith(kErrorNoneMapped);
        sid = stored.record.sid;
        domain = stored.record.domain == "." ? machineName() : stored.record.domain;
        return true;
    }

    uint32_t openPolicy() override
    {
        if (auto fault = injectedFault("LsaOpenPolicy"))
            return *fault;
        return 0;
    }

    uint32_t enumerateAccountRights(const std::string& sid, std::vector<std::string>& rights) override
    {
        rights.clear();
        if (auto fault = injectedFault("LsaEnumerateAccountRights"))
            return *fault;
        StoredAccount stored;
        // An account without rights is answered like an unknown SID.
        if (!findStored([&](const StoredAccount& a, const std::string&) { return a.record.sid == sid; }, stored) ||
            stored.record.rights.empty())
            return ERROR_FILE_NOT_FOUND;
        rights = stored.record.rights;
        return 0;
    }

    uint32_t addAccountRight(const std::string& sid, const std::string& right) override
    {
        if (auto fault = injectedFault("LsaAddAccountRights"))
            return *fault;
        // Held from reading the record to writing it, or two rights added at once to one account
        // could overwrite each other.
        std::lock_guard<std::mutex> lock(writeMutex_);
        StoredAccount stored;
        if (!findStored([&](const StoredAccount& a, const std::string&) { return a.record.sid == sid; }, stored))
            return kErrorNoneMapped;
        auto& rights = stored.record.rights;
        // A right already held is not added twice, but the record is written all the same.
        if (std::find(rights.begin(), rights.end(), right) == rights.end())
            rights.push_back(right);
        return saveStored(stored);
    }

private:
    std::mutex writeMutex_;
};

StoreAccounts& storeAccounts()
{
    // Never deleted, so the store can still be used while statics are destroyed at exit.
    static StoreAccounts* store = new StoreAccounts;
    return *store;
}

// Not owned: a replacement must outlive its use, and null brings back the file store.
std::atomic<Accounts*> installed{nullptr};

// One per thread, so impersonating on one leaves the others as they are. The shared pointer keeps
// the token alive while it is set here.
thread_local TokenHandle tlsImpersonated;

} // namespace

// The default for an implementation that does not offer a log-on without a password.
bool Accounts::logonServiceForUser(const std::string&, const std::string*, TokenHandle& token)
{
    token.reset();
    return failWith(ERROR_CALL_NOT_IMPLEMENTED);
}

Accounts& accounts()
{
    Accounts* replacement = installed.load();
    return replacement ? *replacement : storeAccounts();
}

void setAccounts(Accounts* replacement) { installed.store(replacement); }

uint32_t createAccount(const AccountRecord& record, const std::string& password, unsigned iterations)
{
    if (!isSafeComponent(record.name) || (!isLocalDomain(record.domain) && !isSafeComponent(record.domain)))
        return ERROR_INVALID_NAME;
    StoredAccount account;
    account.record = record;
    // An empty domain is stored as ".", which lookupAccountName later turns into the machine's
    // name.
    if (account.record.domain.empty())
        account.record.domain = ".";
    if (account.record.sid.empty())
        account.record.sid = makeSid();
    account.passwordHash = hashPassword(password, iterations ? iterations : kDefaultIterations);
    // Both are empty when no random bytes could be had; checked before anything is written.
    if (account.passwordHash.empty() || account.record.sid.empty())
        return ERROR_GEN_FAILURE;
    account.path = recordPath(account.record.domain, account.record.name);
    if (int err = makeDirectories(accountsDir(), 0700))
        return win32FromErrno(err);
    return saveStored(account);
}

bool readAccount(const std::string& domain, const std::string& name, AccountRecord& record)
{
    StoredAccount stored;
    // A domain is always passed, so this finds accounts by name and not by principal name.
    if (!findAccount(name, &domain, stored))
        return failWith(kErrorNoneMapped);
    record = stored.record;
    return true;
}

uint32_t removeAccount(const std::string& domain, const std::string& name)
{
    if (!isSafeComponent(name))
        return ERROR_INVALID_NAME;
    if (::unlink(recordPath(domain, name).c_str()) != 0)
        return win32FromErrno(errno);
    return 0;
}

bool impersonateLoggedOnUser(const TokenHandle& token)
{
    if (auto fault = injectedFault("ImpersonateLoggedOnUser"))
        return failWith(*fault);
    if (!token || token->closed)
        return failWith(ERROR_INVALID_HANDLE);
    // Only the thread's token changes here; the process's user and group ids are not touched.
    tlsImpersonated = token;
    return true;
}

bool revertToSelf()
{
    if (auto fault = injectedFault("RevertToSelf"))
        return failWith(*fault);
    tlsImpersonated.reset();
    return true;
}

TokenHandle threadToken() { return tlsImpersonated; }

bool getUserName(std::string& name)
{
    if (auto fault = injectedFault("GetUserName"))
        return failWith(*fault);
    // The impersonated user comes first, then the effective user of the process. Root is called
    // SYSTEM, and a uid without a passwd entry is given as its number, such as "1234".
    if (tlsImpersonated) {
        name = tlsImpersonated->userName;
        return true;
    }
    uid_t uid = ::geteuid();
    if (uid == 0) {
        name = "SYSTEM";
        return true;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        name = std::to_string(uid);
    else
        name = pw.pw_name;
    return true;
}

std::vector<std::string> accountEnvironment(const TokenHandle& token)
{
    std::string computer;
    computerNameNetBios(computer);
    // A new-credentials token serves only the network, so it is treated like no token and the
    // process's own user is given. The thread's impersonated token is not consulted.
    if (token && token->logonType != kLogonNewCredentials) {
        const bool local = token->domain.empty() || token->domain == ".";
        return {"USERNAME=" + token->userName, "USERDOMAIN=" + (local ? computer : token->domain)};
    }
    if (::geteuid() == 0)
        return {"USERNAME=SYSTEM", "USERDOMAIN=NT AUTHORITY"};
    std::string name;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        name = std::to_string(::geteuid());
    else
        name = pw.pw_name;
    return {"USERNAME=" + name, "USERDOMAIN=" + computer};
}

} // namespace platform
