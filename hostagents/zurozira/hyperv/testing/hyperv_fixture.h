#pragma once
// A Hyper-V host for tests: the machines, disks and replicas a test gives, answered by every management service
// object the code creates while the fixture lives. Each query goes to the journal as "getVirtualMachine <name>
// <uuid>", "getVirtualMachineDisks <unique id> flag=<n>" or "isReplicaVM <name> <uuid>".
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace hyperv_testing {

class HypervFixture {
public:
    explicit HypervFixture(core_testing::CallJournal& journal);
    ~HypervFixture();
    HypervFixture(const HypervFixture&) = delete;
    HypervFixture& operator=(const HypervFixture&) = delete;

    // Adds a machine found by its name, and gives it back to be filled.
    std::shared_ptr<VirtualMachine> addMachine(const std::string& name, const std::string& uniqueId);
    // Adds a disk to the machine of that unique id.
    std::shared_ptr<VirtualDisk> addDisk(const std::string& uniqueId, const std::string& filePath, bool bootDisk,
                                         uint64_t maxCapacity, uint64_t fileSize);

    std::map<std::string, std::shared_ptr<VirtualMachine>> machines;
    std::map<std::string, std::vector<std::shared_ptr<VirtualDisk>>> disks;
    std::set<std::string> replicas;
    core_testing::CallJournal& journal;
};

} // namespace hyperv_testing
