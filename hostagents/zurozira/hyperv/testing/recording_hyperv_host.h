#pragma once
// A Hyper-V host for tests of callers that run single operations: every management service object the code
// creates while the host lives writes each call to the journal, one line each with the record's name and uuid and
// what else the operation was given:
//   connect                      the object was made on a thread with COM ("connect without COM" otherwise)
//   getVMObjectFromVMConfig <path>
//   getVirtualMachine <name> <uuid>
//   getVirtualMachineDisks <name> <uuid> flag=<n>
//   addDisksToVirtualMachine <name> <uuid> <disk path>...
//   removeDiskFromVirtualMachine <name> <uuid> <disk path>...
//   addResourceToVirtualMachine <name> <uuid> <resource> memory=<MB> processors=<n>
//   createVirtualMachine <name> <uuid>
//   removeVirtualMachine, startVirtualMachine, stopVirtualMachine, shutdownVirtualMachine <name> <uuid>
//   getHypervisorsFromSCVMM filter=<> user=<> password=<> id=<> requester=<> prefix=<>
// A call the journal fails (failWith) answers false, an empty pointer or list, or that code; otherwise the call
// succeeds: a configuration names the machine `configuredName`, a lookup finds the machine, a machine has one disk,
// a created machine gets the uuid "created-1", and the discovery finds the hosts of `discoveredHosts`.
#include "hostagents/zurozira/core/testing/call_journal.h"

#include <string>
#include <vector>

namespace hyperv_testing {

class RecordingHypervHost {
public:
    explicit RecordingHypervHost(core_testing::CallJournal& journal);
    ~RecordingHypervHost();
    RecordingHypervHost(const RecordingHypervHost&) = delete;
    RecordingHypervHost& operator=(const RecordingHypervHost&) = delete;

    std::string configuredName = "from-config";
    std::vector<std::string> discoveredHosts{"hv1"};
    core_testing::CallJournal& journal;
};

} // namespace hyperv_testing
