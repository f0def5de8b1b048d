/*
 * Keeps the table of held LUNs and of machines that mounts made, which is reached through the disk
 * manager and shared by all jobs. Each public function that alters it hands change() an edit,
 * which works on the table in place and returns the names of the jobs it touched; reads go through
 * readHolds. A mount runs claimForMount, then keepMounted or endMount, with noteMachine before its
 * machine is made and noteMachineMade after. Pass-through disks use claimForPassThrough and
 * endPassThrough on the same claims, so either kind blocks the other.
 */
#include "hostagents/zurozira/virtualization/mapped_lun_claims.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <functional>

namespace {

using Use = JobLunClaim::Use;
using Table = OsdepVdsManager::JobHoldTable;

constexpr const char* kSelf = "MappedLunClaims";

// A request of the job, or one that names the machine the claim's job made or gave the LUN to.
bool heldBy(const std::string& claimJob, const JobLunClaim& claim, const std::string& job, const std::string& machine)
{
    // The empty tests matter: a claim still being mounted has no machine, and without them an
    // unmount that names no machine would match it and count as its holder.
    return (!claimJob.empty() && claimJob == job) || (!claim.machine.empty() && claim.machine == machine);
}

struct Found {
    std::string job;
    JobLunClaim* claim = nullptr;
};

// The first claim whose LUN matches, with the job that has it; a null claim when there is none.
// The pointer goes into the job's vector, so it is good only until that vector is next added to or
// erased from.
Found findClaim(Table& table, const std::string& lun)
{
    for (auto& [job, record] : table)
        for (JobLunClaim& claim : record.luns)
            if (equalsNoCase(claim.lun, lun))
                return {job, &claim};
    return {};
}

// A change of the table, written before it is acted on; false when there is no disk manager or the record could
// not be written (the change is then not made).
bool change(const char* what, const std::function<std::vector<std::string>(Table&)>& edit)
{
    OsdepVdsManager* disks = getVdsManager();
    if (disks != nullptr && disks->changeHolds(edit))
        return true;
    LOG_WARN("%s: %s could not be recorded; it is not made\n", kSelf, what);
    return false;
}

// Claims every LUN, or none when any is held (`held` naming the first).
bool claimAll(const std::vector<std::string>& luns, const std::string& job, const JobLunClaim& claim,
              std::string& held, const char* what)
{
    held.clear();
    // change() reports only whether the table could be recorded, so a refusal inside the edit
    // needs a flag of its own.
    bool refused = false;
    const bool recorded = change(what, [&](Table& table) -> std::vector<std::string> {
        // All LUNs are checked before one is added: if the third of three is held, the first two
        // are not left claimed.
        for (const std::string& lun : luns) {
            if (findClaim(table, lun).claim != nullptr) {
                held = lun;
                refused = true;
                return {};
            }
        }
        if (luns.empty())
            return {};
        for (const std::string& lun : luns) {
            JobLunClaim made = claim;
            made.lun = lun;
            table[job].luns.push_back(made);
        }
        return {job};
    });
    return recorded && !refused;
}

// Ends the holder's claims of the kind on the LUNs.
void releaseAll(const std::vector<std::string>& luns, const std::string& job, const std::string& machine,
                bool passThrough)
{
    change("the end of a LUN claim", [&](Table& table) -> std::vector<std::string> {
        std::vector<std::string> changed;
        for (const std::string& lun : luns) {
            Found found = findClaim(table, lun);
            // Mounting and Mounted both count as mount claims here, so endMount ends either, and
            // pass-through claims are left to endPassThrough.
            if (found.claim == nullptr || (found.claim->use == Use::PassThrough) != passThrough ||
                !heldBy(found.job, *found.claim, job, machine))
                continue;
            std::vector<JobLunClaim>& claims = table[found.job].luns;
            // The claim's distance from the start of the vector is its index: the third claim
            // gives 2. The pointer must not be used after the erase.
            claims.erase(claims.begin() + (found.claim - claims.data()));
            if (std::find(changed.begin(), changed.end(), found.job) == changed.end())
                changed.push_back(found.job);
        }
        return changed;
    });
}

} // namespace

namespace MappedLunClaims {

bool claimForMount(const std::vector<std::string>& luns, const std::string& job, std::string& held)
{
    return claimAll(luns, job, {std::string(), Use::Mounting, std::string(), false}, held, "the claim of a mount");
}

void keepMounted(const std::vector<std::string>& luns, const std::string& job, const std::string& machine)
{
    change("the claim of a mounted LUN", [&](Table& table) -> std::vector<std::string> {
        std::vector<std::string> changed{job};
        for (const std::string& lun : luns) {
            Found found = findClaim(table, lun);
            // For the job's own claim this swaps Mounting for Mounted. A claim under another job
            // is moved to this one as well, and that job is then listed as changed too.
            if (found.claim != nullptr) {
                std::vector<JobLunClaim>& claims = table[found.job].luns;
                claims.erase(claims.begin() + (found.claim - claims.data()));
                if (found.job != job)
                    changed.push_back(found.job);
            }
            // Added only after the erase, since growing the same vector could move its elements
            // and leave found.claim pointing at freed memory.
            table[job].luns.push_back({lun, Use::Mounted, machine, false});
        }
        return changed;
    });
}

bool mayUnmount(const std::vector<std::string>& luns, const std::string& job, const std::string& machine,
                std::string& held)
{
    OsdepVdsManager* disks = getVdsManager();
    // Without a disk manager there is no table to object, so the unmount goes on; a LUN with no
    // claim does not stop it either.
    if (disks == nullptr)
        return true;
    bool may = true;
    disks->readHolds([&](const Table& table) {
        for (const std::string& lun : luns) {
            for (const auto& [holder, record] : table) {
                for (const JobLunClaim& claim : record.luns) {
                    if (!equalsNoCase(claim.lun, lun))
                        continue;
                    // A Mounting claim refuses even its own job. For a Mounted one, job B naming
                    // machine m1 passes when job A's claim carries m1, as heldBy accepts either
                    // match.
                    if (claim.use != Use::Mounted || !heldBy(holder, claim, job, machine)) {
                        held = lun;
                        may = false;
                        return;
                    }
                }
            }
        }
    });
    return may;
}

bool claimForPassThrough(const std::vector<std::string>& luns, const std::string& job, const std::string& machine,
                         std::string& held)
{
    return claimAll(luns, job, {std::string(), Use::PassThrough, machine, false}, held,
                    "the claim of a pass-through disk");
}

void endMount(const std::vector<std::string>& luns, const std::string& job, const std::string& machine)
{
    releaseAll(luns, job, machine, false);
}

void endPassThrough(const std::vector<std::string>& luns, const std::string& job, const std::string& machine)
{
    releaseAll(luns, job, machine, true);
}

bool noteMachine(const std::string& job, const std::string& name)
{
    return change("the machine a mount makes", [&](Table& table) -> std::vector<std::string> {
        std::vector<JobMachine>& machines = table[job].machines;
        // Only an entry still without a uuid counts as a repeat; one of the same name that already
        // has its uuid stays, and a new entry is added beside it.
        if (std::none_of(machines.begin(), machines.end(),
                         [&](const JobMachine& machine) { return machine.uuid.empty() && machine.name == name; }))
            machines.push_back({name, std::string(), false});
        return {job};
    });
}

void noteMachineMade(const std::string& job, const std::string& name, const std::string& uuid)
{
    change("the machine a mount made", [&](Table& table) -> std::vector<std::string> {
        std::vector<JobMachine>& machines = table[job].machines;
        auto found = std::find_if(machines.begin(), machines.end(), [&](const JobMachine& machine) {
            return machine.uuid.empty() && machine.name == name;
        });
        if (found != machines.end())
            found->uuid = uuid;
        else
            machines.push_back({name, uuid, false});
        return {job};
    });
}

void forgetMachine(const std::string& job, const std::string& name, const std::string& uuid)
{
    change("the end of a mount's machine", [&](Table& table) -> std::vector<std::string> {
        std::vector<std::string> changed;
        // Goes through every job, as the request may come from another job than the one that made
        // the machine. A uuid matches in any record, but a name counts only in the job's own
        // entries without a uuid, since two jobs may use the same name.
        for (auto& entry : table) {
            const bool ownJob = entry.first == job;
            std::vector<JobMachine>& machines = entry.second.machines;
            const size_t before = machines.size();
            machines.erase(std::remove_if(machines.begin(), machines.end(),
                                          [&](const JobMachine& machine) {
                                              return (!uuid.empty() && equalsNoCase(machine.uuid, uuid)) ||
                                                     (ownJob && machine.uuid.empty() && machine.name == name);
                                          }),
                           machines.end());
            if (machines.size() != before)
                changed.push_back(entry.first);
        }
        return changed;
    });
}

std::vector<LeftMachine> unreportedMachines()
{
    std::vector<LeftMachine> left;
    if (OsdepVdsManager* disks = getVdsManager()) {
        disks->readHolds([&](const Table& table) {
            for (const auto& [job, record] : table)
                for (const JobMachine& machine : record.machines)
                    if (!machine.reported)
                        left.push_back({job, machine.name, machine.uuid});
        });
    }
    return left;
}

void forgetAll()
{
    change("forgetting every claim", [](Table& table) -> std::vector<std::string> {
        std::vector<std::string> changed;
        for (auto& [job, record] : table) {
            // A job with neither kind of hold is left out of the changed list.
            if (record.luns.empty() && record.machines.empty())
                continue;
            record.luns.clear();
            record.machines.clear();
            changed.push_back(job);
        }
        return changed;
    });
}

} // namespace MappedLunClaims
