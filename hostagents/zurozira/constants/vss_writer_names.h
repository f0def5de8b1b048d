#pragma once
// VSS writers the agent recognises: the writer-to-application-type table, the Hyper-V writer's host component and
// the logical-path prefixes of Hyper-V writer components.
#include <string>

namespace VssWriterNames {

inline constexpr const char* kSqlServerWriter = "SqlServerWriter";
inline constexpr const char* kExchangeWriter = "Microsoft Exchange Writer";
inline constexpr const char* kExchangeReplicaWriter = "Microsoft Exchange Replica Writer";
inline constexpr const char* kSharePointWriter = "SharePoint Services Writer";
inline constexpr const char* kHyperVWriter = "Microsoft Hyper-V VSS Writer";

// Application types. The Hyper-V writer's type is its own name.
inline constexpr const char* kTypeSqlServer = "SQLServer";
inline constexpr const char* kTypeExchange = "Exchange";
inline constexpr const char* kTypeSharePoint = "Sharepoint";

struct WriterTypeRow {
    const char* writerName;
    const char* applicationType;
};
// Rows in lookup order; both columns compare exactly.
inline constexpr WriterTypeRow kWriterTypes[] = {
    {kSqlServerWriter, kTypeSqlServer},   {kExchangeWriter, kTypeExchange}, {kExchangeReplicaWriter, kTypeExchange},
    {kSharePointWriter, kTypeSharePoint}, {kHyperVWriter, kHyperVWriter},
};

// The Hyper-V writer's host component, recognised during writer discovery.
inline constexpr const char* kHostComponent = "Host Component";

// Logical-path prefixes of Hyper-V writer components, in the order they are tried.
inline constexpr const char* kChildPartitionSnapshotPrefix = "Backup Using Child Partition Snapshot\\";
inline constexpr const char* kSavedStatePrefix = "Backup Using Saved State\\";
inline constexpr const char* kOfflinePrefix = "Offline\\";
inline constexpr const char* kOnlinePrefix = "Online\\";
inline constexpr const char* kHyperVComponentPathPrefixes[] = {kChildPartitionSnapshotPrefix, kSavedStatePrefix,
                                                               kOfflinePrefix, kOnlinePrefix};

} // namespace VssWriterNames

// The application type of a writer known by two names (for example its name and its instance name): the type of
// the first table row whose writer name equals either. With no match: empty when either name is empty, else
// writerName itself.
std::string writerApplicationType(const std::string& writerName, const std::string& otherName);
