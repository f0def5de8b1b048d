#pragma once
// One file that makes up a backup of a Hyper-V virtual machine, with the volume that holds it.
#include <cstdint>
#include <memory>
#include <string>

struct VirtualDisk;

enum class VmBackupFileKind : int32_t {
    other = 0,          // a runtime-state folder's contents ("<folder>\*"), or the snapshot folder's placeholder
    configuration = 1,  // a machine's or checkpoint's configuration file
    runtimeState = 2,   // a runtime state file (".vmrs")
    currentDisk = 3,    // a virtual disk of the state being backed up
    checkpointDisk = 4, // a virtual disk of an older checkpoint
};

struct VmBackupFile {
    VmBackupFileKind kind = VmBackupFileKind::other;
    std::wstring path;
    std::string volume;                // empty when it cannot be found
    std::shared_ptr<VirtualDisk> disk; // disk entries only
};

// The bits of HypervManagementService::getFilesToBackup's mode.
constexpr uint32_t kVmBackupWithoutCheckpoint = 1; // the snapshot folder's placeholder is listed
constexpr uint32_t kVmBackupFromCheckpoint = 2;    // a checkpoint taken for the backup holds the state backed up
