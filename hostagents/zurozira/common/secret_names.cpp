/*
 * Decides by name what must not appear in a log, and blanks such values in mount option texts.
 * maskMountOptions walks the comma-separated entries and asks isSecretName about each option's
 * name.
 */
#include "hostagents/zurozira/common/secret_names.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    // tolower needs the unsigned value; a negative char would be undefined behaviour.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

} // namespace

bool isSecretName(std::string_view name)
{
    const std::string lower = lowerCase(name);
    for (std::string_view word : kSecretNameWords) {
        // A match anywhere in the name counts, so "sshKeyFile" is secret, and so is "keyboard".
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::string maskMountOptions(const std::string& options)
{
    std::string result = options;
    size_t entryBegin = 0;
    while (entryBegin < result.size()) {
        size_t entryEnd = result.find(',', entryBegin);
        if (entryEnd == std::string::npos)
            entryEnd = result.size();
        const size_t equals = result.find('=', entryBegin);
        // The '=' found may belong to a later entry, as for "ro" in "ro,uid=0"; such an entry has
        // no value to hide.
        if (equals != std::string::npos && equals < entryEnd) {
            const std::string name = lowerCase(result.substr(entryBegin, equals - entryBegin));
            size_t secretBegin = std::string::npos;
            if (isSecretName(name)) {
                secretBegin = equals + 1;
            } else if (name == "user" || name == "username") {
                // The mount helpers take "user=name%password" as the account and its password in one value.
                const size_t percent = result.find('%', equals);
                if (percent != std::string::npos && percent < entryEnd)
                    secretBegin = percent + 1;
            }
            // Overwriting in place keeps the length, so entryEnd stays valid: "user=bob%pw,ro"
            // becomes "user=bob%**,ro".
            if (secretBegin != std::string::npos)
                std::fill(result.begin() + secretBegin, result.begin() + entryEnd, '*');
        }
        entryBegin = entryEnd + 1;
    }
    return result;
}
