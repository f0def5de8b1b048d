#pragma once
// The connector-configuration request, with which the appliance lists, reads, sets and removes connector.conf keys.

namespace ConnConfigNames {

inline constexpr const char* kConnectorConfiguration = "connectorconfiguration";
inline constexpr const char* kParameters = "parameters";
// Request attribute naming the key; reply element of one listed key.
inline constexpr const char* kParameter = "parameter";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kErrorCode = "errorcode";
inline constexpr const char* kName = "name";
inline constexpr const char* kValue = "value";
// "true" when a listed value is the key table's default, else "false".
inline constexpr const char* kDefault = "default";
inline constexpr const char* kGetAll = "get_all";
inline constexpr const char* kGet = "get";
inline constexpr const char* kSet = "set";
inline constexpr const char* kOpcode = "opcode";
inline constexpr const char* kRemove = "remove";

} // namespace ConnConfigNames
