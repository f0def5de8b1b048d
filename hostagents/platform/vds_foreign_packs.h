#pragma once
// Packs of the Virtual Disk Service's dynamic provider beside the host's own: disks written on another host sit in
// a foreign pack until they are migrated into the host's online dynamic pack. Kept in simstore's side records:
//   foreignpack=<name>        the disk belongs to that foreign pack
//   foreignpackstate=<state>  the pack's state as its first disk (by number) says: "foreign" (offline, flag
//                             VDS_PKF_FOREIGN; the default), "offline" (offline, no flags) or "policy" (online, flag
//                             VDS_PKF_POLICY)
//   migrateresult=<hex>       the result MigrateDisks gives for this disk (S_OK when missing); a failure leaves the
//                             disk where it is
//   migratereboot=true        migrating this disk needs a reboot (MigrateDisks sets its flag)
// The host's own dynamic pack exists while a present dynamic disk is in no foreign pack, or once CreatePack made it
// (vds/dynamic_pack.conf under the root, "created=true").
#include "hostagents/platform/vds_objects.h"
#include "hostagents/platform/sim_store.h"

#include <cstdint>
#include <string>

namespace platform {

// The foreign pack the disk belongs to; empty for the host's own packs.
std::string simForeignPack(const SimDiskRecord& record);
// The status and flags of a foreign pack whose first disk has this record.
void simForeignPackState(const SimDiskRecord& record, uint32_t& status, uint32_t& flags);

// Whether CreatePack has made the host's dynamic pack.
bool simDynamicPackCreated();
// Makes it; false with the last error set when the mark cannot be written.
bool createSimDynamicPack();

// Moves disk n out of its foreign pack, unless its scripted result is a failure (returned); sets reboot when the
// disk asks for one. The record is written only when the disk moves.
HRESULT migrateSimDisk(uint32_t number, bool& reboot);

} // namespace platform
