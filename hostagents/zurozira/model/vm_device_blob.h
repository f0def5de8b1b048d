#pragma once
// The "vm_device_blob" document: the virtual hardware of a virtual machine (its disks, network adapters, addresses,
// processors and memory), from which a restore can define the machine again. Backup replies carry it for every
// application of the Hyper-V writer.
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class VmDeviceBlob {
public:
    using VirtualDiskList = std::vector<std::shared_ptr<VirtualDisk>>;

    // Only an application of the Hyper-V writer (the type exactly as the writer names itself) has a blob.
    static bool appliesTo(const std::string& entityType);
    // The document, with the XML declaration.
    static std::string build(const VirtualMachine& machine, const VirtualDiskList& disks);
    // Writes the document into the open file and moves the file back to its start for the caller to read: 0, also
    // when no file is given (nothing written). -1 with a WARN line when there is no machine, or when the file
    // does not take the whole document (what was written stays).
    static int write(const VirtualMachine* machine, const VirtualDiskList& disks, std::FILE* file);
};
