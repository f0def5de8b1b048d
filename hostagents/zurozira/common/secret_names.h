#pragma once
// Which names mark a secret, and mount option texts with their secrets hidden, for everything that logs what a
// request or a share carries.
#include <string>
#include <string_view>

// The words that mark a name as a secret's, in lower case.
inline constexpr std::string_view kSecretNameWords[] = {"password", "passwd", "pwd", "secret", "key", "credential"};

// Whether a name (of an attribute, an element, an option key or a mount option) holds one of those words in any
// letter case.
bool isSecretName(std::string_view name);

// A mount option text ("ro,username=u,password=p") with the value of every option whose name marks a secret
// replaced by as many "*" as it has bytes, and the password of a "user" or "username" option written as
// "name%password" hidden the same way; entries, separators and other values unchanged.
std::string maskMountOptions(const std::string& options);
