#pragma once
// The host's ASM instance, as the stand-ins of SQL*Plus and asmcmd (zur-oracle) serve it: "<root>/oracle/+ASM.xml",
// written by a test or a person and changed by the stand-ins under "<root>/oracle/+ASM.lock". Root element `asm`
// (`version`, `owner`: the Linux user that logs on "/ AS SYSASM" and runs asmcmd, `status`: OPEN or SHUTDOWN,
// `asm_diskgroups`: the instance parameter's value) holding `diskgroup` elements (`name`, `state`: MOUNTED or
// DISMOUNTED, `inuse`: "true" when a plain dismount is refused for files in use, `rebalance`: the rebalance
// operations still pending) with `disk` elements (`path`, `name`, `header_status`, `state`, `os_mb`) and `folder`
// elements (`path`: the folder below the group, its parts separated by "/"); a group's `clients` are the databases
// that use it, comma-separated. `disk` elements of the root are disks ASM discovers that belong to no group.
#include "hostagents/platform/file_lock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct AsmDisk {
    std::string path;
    std::string name;
    std::string headerStatus = "MEMBER"; // MEMBER, FORMER, CANDIDATE ...
    std::string state = "NORMAL";        // NORMAL, DROPPING
    uint64_t osMb = 0;
};

struct AsmDiskgroup {
    std::string name;
    std::string state = "MOUNTED";
    bool inUse = false;
    int rebalance = 0;
    std::vector<AsmDisk> disks;
    std::vector<std::string> folders;
    std::vector<std::string> clients;
};

struct AsmInstanceState {
    std::string version = "19.0.0.0.0";
    std::string owner;
    std::string status = "OPEN";
    std::string asmDiskgroups;
    std::vector<AsmDiskgroup> diskgroups;
    std::vector<AsmDisk> disks;
};

// The SID that names the ASM instance.
constexpr const char* kAsmSid = "+ASM";

// False with a reason when the file is missing or not such a document.
bool readAsmInstance(AsmInstanceState& state, std::string& error);
// Holds the lock ("<root>/oracle/+ASM.lock") that a change holds while it reads and writes the file.
class AsmInstanceLock : public ExclusiveFileLock {
public:
    AsmInstanceLock();
};

// Written atomically, only while `lock` is held: 0 or the errno of the failed step, the lock's when it is not held
// (the file is then untouched).
int writeAsmInstance(const AsmInstanceLock& lock, const AsmInstanceState& state);

} // namespace platform
