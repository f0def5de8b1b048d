#pragma once
// Which mapped LUNs a machine mount of this agent holds: from the start of a mount or clone until the unmount that
// ends it (or the mount's own failure). Two running machines on one disk file corrupt it, so a second mount of a
// LUN that is held is refused, and an unmount does not pull a volume from under a mount still being made. LUN
// identifiers are matched without letter case.
#include <string>
#include <vector>

namespace MappedLunClaims {

// Claims every LUN for a mount being made; none when any is held already (false, `held` naming the first).
bool claimForMount(const std::vector<std::string>& luns, std::string& held);
// The mount ended: its LUNs stay held when it succeeded (their volumes stay mounted), else they are let go.
void endMount(const std::vector<std::string>& luns, bool mounted);
// Whether an unmount may go on: false, `held` naming it, when a mount of one of the LUNs is still being made.
bool mayUnmount(const std::vector<std::string>& luns, std::string& held);
// The unmount of the LUNs succeeded: they are free again.
void endUnmount(const std::vector<std::string>& luns);
// Lets go of every claim: for tests, each of whose requests stands for one on a host where nothing is mounted yet.
void forgetAll();

} // namespace MappedLunClaims
