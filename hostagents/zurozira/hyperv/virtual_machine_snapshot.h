#pragma once
// A checkpoint or a change-tracking reference point of a virtual machine.
#include <string>

struct VirtualMachineSnapshot {
    std::string settingsPath; // __RELPATH of the checkpoint's settings or of the reference point
    std::string elementName;  // its name as Hyper-V shows it
    std::string vmName;
    std::string vmUuid;
};
