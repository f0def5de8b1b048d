#pragma once
// WMI namespaces that the agent connects to.

namespace WmiNamespaceNames {

inline constexpr const char* kCimV2 = "root\\cimv2";
// The version-1 Hyper-V namespace.
inline constexpr const char* kVirtualization = "root\\virtualization";
inline constexpr const char* kVirtualizationV2 = "root\\virtualization\\v2";
inline constexpr const char* kStorage = "root\\microsoft\\windows\\storage";

} // namespace WmiNamespaceNames
