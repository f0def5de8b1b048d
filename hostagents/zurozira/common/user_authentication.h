#pragma once
// Checks a user name and password without keeping a log-on.
#include <cstdint>
#include <memory>
#include <string>

class UserAuthenticator {
public:
    UserAuthenticator(const std::string& userName, const std::string& password);
    virtual ~UserAuthenticator();
    UserAuthenticator(const UserAuthenticator&) = delete;
    UserAuthenticator& operator=(const UserAuthenticator&) = delete;

    // 0 when the name and password are valid, else the Windows error of the failed log-on.
    virtual uint32_t authenticate() = 0;

protected:
    std::string userName;
    std::string password;
};

class Win32Authenticator : public UserAuthenticator {
public:
    Win32Authenticator(const std::string& userName, const std::string& password);
    // The name is used exactly as given (a backslash does not split it); the local database is asked unless the
    // name holds an "@". Nothing is logged: the caller reports the outcome.
    uint32_t authenticate() override;
};

class UserAuthenticatorFactory {
public:
    static UserAuthenticatorFactory* instance();
    std::unique_ptr<UserAuthenticator> create(const std::string& userName, const std::string& password);

private:
    UserAuthenticatorFactory() = default;
};
