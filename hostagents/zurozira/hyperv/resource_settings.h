#pragma once
// Helpers of the Hyper-V resource operations that need no management service object.
#include "hostagents/platform/com_values.h"

#include <memory>
#include <string>

class WmiInstance;
class WmiRequestor;

// The default Msvm_EthernetPortAllocationSettingData of a subtype, through the subtype's capabilities on that
// requestor (as HypervManagementService::getDefaultResourceSettings does); empty when none is found.
std::shared_ptr<WmiInstance> getDefaultPortAllocationSettings(WmiRequestor& requestor, const std::string& subType);

// The host's first Msvm_VirtualEthernetSwitch of that display name (any switch for an empty name), or empty.
std::shared_ptr<WmiInstance> findVirtualSwitch(WmiRequestor& requestor, const std::string& name);

// Fills the variant with a one-element array of BSTR (VT_ARRAY | VT_BSTR) holding the UTF-8 text as wide text,
// whatever it held before (which is cleared). The form Hyper-V takes for one-element array properties and parameters.
void makeStringArrayVariant(const std::string& text, platform::Variant& variant);
