#pragma once
// One disk of a virtual machine, as the Hyper-V management service lists it. Held by shared pointer; made with
// every text empty, both flags false and the sizes zero.
#include <cstdint>
#include <string>
#include <vector>

struct VirtualDisk {
    std::string name;
    std::string fileName; // the disk file's path
    // The paths of the disk's parent files (the checkpoints' differencing disks), in the order they were found.
    std::vector<std::string> parentFiles;
    bool passThrough = false;
    bool boot = false;
    uint64_t maximumCapacity = 0;
    uint64_t fileSize = 0;
    std::string diskType;             // the disk's resource subtype
    std::string diskId;               // its address on the controller
    std::string controllerId;         // the controller's address (IDE) or instance id
    std::string controllerType;       // the controller's resource subtype
    std::string controllerIdentifier; // the first of the controller's virtual system identifiers
    // Where the disk lies: the volume (mount point) that holds a virtual disk's file, or the LUN uuid of the host
    // disk behind a pass-through disk.
    std::string location;
};
