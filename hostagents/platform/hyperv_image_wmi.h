#pragma once
// The Hyper-V image-management classes of root\virtualization\v2, computed for a root with a disks/ folder:
// - Msvm_ImageManagementService, one instance, with the methods AttachVirtualHardDisk, GetVirtualDiskChanges and
//   GetVirtualHardDiskSettingData (the settings of a disk file: its parent, size, type and format);
// - Msvm_MountedStorageImage, one instance per attached virtual disk (physical_drives.h: disks/attached/), with
//   Name (the virtual disk's path), PnpDevicePath (the device interface of its disk, whose instance id is the
//   PNPDeviceID of its Win32_DiskDrive in root\cimv2) and the method DetachVirtualHardDisk;
// - Msvm_ConcreteJob, the jobs those methods (and the virtual machines' methods, hyperv_vm_wmi.h) started
//   (hyperv/jobs/<id>.job under the root), and Msvm_AffectedJobElement, which ties an attach job to the image it
//   mounted while that image is there, and a checkpoint job to the checkpoint it took.
// The methods' code is the virtual-disk layer's, which registers it (wmi_method_handlers.h); without it a call is
// not supported, so nothing pretends to attach. A class file of the same name in the namespace's folder takes the
// place of a computed class.
#include "hostagents/platform/sim_store_wmi.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

inline constexpr const wchar_t* kVirtualizationNamespace = L"root\\virtualization\\v2";

// The image classes above, without the jobs (to be joined into the namespace's computed classes).
void hyperVImageClasses(ComputedWmiClasses& classes);
// Msvm_ImageManagementService alone, for a host with machines but no disks: only its query of a disk file's
// settings, GetVirtualHardDiskSettingData (GetVirtualHardDiskInfo in root\virtualization, `v2` false).
void hyperVImageServiceClass(ComputedWmiClasses& classes, bool v2);
// Msvm_ConcreteJob, and Msvm_AffectedJobElement with the image classes.
void hyperVJobClasses(ComputedWmiClasses& classes, bool withImages);

// Records a finished job of a method: completed (error 0) or failed with the error code and its description;
// `disk` names the attached disk an attach mounted. The job's object path, or empty when it cannot be written.
std::wstring recordHyperVJob(const std::wstring& methodName, uint32_t errorCode, const std::string& description,
                             std::optional<uint32_t> disk);
// Records a completed job that made the object of that path (Msvm_AffectedJobElement ties the two).
std::wstring recordHyperVJobAffecting(const std::wstring& methodName, const std::wstring& affectedPath);
// Records a job that stays running (4) until it is removed with the other old jobs.
std::wstring recordRunningHyperVJob(const std::wstring& methodName);

// The device interface path of attached disk n, as Msvm_MountedStorageImage's PnpDevicePath gives it.
std::wstring attachedDiskInterfacePath(uint32_t number);

// The attached disk that an Msvm_MountedStorageImage's InstanceID names; none for another text.
std::optional<uint32_t> attachedDiskOfImage(const std::wstring& instanceId);

} // namespace platform
