#pragma once
// The image-management service of this host, behind Hyper-V's WMI classes (platform/hyperv_image_wmi.h): its
// methods are served by the VHDX block layer of this folder.
// - Msvm_ImageManagementService.AttachVirtualHardDisk opens the image as the service's own account would: only when
//   the file's owner, ACL or mode grants the agent's account read access (and write access for a writable disk),
//   root's override not counting; else the job fails with ERROR_ACCESS_DENIED (status 0x80070005). It then makes a
//   physical drive of the platform whose bytes are the virtual disk's (platform/physical_drives.h, attached disks),
//   read-only when asked, and returns a finished job tied to the mounted image.
// - Msvm_MountedStorageImage.DetachVirtualHardDisk carries what was written through a writable disk back into the
//   .vhdx (changed blocks written, blocks left without any data marked not present) and removes the drive.
// - Msvm_ImageManagementService.GetVirtualDiskChanges answers from the disk's change list beside it:
//   "<disk>.changes", lines "id=<reference id>" naming the references it answers for, then "<offset> <length>" per
//   changed range; a line "return=<number>" (decimal or 0x hex) makes the method answer that ReturnValue instead.
// - Msvm_ImageManagementService.GetVirtualHardDiskSettingData (GetVirtualHardDiskInfo in the older namespace) answers
//   a disk file's settings as embedded-instance XML (ParentPath from a VHDX's parent locator), and fails its job with
//   ERROR_ACCESS_DENIED when the file does not grant the agent's account read access.
// Failures come back as failed jobs (ErrorCode the Win32 error) or a non-zero ReturnValue; nothing is done twice.

namespace VhdImageService {

// Registers the methods' code with the WMI stand-in once per process.
void registerMethods();

} // namespace VhdImageService
