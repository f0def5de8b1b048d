#pragma once
// A Hyper-V host for tests: the machines, disks and replicas a test gives, answered by every management service
// object the code creates while the fixture lives. Each query goes to the journal as "getVirtualMachine <name>
// <uuid>", "getVirtualMachineDisks <unique id> flag=<n>" or "isReplicaVM <name> <uuid>".
//
// The machines' checkpoints and reference points live here too, each call journaled with the machine's uuid (a
// checkpoint's or point's own name after it where it names one); a code the journal sets fails the call:
//   getCheckpointType <name> <uuid>         the code as the answer, else checkpointTypes' (0 without an entry)
//   getFilesToBackup <uuid> mode=<n>        false, else backupFiles' list of the mode
//   getRecoveryCheckpoints <uuid>
//   createSnapshot <uuid> consistent=<0|1>  nothing, with the code and snapshotFailureText in the thread's error
//                                           record; else a checkpoint of the name given, appended to checkpoints
//   deleteSnapshot <uuid> <name>            false; else the checkpoint is gone (false when it was not there)
//   convertToReferencePoint <uuid> <name>   nothing; else the checkpoint becomes a reference point of its name,
//                                           with one pair per disk of the machine ("<file>", "rct-<n>")
//   getReferencePoint <uuid>
//   destroyReferencePoint <uuid> <name>     false; else the point is gone
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/hyperv/virtual_machine_snapshot.h"
#include "hostagents/zurozira/hyperv/vm_backup_file.h"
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

    // A checkpoint or reference point of the machine of that unique id, as the code would find it.
    std::shared_ptr<VirtualMachineSnapshot> addCheckpoint(const std::string& uniqueId, const std::string& name);
    std::shared_ptr<VirtualMachineSnapshot> addReferencePoint(const std::string& uniqueId, const std::string& name);
    // The names of the machine's checkpoints or reference points, in order.
    std::vector<std::string> checkpointNames(const std::string& uniqueId) const;
    std::vector<std::string> referencePointNames(const std::string& uniqueId) const;

    std::map<std::string, std::shared_ptr<VirtualMachine>> machines;
    std::map<std::string, std::vector<std::shared_ptr<VirtualDisk>>> disks;
    std::set<std::string> replicas;
    // By unique id.
    std::map<std::string, int> checkpointTypes;
    std::map<std::string, std::map<uint32_t, std::vector<VmBackupFile>>> backupFiles;
    std::map<std::string, std::vector<std::shared_ptr<VirtualMachineSnapshot>>> checkpoints;
    std::map<std::string, std::vector<std::shared_ptr<VirtualMachineSnapshot>>> referencePoints;
    // What the checkpoints made were asked for: "<name> consistent=<0|1>".
    std::vector<std::string> snapshotRequests;
    std::string snapshotFailureText = "The checkpoint operation failed";
    // Numbers the reference points made, so that no two share a path.
    int pointsMade = 0;
    core_testing::CallJournal& journal;
};

} // namespace hyperv_testing
