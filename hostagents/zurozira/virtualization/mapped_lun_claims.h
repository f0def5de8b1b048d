#pragma once
// Which mapped LUNs this agent's machine mounts and pass-through disks hold, and for whom, and the machines those
// mounts made. Two running machines on one disk file, or a machine given a LUN as its own disk while a mount has its
// volume, corrupt it: a LUN that is held is refused to any other mount or pass-through. A claim names the job that
// holds it and, once there is one, the machine the job made or gave the LUN to; an unmount or removal of that job or
// of that machine (the appliance learnt the machine from the job's reply) is the holder's own, any other is not.
// LUN identifiers are matched without letter case, job names exactly.
//
// Claims and machines are holds of the job's record (disk/job_mount_record.h): each is written there before the act
// it allows, so that every refusal holds across a stop or kill and the next start, and the start takes back the
// machines of mounts that were never reported.
#include <string>
#include <vector>

namespace MappedLunClaims {

// Claims every LUN for a mount the job is making; none when any is held already (false, `held` naming the first)
// or when the claim could not be recorded (false, `held` empty): the mount is not to be made then.
bool claimForMount(const std::vector<std::string>& luns, const std::string& job, std::string& held);
// The job's mount ended with its volumes mounted, on the machine (empty when it has none): the LUNs stay held until
// the holder's unmount.
void keepMounted(const std::vector<std::string>& luns, const std::string& job, const std::string& machine);
// Whether an unmount by the job of the machine (either may be empty) may go on: false, `held` naming it, for a LUN
// that a mount is still being made on, that is passed through, or whose mount is another holder's.
bool mayUnmount(const std::vector<std::string>& luns, const std::string& job, const std::string& machine,
                std::string& held);
// Claims every LUN as a pass-through disk of the job's machine; none when any is held already (false, `held` naming
// the first) or when the claim could not be recorded (false, `held` empty).
bool claimForPassThrough(const std::vector<std::string>& luns, const std::string& job, const std::string& machine,
                         std::string& held);
// The LUNs' mount claims of this job or machine end (their volumes were unmounted, or a failed mount's undo
// unmounted them); another holder's claims stay.
void endMount(const std::vector<std::string>& luns, const std::string& job, const std::string& machine);
// The same for pass-through claims: their disks were taken out of the machine again.
void endPassThrough(const std::vector<std::string>& luns, const std::string& job, const std::string& machine);

// The job is about to make the machine of that name: false when that could not be recorded (it is not to be made
// then). Once made, its uuid; once it is gone, or no mount's any more (an unmount that keeps it), it is forgotten.
bool noteMachine(const std::string& job, const std::string& name);
void noteMachineMade(const std::string& job, const std::string& name, const std::string& uuid);
void forgetMachine(const std::string& job, const std::string& name, const std::string& uuid);
// A machine a mount of an earlier run made and never reported: the start takes it away before its volumes go.
struct LeftMachine {
    std::string job;
    std::string name;
    // Empty when the run ended between the machine's making and the record of its uuid.
    std::string uuid;
};
std::vector<LeftMachine> unreportedMachines();

// Lets go of every claim and machine: for tests, each of whose requests stands for one on a host where nothing is
// mounted yet.
void forgetAll();

} // namespace MappedLunClaims
