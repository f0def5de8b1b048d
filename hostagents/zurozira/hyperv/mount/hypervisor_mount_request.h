#pragma once
// The hypervisor-mount request as the appliance sends it, read into the job's own data, and the job's replies.
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct VirtualMachine;
struct VirtualDisk;

// "Talvoro Connector: Encountered malformed hypervisor-mount command".
constexpr int kMalformedHypervisorMount = 5211;

enum HypervisorMountKind : int32_t {
    kMountKindNone = 0,
    kMountKindMount = 1, // mount, unmount and clone
    kMountKindAddRdm = 2,
    kMountKindRemoveRdm = 3,
    kMountKindGetVmDisks = 4,
    kMountKindClean = 5,
};

// A configuration file that follows the request on the engine link.
struct AnnouncedConfigFile {
    std::string name;
    uint64_t length = 0;
    uint32_t checksum = 0; // 0: not checked
};

struct HypervisorMountRequest {
    int32_t kind = kMountKindNone;
    std::string operation; // as received
    std::string jobName;
    std::string filesetPath;
    std::shared_ptr<VirtualMachine> machine; // empty until the request names one
    bool deleteVm = false;
    bool powerOn = false;
    bool parentDisk = false;
    std::vector<DiskMapDetails> diskMaps;
    std::map<std::string, std::string> localLunMap; // mapped LUN id -> local LUN id
    std::vector<std::shared_ptr<VirtualDisk>> virtualDisks;
    std::vector<StagingDiskDetails> stagingDisks;
    std::vector<AnnouncedConfigFile> configFiles;
};

// Reads the request; 0, or kMalformedHypervisorMount for text that does not parse, another root, an operation
// outside the table (compared without case), getvmdisks without vmuuid, or a machine that is not named well
// enough (a vmuuid, or both vmname and vmpath; unmount alone may name none), a backed-up volume's path with a ".."
// element, or a LUN's or machine's identifier that holds a path separator or is "..". The configuration files
// ("sending" with a length, of any operation) are listed first, whatever follows: the caller receives them or reads
// them off the link. One with contents but no name refuses the request with the receive error (5033) before
// anything else is read.
int parseHypervisorMountRequest(const std::string& text, HypervisorMountRequest& request);

// The successful reply: value "OK", the machine (status "deleted" or "running") and, for mount and clone, the
// disks as object mappings, for getvmdisks as volumes (none when there are no disks); the services' warnings
// (a machine that did not start) as "warningmessage" when there are any.
std::string hypervisorMountReply(const HypervisorMountRequest& request, bool deleted,
                                 const std::string& warnings = std::string());

// The closing reply: value "OK" for code 0 else "failed", the code and its text, and on failure the collected
// warnings and errors.
std::string hypervisorMountClosingReply(int code, const std::string& warnings, const std::string& errors);

// Whether the name is one plain name (isPlainName: nothing that could leave its folder) holding no character that
// Windows refuses in file names.
bool isPlainFileName(const std::string& name);

// getvmdisks with parentdisk: each disk that has parent files is reported by the last of them.
void useLastParentFiles(std::vector<std::shared_ptr<VirtualDisk>>& disks);
