#pragma once
// A checkpoint taken of a virtual machine for a backup.
#include <string>

struct VirtualMachineSnapshot {
    std::string settingsPath; // __RELPATH of the checkpoint's Msvm_VirtualSystemSettingData
    std::string elementName;  // its name as Hyper-V shows it
    std::string vmName;
    std::string vmUuid;
};
