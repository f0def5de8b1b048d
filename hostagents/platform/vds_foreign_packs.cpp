/*
 * Reads and changes the keys in a simulated disk's record that place it in a foreign pack, plus
 * the file marking the host's dynamic pack as created. Disks keep no other link to their pack, so
 * migrating one means erasing its keys and writing the record back.
 */
#include "hostagents/platform/vds_foreign_packs.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"

#include <cstdio>

namespace platform {

namespace {

// A missing key and an empty value look the same to callers.
std::string otherKey(const SimDiskRecord& record, const std::string& key)
{
    auto found = record.otherKeys.find(key);
    return found == record.otherKeys.end() ? std::string() : found->second;
}

constexpr const char* kCreatedPack = "vds/dynamic_pack.conf";

} // namespace

std::string simForeignPack(const SimDiskRecord& record) { return otherKey(record, "foreignpack"); }

void simForeignPackState(const SimDiskRecord& record, uint32_t& status, uint32_t& flags)
{
    const std::string state = otherKey(record, "foreignpackstate");
    if (state == "policy") {
        status = VDS_PS_ONLINE;
        flags = VDS_PKF_POLICY;
    } else if (state == "offline") {
        status = VDS_PS_OFFLINE;
        flags = 0;
    } else {
        status = VDS_PS_OFFLINE;
        flags = VDS_PKF_FOREIGN;
    }
}

bool simDynamicPackCreated()
{
    std::string text;
    return readWholeFile(platformPath(kCreatedPack), text) && text.find("created=true") != std::string::npos;
}

bool createSimDynamicPack() { return writeFileAtomically(platformPath(kCreatedPack), "created=true\n") == 0; }

HRESULT migrateSimDisk(uint32_t number, bool& reboot)
{
    SimDiskRecord record;
    if (!readSimDiskRecord(number, record) || !record.present)
        return VDS_E_OBJECT_NOT_FOUND;
    const std::string scripted = otherKey(record, "migrateresult");
    unsigned value = 0;
    // Only a negative HRESULT stops the move: "80070005" is returned and the record stays
    // untouched, while "1" or unreadable text lets the disk move.
    if (!scripted.empty() && std::sscanf(scripted.c_str(), "%x", &value) == 1 && static_cast<HRESULT>(value) < 0)
        return static_cast<HRESULT>(value);
    // Set but never cleared here, so one flag can gather the answers of several disks.
    if (otherKey(record, "migratereboot") == "true")
        reboot = true;
    record.otherKeys.erase("foreignpack");
    record.otherKeys.erase("foreignpackstate");
    record.otherKeys.erase("migratereboot");
    return writeSimDiskRecord(number, record) ? S_OK : E_FAIL;
}

} // namespace platform
