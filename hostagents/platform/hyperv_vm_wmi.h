#pragma once
// The Hyper-V host's virtual machines, computed from one file per machine, hyperv/vms/<uuid>.conf under the root
// ("key=value" lines; "#" starts a comment):
//   name=vm1                        the display name (ElementName)
//   state=2                         EnabledState: 2 running, 3 off, 6 saved, 32768 paused (default 3)
//   replication=2                   ReplicationMode (2: the recovery side of a replication; default 0)
//   generation=2                    1 or 2 (default 1)
//   secureboot=1                    SecureBootEnabled
//   virtualnuma=0                   VirtualNumaEnabled (default 1)
//   processors=4 limitprocessorfeatures=1
//   memory=2048 dynamicmemory=1 targetmemorybuffer=20 reservation=512 limit=1048576
//   kvp=OSName Windows Server 2019  a guest key-value item: its name, a blank, its data (the first kvp= line makes
//                                   the machine's key-value exchange component)
//   shutdown=yes                    the guest's shutdown component: "yes" shuts the guest down, "ignore" accepts the
//                                   request and the guest stays running, "no" (default) has no component
//   adapter=synthetic|Network Adapter|00155D000001|External|10.0.0.5,fe80::1|{...}
//                                   one per adapter: kind (synthetic or legacy), name, MAC, switch, guest addresses
//                                   and, when it has one, its VirtualSystemIdentifiers entry; an adapter with a
//                                   switch is connected: an Msvm_EthernetPortAllocationSettingData ("Ethernet
//                                   Connection") whose Parent is the port and whose HostResource is the switch of
//                                   hyperv/switches by that name (none when the host has no such switch)
//   snapshottype=3 version=9.0      the settings' UserSnapshotType and configuration Version (none when left out)
//   checkpoint=before update        a checkpoint: settings of its own (not "Active ..."), with copies of the adapters;
//                                   each stands on the one before it (Parent), the machine's settings on the last.
//                                   The lines below describe the checkpoint line before them and follow it directly:
//   checkpointid=Microsoft:x        its settings' InstanceID (default "Microsoft:<uuid>:Checkpoint<n>", n its place)
//   checkpointtype=recovery         a recovery checkpoint (VirtualSystemType ...:Snapshot:Recovery), else standard
//   checkpointrequest=SnapshotType=32768 ConsistencyLevel=1 ...
//                                   what CreateSnapshot was asked for it (written by it)
//   checkpointparent=none           the checkpoint it stands on, by place from 0 ("none": a first checkpoint); the
//                                   default is the one before it. current=<n> names the one the machine stands on
//                                   (default the last). Places are not renumbered when a checkpoint is removed.
// The storage of a settings object: these lines belong to the machine's own settings before the first checkpoint
// line, and to the last checkpoint after it (removed with it):
//   configuration=C:\VMs\vm1|Virtual Machines\vm1.vmcx|C:\VMs\vm1\Snapshots
//                                   ConfigurationDataRoot, ConfigurationFile and SnapshotDataRoot (the files are the
//                                   test's: real files under the drive's folder)
//   controller=ide 0                an emulated IDE controller at that Address (0 or 1), or "controller=scsi" a
//                                   synthetic SCSI controller; numbered from 0 in their order; each has one
//                                   VirtualSystemIdentifiers entry, the same in every settings object
//   drive=disk|0|1|C:\VMs\a.vhdx     a synthetic disk drive on controller 0, slot 1, with the virtual hard disk of that
//                                   file (Msvm_StorageAllocationSettingData; before 6.2 a resource allocation; an empty
//                                   file: an empty drive); options after it: "|shared" (PersistentReservationsSupported),
//                                   "|size=<bytes>" (the guest's Msvm_LogicalDisk, tied to the disk by
//                                   Msvm_ElementSettingData) and "|id=<InstanceID>" (default "<settings id>:Drive<n>",
//                                   n its place; the disk's is the drive's and ":Disk")
//   drive=dvd|1|0|C:\iso\a.iso      a DVD drive (the image may be left empty)
//   drive=passthrough|0|2|3         a pass-through drive on host disk 3 (HostResource its Msvm_DiskDrive's path)
//   bootorder=network,drive1        a generation 2 machine's BootSourceOrder (root\virtualization\v2 only): boot
//                                   sources (Msvm_BootSourceSettingData, BootSourceType 2 for a network adapter, 1 for
//                                   a drive, which Msvm_LogicalIdentity ties to the drive of that place)
//   referencepoint=Job_1            a change-tracking reference point (Msvm_VirtualSystemReferencePoint), followed by
//   referencepointid=Microsoft:x    its InstanceID (default "Microsoft:<uuid>:ReferencePoint<n>") and
//   referencepointdisk=<disk id>|<rct id>  one line per disk: its VirtualDiskIdentifiers and
//                                   ResilientChangeTrackingIdentifiers entries
//   resource=Msvm_StorageAllocationSettingData
//                                   any other resource of the machine (a settings class), followed by its properties:
//   resourceproperty=HostResource string[] C:\VMs\a.vhdx
//                                   name, type (string, boolean, uint8/16/32/64, sint32/64, "[]" for an array, one
//                                   element a line) and value; "InstanceID string x" names it (default
//                                   "Microsoft:<uuid>:Resource<n>")
//   fail=RequestStateChange 32775   a method of this machine answers that return value and changes nothing;
//   fail=DestroySystem job 32768    ... or starts a job that fails with that error code;
//   fail=InitiateShutdown running   ... or starts a job that never ends;
//   fail=AddResourceSettings empty  ... or starts a job that completes having done nothing
//   dataroot=C:\VMs\vm1              where a machine defined by DefineSystem keeps its configuration
// Msvm_DiskDrive lists the host's disks (the present simstore disks: DriveNumber, ElementName "\\.\PHYSICALDRIVE<n>").
// CreateSnapshot makes no storage for the checkpoint it adds: its disks and files are what the test writes.
// hyperv/switches lists the host's virtual switches, one name a line (Msvm_VirtualEthernetSwitch, before 6.2
// Msvm_VirtualSwitch); hyperv/host.conf's "fail=" lines fail the methods that define a machine.
// DefineSystem (DefineVirtualSystem) writes a new machine file from the settings' text (ElementName, the data root,
// the generation 2 subtype), off, a generation 1 machine with its two IDE controllers and a generation 2 machine
// without any; ModifyResourceSettings (ModifyVirtualSystemResources) writes the lines of memory and processor
// settings whose values differ from the machine's (memory=, dynamicmemory=, reservation=, limit=,
// targetmemorybuffer=, processors=, limitprocessorfeatures=); AddResourceSettings (AddVirtualSystemResources) adds
// adapter= lines from Ethernet port settings (the MAC only with StaticMacAddress, the identifier), puts an adapter on
// a switch from port allocation settings (Parent the port, HostResource the switch) and adds any other settings as a
// resource with a new InstanceID (a new controller gets a VirtualSystemIdentifiers entry). Settings naming another
// machine, a switch the host lacks, a drive whose Parent is no controller of the machine or whose slot is taken or
// out of the controller's range (IDE 0-1, SCSI 0-63), a virtual hard disk whose Parent is no empty disk drive of the
// machine, or a value a line cannot hold are refused with 32773; a virtual hard disk whose file does not exist fails
// the job with error 2 ("The system cannot find the file specified."). RemoveResourceSettings
// (RemoveVirtualSystemResources, with the machine as TargetSystem) removes resources of one machine by their paths:
// "resource=" blocks with the resources whose Parent they are, drives of the machine's own "drive=" lines with their
// disk (the ids by place of the drives and resources left are written out first, and bootorder= follows), or only a
// drive's disk; controllers of "controller=" lines, ports and paths of another machine are refused with 32773.
// In both namespaces Msvm_VirtualSystemSnapshotService's DestroySnapshot removes a checkpoint and
// ConvertToReferencePoint turns one into a reference point of its name (its job tied to the point by
// Msvm_AffectedJobElement) with one pair per Msvm_StorageAllocationSettingData of the machine: that resource's
// InstanceID and a new change-tracking identifier, which is added as an "id=" line to the change list of the disk
// file its HostResource names ("<file>.changes", which GetVirtualDiskChanges reads: this host does not see what a
// guest writes, so the ranges listed count as changed since the new point too). Msvm_VirtualSystemReferencePointService's
// DestroyReferencePoint removes a point; the points are tied to their machine by Msvm_ReferencePointOfVirtualSystem.
// The resource pools, capabilities and default templates of each resource subtype are hyperv_resource_pools.h.
// In root\virtualization\v2 from Windows 6.2 on, in root\virtualization before (os_version.h), the layer computes
// Msvm_ComputerSystem (RequestStateChange), Msvm_VirtualSystemManagementService (DestroySystem, before 6.2
// DestroyVirtualSystem; from 6.2 ModifySystemSettings, which renames a checkpoint, or sets a machine's name,
// SecureBootEnabled and VirtualNumaEnabled from its own settings), from 6.2
// Msvm_VirtualSystemSnapshotService (CreateSnapshot: a checkpoint line named "<machine> - (<n>)" with its request
// line, and a job tied to the checkpoint's settings by Msvm_AffectedJobElement) and the class of its settings
// Msvm_VirtualSystemSnapshotSettingData, Msvm_VirtualSystemSettingData (Msvm_SettingsDefineState; a checkpoint's through
// Msvm_SnapshotOfVirtualSystem), the processor, memory and
// Ethernet port settings (Msvm_VirtualSystemSettingDataComponent), the ports' allocation settings and guest network
// configuration (Msvm_SettingDataComponent), Msvm_KvpExchangeComponent and Msvm_ShutdownComponent (InitiateShutdown)
// through Msvm_SystemDevice. The methods rewrite or remove the machine's file and answer 4096 with a
// Msvm_ConcreteJob (hyperv_image_wmi.h); a request that Hyper-V refuses (the state the machine is already in, the
// removal of a running machine, a shutdown of one that is not running) answers 32775 and changes nothing.
// A file that cannot be read makes the namespace unreadable, with the file and the reason. A class file of the
// same name in the namespace's folder takes the place of a computed class; a method call on an object that no
// machine file backs is answered by that class file's "answer" or "fail" line.
#include "hostagents/platform/sim_store_wmi.h"

#include <string>

namespace platform {

inline constexpr const wchar_t* kOldVirtualizationNamespace = L"root\\virtualization";

// Whether the root has a hyperv/vms folder and the namespace is the one its Windows version uses for them.
bool hasHyperVMachines(const std::wstring& nameSpace);

// The machines' classes for that namespace (to be joined into its computed classes).
void hyperVMachineClasses(const std::wstring& nameSpace, ComputedWmiClasses& classes);

} // namespace platform
