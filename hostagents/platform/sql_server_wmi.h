#pragma once
// The WMI classes of the host's SQL Server instances (sql_server_instances.h), computed from sqlserver/ so that the
// services WMI shows are the instances sqlcmd serves:
// - root\microsoft\sqlserver: __NAMESPACE, one instance "ComputerManagement<major>" for each major version of the
//   instances that have an executable (`binary`);
// - root\microsoft\sqlserver\ComputerManagement<major>: SqlService, the database engine (SQLServiceType 1) of each
//   such instance of that version: ServiceName (MSSQLSERVER, or MSSQL$<INSTANCE>), BinaryPath ("<binary>"
//   -s<INSTANCE>) and State (4 running, 1 stopped);
// - root\cimv2: Win32_Service of each such instance (Name, DisplayName "SQL Server (<INSTANCE>)", PathName as the
//   BinaryPath, State the instance's `servicestate`) and of SQLWriter when sqlserver/writer.conf gives its state.
// A class file of the same name in the namespace's folder takes the place of a computed class.
#include "hostagents/platform/sim_store_wmi.h"

#include <memory>
#include <string>

namespace platform {

inline constexpr const wchar_t* kSqlServerNamespace = L"root\\microsoft\\sqlserver";

// Whether the namespace has SQL Server classes in this root.
bool hasSqlServerWmiClasses(const std::wstring& nameSpace);
// The namespace's SQL Server classes (none for other namespaces); the same pointer while they stay the same.
std::shared_ptr<const ComputedWmiClasses> sqlServerWmiClasses(const std::wstring& nameSpace);

} // namespace platform
