#pragma once
// The Hyper-V host's resource pools, for the machines' namespace (hyperv_vm_wmi.h): per resource subtype a
// primordial Msvm_ResourcePool, its Msvm_AllocationCapabilities (tied by Msvm_ElementCapabilities) and the
// capabilities' four templates (Msvm_SettingsDefineCapabilities): minimum, maximum and increment (ValueRole 3) and,
// last, the default (ValueRole 0, an InstanceID ending in "\Default"), instances of the subtype's settings class.
// Subtypes: the SCSI and IDE controllers, the synthetic and pass-through disk drives, the virtual hard disk and the
// synthetic Ethernet port in both namespaces (with their older names in root\virtualization), and only in
// root\virtualization\v2 the DVD drive and the Ethernet connection.
#include "hostagents/platform/sim_store_wmi.h"

#include <map>
#include <string>

namespace platform {

// Adds the pool, capability and association classes; appends each template's instance text (InstanceID,
// ResourceType, ResourceSubType, ElementName) to `templates` under its class's lower-case name, for the class that
// holds the machines' resources of that class.
void hyperVResourcePoolClasses(bool v2, ComputedWmiClasses& classes, std::map<std::string, std::wstring>& templates);

} // namespace platform
