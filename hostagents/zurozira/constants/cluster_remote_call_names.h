#pragma once
// Elements and attributes of an agent-to-agent remote call between cluster nodes (the roots "remote-call-start"
// and "remote-call-finish" are request option names).

namespace ClusterRemoteCallNames {

inline constexpr const char* kInput = "input";
inline constexpr const char* kOutput = "output";
inline constexpr const char* kFunction = "function";
inline constexpr const char* kVersion = "version";
// The remote-call version written into "version".
inline constexpr const char* kVersionValue = "2";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kNodeName = "node-name";

} // namespace ClusterRemoteCallNames
