#pragma once
// Hyper-V virtual hard disk helpers used outside a virtual machine.
#include <string>

namespace VhdUtils {

// The WMI object path of the Msvm_VirtualSystemReferencePoint that an identifier "<InstanceID>,<VM id>" names;
// empty for a text without a comma or one that already holds "InstanceID". Key values are escaped, so that no
// quote in the identifier can end a value early.
std::string makeReferencePointPath(const std::string& identifier);

} // namespace VhdUtils
