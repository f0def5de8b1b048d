#include "hostagents/zurozira/virtualization/mapped_lun_claims.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace {

enum class Claim { Mounting, Mounted };

std::mutex claimsMutex;
std::map<std::string, Claim> claims;

std::string key(const std::string& lun)
{
    std::string upper = lun;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper;
}

} // namespace

namespace MappedLunClaims {

bool claimForMount(const std::vector<std::string>& luns, std::string& held)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    for (const std::string& lun : luns) {
        if (claims.count(key(lun)) != 0) {
            held = lun;
            return false;
        }
    }
    for (const std::string& lun : luns)
        claims[key(lun)] = Claim::Mounting;
    return true;
}

void endMount(const std::vector<std::string>& luns, bool mounted)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    for (const std::string& lun : luns) {
        if (mounted)
            claims[key(lun)] = Claim::Mounted;
        else
            claims.erase(key(lun));
    }
}

bool mayUnmount(const std::vector<std::string>& luns, std::string& held)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    for (const std::string& lun : luns) {
        auto found = claims.find(key(lun));
        if (found != claims.end() && found->second == Claim::Mounting) {
            held = lun;
            return false;
        }
    }
    return true;
}

void endUnmount(const std::vector<std::string>& luns)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    for (const std::string& lun : luns)
        claims.erase(key(lun));
}

void forgetAll()
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    claims.clear();
}

} // namespace MappedLunClaims
