#pragma once
// Hyper-V virtual hard disk helpers used outside a virtual machine: attaching a .vhdx as a disk and detaching it,
// the ranges changed since a change-tracking reference, reading and writing the first bytes of a disk in its file.
//
// Attaching, detaching and the change query go through the Hyper-V image-management service in WMI
// (root\virtualization\v2's Msvm_ImageManagementService and Msvm_MountedStorageImage), on the calling thread (COM is
// initialised for the call when the thread has not done it); the disk of an attached image is found in root\cimv2's
// Win32_DiskDrive by its PnP identifier. What the service does on this host is vhd_image_service.h.
#include "hostagents/zurozira/hyperv/extent.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WmiInstance;

// Makes the agent's account the owner of the file and then of its folder, with an access list of one entry that
// grants that account full access; false, with a warning, as soon as one step fails (the folder is then left
// alone when the file failed).
bool fixPermissions(const std::wstring& path);

namespace VhdUtils {

// The WMI object path of the Msvm_VirtualSystemReferencePoint that an identifier "<InstanceID>,<VM id>" names;
// empty for a text without a comma or one that already holds "InstanceID". Key values are escaped, so that no
// quote in the identifier can end a value early.
std::string makeReferencePointPath(const std::string& identifier);
// The identifier of a reference point from its object path: the class name, the key names and the quotes around
// the values removed (any letter case), escapes inside a value undone, so that makeReferencePointPath gives the
// path back.
std::string makeReferencePointId(const std::string& objectPath);

// Attaches the disk (read-only unless writable) and gives its disk's DeviceID ("\\.\PHYSICALDRIVEN"). A disk that
// is attached already is refused, as is one that does not open as a VHDX chain. An attach refused with access
// denied is tried once more after fixPermissions has repaired the file's permissions.
bool attachVhd(const std::wstring& path, std::string& device, bool writable);
// Detaches every attachment of the file, appending the DeviceID each had; true also when none was attached. False,
// with the disk still attached, when what was written cannot be carried back, or when the device has not gone
// after ten minutes (with one message after the first minute).
bool detachVhd(const std::wstring& path, std::vector<std::string>& devices);
// The ranges changed since the reference over [0, length), sorted by offset, then length; false when the service
// cannot answer for that reference (the single extent (0, 0) when it says the disk's changes are not tracked).
bool getVirtualDiskChanges(const std::wstring& path, const std::string& limitId, uint64_t length,
                           std::vector<Extent>& extents);
// The first `length` bytes of the virtual disk (at most one block), read from or written into the file itself:
// kVhdxSuccess, kVhdxBlockNotPresent (3) when the first block has no data in the file (a zero block reads as
// zeros), kVhdxNotSupported for a read longer than a block, kVhdxError otherwise (and for a longer write). A block
// is never allocated here.
int readVirtual(const std::wstring& path, uint8_t* buffer, uint32_t length);
int writeVirtual(const std::wstring& path, const uint8_t* buffer, uint32_t length);

// The DeviceID of the Win32_DiskDrive behind a mounted image (its PnpDevicePath without the interface class, "#"
// as "\"), or empty.
std::string getDiskDeviceId(const std::shared_ptr<WmiInstance>& image);

} // namespace VhdUtils
