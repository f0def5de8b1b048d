#include "hostagents/zurozira/virtualization/mapped_lun_claims.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace {

enum class Use { Mounting, Mounted, PassThrough };

struct Claim {
    Use use;
    std::string job;
    std::string machine;

    // A request of the job, or one that names the machine the claim's job made or gave the LUN to.
    bool heldBy(const std::string& otherJob, const std::string& otherMachine) const
    {
        return (!job.empty() && job == otherJob) || (!machine.empty() && machine == otherMachine);
    }
};

std::mutex claimsMutex;
std::map<std::string, Claim> claims;

std::string key(const std::string& lun)
{
    std::string upper = lun;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper;
}

// Claims every LUN, or none when any is held (`held` naming the first). The caller holds claimsMutex.
bool claimAll(const std::vector<std::string>& luns, const Claim& claim, std::string& held)
{
    for (const std::string& lun : luns) {
        if (claims.count(key(lun)) != 0) {
            held = lun;
            return false;
        }
    }
    for (const std::string& lun : luns)
        claims[key(lun)] = claim;
    return true;
}

// Ends the holder's claims of the kind on the LUNs. The caller holds no lock.
void releaseAll(const std::vector<std::string>& luns, const std::string& job, const std::string& machine,
                bool passThrough)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    for (const std::string& lun : luns) {
        auto found = claims.find(key(lun));
        if (found != claims.end() && (found->second.use == Use::PassThrough) == passThrough &&
            found->second.heldBy(job, machine))
            claims.erase(found);
    }
}

} // namespace

namespace MappedLunClaims {

bool claimForMount(const std::vector<std::string>& luns, const std::string& job, std::string& held)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    return claimAll(luns, {Use::Mounting, job, std::string()}, held);
}

void keepMounted(const std::vector<std::string>& luns, const std::string& job, const std::string& machine)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    for (const std::string& lun : luns)
        claims[key(lun)] = {Use::Mounted, job, machine};
}

bool mayUnmount(const std::vector<std::string>& luns, const std::string& job, const std::string& machine,
                std::string& held)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    for (const std::string& lun : luns) {
        auto found = claims.find(key(lun));
        if (found != claims.end() && (found->second.use != Use::Mounted || !found->second.heldBy(job, machine))) {
            held = lun;
            return false;
        }
    }
    return true;
}

bool claimForPassThrough(const std::vector<std::string>& luns, const std::string& job, const std::string& machine,
                         std::string& held)
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    return claimAll(luns, {Use::PassThrough, job, machine}, held);
}

void endMount(const std::vector<std::string>& luns, const std::string& job, const std::string& machine)
{
    releaseAll(luns, job, machine, false);
}

void endPassThrough(const std::vector<std::string>& luns, const std::string& job, const std::string& machine)
{
    releaseAll(luns, job, machine, true);
}

void forgetAll()
{
    std::lock_guard<std::mutex> lock(claimsMutex);
    claims.clear();
}

} // namespace MappedLunClaims
