/*
 * Checks a user name and password by performing a real Windows log-on and dropping the resulting
 * token at once. The factory hands out the authenticator through its base type, so callers hold
 * only the abstract interface; the base owns copies of both strings and wipes its password when
 * destroyed.
 */
#include "hostagents/zurozira/common/user_authentication.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/last_error.h"

#include <openssl/crypto.h>

UserAuthenticator::UserAuthenticator(const std::string& userName, const std::string& password)
    : userName(userName), password(password)
{}

UserAuthenticator::~UserAuthenticator()
{
    // The password is held only for the one check; do not leave it in freed memory.
    if (!password.empty())
        OPENSSL_cleanse(password.data(), password.size());
}

Win32Authenticator::Win32Authenticator(const std::string& userName, const std::string& password)
    : UserAuthenticator(userName, password)
{}

uint32_t Win32Authenticator::authenticate()
{
    const std::string localDomain = ".";
    // A name such as user@domain carries its own domain, so a null domain is passed; otherwise "."
    // selects the local account database.
    const std::string* domain = userName.find('@') == std::string::npos ? &localDomain : nullptr;
    platform::TokenHandle token;
    // The error is read straight after the failed log-on, since a further system call could
    // overwrite it.
    if (!platform::accounts().logonUser(userName, domain, password, platform::kLogonInteractive,
                                        platform::kProviderDefault, token))
        return platform::getLastError();
    platform::accounts().closeToken(token);
    return 0;
}

UserAuthenticatorFactory* UserAuthenticatorFactory::instance()
{
    static UserAuthenticatorFactory* factory = new UserAuthenticatorFactory;
    return factory;
}

std::unique_ptr<UserAuthenticator> UserAuthenticatorFactory::create(const std::string& userName,
                                                                    const std::string& password)
{
    return std::make_unique<Win32Authenticator>(userName, password);
}
