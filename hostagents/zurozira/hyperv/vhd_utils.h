#pragma once
// Hyper-V virtual hard disk helpers used outside a virtual machine: attaching a .vhdx as a disk and detaching it,
// the ranges changed since a change-tracking reference, reading and writing the first bytes of a disk in its file.
//
// Attaching here makes a physical drive of the platform whose bytes are the virtual disk's, filled through the
// VHDX block layer; detaching a writable one carries what was written back into the .vhdx (changed blocks written,
// blocks left without any data marked not present) before the drive goes. Change-tracking answers come from the
// disk's change list beside it: "<disk>.changes", lines "id=<reference id>" naming the references it answers for,
// then "<offset> <length>" per changed range.
#include "hostagents/zurozira/hyperv/extent.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VhdUtils {

// The WMI object path of the Msvm_VirtualSystemReferencePoint that an identifier "<InstanceID>,<VM id>" names;
// empty for a text without a comma or one that already holds "InstanceID". Key values are escaped, so that no
// quote in the identifier can end a value early.
std::string makeReferencePointPath(const std::string& identifier);

// Attaches the disk (read-only unless writable) and gives its device path ("\\.\PhysicalDriveN"). A disk that is
// attached already is refused (ERROR_SHARING_VIOLATION), as is one that does not open as a VHDX chain.
bool attachVhd(const std::wstring& path, std::string& device, bool writable);
// Detaches every attachment of the file, appending the device path each had; true also when none was attached.
// False, with the disk still attached, when what was written cannot be carried back.
bool detachVhd(const std::wstring& path, std::vector<std::string>& devices);
// The ranges changed since the reference over [0, length), sorted by offset, then length; false when the disk has
// no change list or the list does not answer for that reference.
bool getVirtualDiskChanges(const std::wstring& path, const std::string& limitId, uint64_t length,
                           std::vector<Extent>& extents);
// The first `length` bytes of the virtual disk (at most one block), read from or written into the file itself:
// kVhdxSuccess, kVhdxBlockNotPresent (3) when the first block has no data in the file (a zero block reads as
// zeros), kVhdxNotSupported for a read longer than a block, kVhdxError otherwise (and for a longer write). A block
// is never allocated here.
int readVirtual(const std::wstring& path, uint8_t* buffer, uint32_t length);
int writeVirtual(const std::wstring& path, const uint8_t* buffer, uint32_t length);

} // namespace VhdUtils
