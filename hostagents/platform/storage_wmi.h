#pragma once
// The Storage Management API's namespace root\microsoft\windows\storage as far as the agent formats volumes and
// finds the disks of Storage Spaces:
// MSFT_Volume computed from simstore's volumes (one instance per data partition, Path and ObjectId the volume GUID
// path) with its method "Format", and MSFT_StorageJob, the jobs that Format started.
// - Format writes the file system for real (volume_format.h) with the parameters FileSystem, FileSystemLabel,
//   AllocationUnitSize, Full and UseLargeFRS, and notes every input parameter it received, as "name=value" words in
//   one line per call, in storage/format-calls.txt under the root. It answers ReturnValue 4096 with the job in
//   "Job": the job ends in JobState 7, or in 10 with ErrorCode 1 and the tool's words as ErrorDescription. A test
//   scripts the states before that end with "poll ..." lines (wmi_repository.h) in storage/format-job.txt; each
//   job holds them as they were when Format was called.
// - Jobs are kept as storage/jobs/<n>.job files, in the repository's instance format.
// - Storage Spaces as a host without pools has it: MSFT_PhysicalDisk, one per present simstore disk (ObjectId
//   "PD:<n>", DeviceId its number as text, FriendlyName, SerialNumber, Size), and MSFT_VirtualDisk and
//   MSFT_VirtualDiskToPhysicalDisk without instances. A host with pools is a test's class files of those names.
#include "hostagents/platform/sim_store_wmi.h"

#include <string>

namespace platform {

constexpr const wchar_t* kStorageNamespace = L"root\\microsoft\\windows\\storage";

// The computed MSFT_Volume and MSFT_StorageJob classes (the Format handler is registered on first use).
void storageClasses(ComputedWmiClasses& classes);

// The files the storage classes are computed from besides the disks and volumes.xml (the job files).
std::vector<std::string> storageStateFiles();

} // namespace platform
