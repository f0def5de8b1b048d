#pragma once
// The WMI classes of root\cimv2 (and, through storage_wmi.h, of root\microsoft\windows\storage) that describe the
// host's disks and volumes, computed from simstore (sim_store.h)
// and volumes.xml rather than written by hand: Win32_DiskDrive (InterfaceType and SerialNumber from the side record)
// with its Win32_PnPEntity (association Win32_PnPDevice) and that entity's controller (only for a disk whose side
// record names an adapter): Win32_SCSIController (association Win32_SCSIControllerDevice), or for an IDE or SATA disk
// Win32_IDEController (Win32_IDEControllerDevice), its DeviceID the adapter's device instance, Win32_DiskPartition (the partitions Windows lists, numbered per disk; the
// boot partition is an MBR disk's active one or a GPT disk's EFI system partition) and Win32_Volume. They exist in
// a root that has a disks/ folder; a class file of the same name in the namespace's folder (a test's own fixture)
// takes the place of the computed class. The answer is computed again only when a disk image, a side record or
// volumes.xml changed.
// Every root\cimv2 (one with a disks/ folder or a folder of its own) also has the performance classes
// Win32_PerfFormattedData_PerfOS_Memory, Win32_PerfFormattedData_Counters_ProcessorInformation and
// Win32_PerfFormattedData_PerfProc_Process and Win32_ComputerSystem's memory, from host_statistics.h (read again
// at most once a second), and Win32_MappedLogicalDisk, the agent's connected remembered drive connections
// (network_connections.h: DeviceID and Name "Z:", ProviderName the share); root\WMI in a root with an fc/ folder
// has MSFC_FCAdapterHBAAttributes, one instance per adapter file (fibre_channel.h). The SQL Server instances'
// classes (sql_server_wmi.h) join root\cimv2 and make the SQL Server namespaces.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Class texts in the repository's file format (wmi_repository.h), each with the name that error messages give it.
using ComputedWmiClasses = std::vector<std::pair<std::string, std::wstring>>;

// Text as a string literal of the repository's class-file format (quoted, \\ \" \n \t escaped, carriage
// returns dropped).
std::wstring classFileLiteral(const std::wstring& text);

// The definition of a job class (CIM_ConcreteJob's properties that callers read: Name, JobState, PercentComplete,
// ErrorCode, JobCompletionStatusCode, ErrorDescription, ErrorSummaryDescription) keyed by the named property.
std::wstring jobClassText(const std::wstring& className, const std::wstring& keyName);

// The names of the job files ("*.job") of a folder, sorted.
std::vector<std::string> jobFileNames(const std::string& folder);

// Whether the namespace has computed classes in this root (it then exists even without a folder).
bool hasSimStoreWmiClasses(const std::wstring& nameSpace);

// The computed classes of the namespace, none for other namespaces. The same pointer comes back while nothing
// changed, so a reader may keep what it made of them.
std::shared_ptr<const ComputedWmiClasses> simStoreWmiClasses(const std::wstring& nameSpace);

} // namespace platform
