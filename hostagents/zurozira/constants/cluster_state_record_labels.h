#pragma once
// Line labels of one record of the cluster monitor's state file. Each label, its trailing blank included, starts
// a line; the last one ends the record.

namespace ClusterStateRecordLabels {

inline constexpr const char* kServiceName = "Service Name: ";
// Followed by "True" or "False".
inline constexpr const char* kFailoverState = "Failover State: ";
inline constexpr const char* kActiveNode = "Active Node: ";
inline constexpr const char* kPreviousActiveNodes = "Previous Active Nodes: ";
inline constexpr const char* kEndOfRecord = "End Of Record";

} // namespace ClusterStateRecordLabels
