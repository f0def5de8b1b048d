/*
 * Provides the identifiers for driving Hyper-V through WMI, covering both the older version-1
 * namespace and version 2. A typical change takes a settings object, alters its properties, passes
 * it as embedded text to a method of the management service, then checks the return value and, if
 * one was started, the job. The two namespaces differ in method, parameter and subtype names, so
 * the constants of one call must all come from the same version. The strings are narrow, while the
 * WMI COM interfaces take wide ones, so they need converting on the way.
 */
#pragma once
// Hyper-V virtualization classes, methods, parameters, properties and resource types with which virtual machines
// and their disks and network adapters are defined, changed, started, stopped, checkpointed and removed. The names
// are those the Hyper-V WMI provider publishes, letter case included.

namespace HyperVWmiNames {

// Classes.
inline constexpr const char* kComputerSystem = "Msvm_ComputerSystem";
inline constexpr const char* kVirtualSystemManagementService = "Msvm_VirtualSystemManagementService";
inline constexpr const char* kVirtualSystemSnapshotService = "Msvm_VirtualSystemSnapshotService";
inline constexpr const char* kVirtualSystemReferencePointService = "Msvm_VirtualSystemReferencePointService";
inline constexpr const char* kImageManagementService = "Msvm_ImageManagementService";
// Found only in the version-1 namespace; version 2 keeps the machine-wide settings in
// Msvm_VirtualSystemSettingData.
inline constexpr const char* kVirtualSystemGlobalSettingData = "Msvm_VirtualSystemGlobalSettingData";
// One machine can have several of these objects, one for its current configuration and one for
// each checkpoint, so a query by machine alone is not enough to pick the current one; see
// kVirtualSystemType.
inline constexpr const char* kVirtualSystemSettingData = "Msvm_VirtualSystemSettingData";
inline constexpr const char* kVirtualSystemSnapshotSettingData = "Msvm_VirtualSystemSnapshotSettingData";
// A reference point marks a position for change tracking without keeping a checkpoint's
// differencing disks.
inline constexpr const char* kVirtualSystemReferencePointSettingData = "Msvm_VirtualSystemReferencePointSettingData";
inline constexpr const char* kShutdownComponent = "Msvm_ShutdownComponent";
inline constexpr const char* kSystemDevice = "Msvm_SystemDevice";
// The provider publishes this one with the prefix in capitals.
inline constexpr const char* kStorageAllocationSettingData = "MSVM_StorageAllocationSettingData";
inline constexpr const char* kResourceAllocationSettingData = "Msvm_ResourceAllocationSettingData";
inline constexpr const char* kSyntheticEthernetPortSettingData = "Msvm_SyntheticEthernetPortSettingData";
// In version 2 the adapter and its link to a switch are two objects: this class is the link, and
// its Parent property refers to the adapter's settings.
inline constexpr const char* kEthernetPortAllocationSettingData = "Msvm_EthernetPortAllocationSettingData";
inline constexpr const char* kEmulatedEthernetPortSettingData = "Msvm_EmulatedEthernetPortSettingData";
inline constexpr const char* kElementCapabilities = "Msvm_ElementCapabilities";
inline constexpr const char* kAllocationCapabilities = "Msvm_AllocationCapabilities";
inline constexpr const char* kGuestNetworkAdapterConfiguration = "Msvm_GuestNetworkAdapterConfiguration";
// Leads from an allocation-capabilities object to sample settings; the default sample is the usual
// template for a new device.
inline constexpr const char* kSettingsDefineCapabilities = "Msvm_SettingsDefineCapabilities";
inline constexpr const char* kSettingsDefineState = "Msvm_SettingsDefineState";
// Carries the data that the guest's integration services report, so it has nothing current to
// offer when they are not running.
inline constexpr const char* kKvpExchangeComponent = "Msvm_KvpExchangeComponent";
inline constexpr const char* kSyntheticEthernetPort = "Msvm_SyntheticEthernetPort";
inline constexpr const char* kVirtualSystemSettingDataComponent = "Msvm_VirtualSystemSettingDataComponent";
inline constexpr const char* kElementSettingData = "Msvm_ElementSettingData";
inline constexpr const char* kLogicalDisk = "Msvm_LogicalDisk";
inline constexpr const char* kProcessorSettingData = "Msvm_ProcessorSettingData";
inline constexpr const char* kMemorySettingData = "Msvm_MemorySettingData";
inline constexpr const char* kDiskDrive = "Msvm_DiskDrive";
inline constexpr const char* kVirtualEthernetSwitch = "Msvm_VirtualEthernetSwitch";

// Methods.
inline constexpr const char* kDefineVirtualSystem = "DefineVirtualSystem";
// Creates a planned machine from a configuration file; that machine must still be realized before
// it can run.
inline constexpr const char* kImportSystemDefinition = "ImportSystemDefinition";
// The version-2 counterpart of DefineVirtualSystem; likewise DestroySystem and the
// "...ResourceSettings" methods replace the "...VirtualSystem..." names of version 1.
inline constexpr const char* kDefineSystem = "DefineSystem";
inline constexpr const char* kDestroySystem = "DestroySystem";
inline constexpr const char* kDestroyVirtualSystem = "DestroyVirtualSystem";
inline constexpr const char* kRequestStateChange = "RequestStateChange";
// A method of the shutdown component that asks the guest to shut down, so it needs a responding
// guest, whereas RequestStateChange can switch the machine off without its help.
inline constexpr const char* kInitiateShutdown = "InitiateShutdown";
inline constexpr const char* kAddResourceSettings = "AddResourceSettings";
inline constexpr const char* kAddVirtualSystemResources = "AddVirtualSystemResources";
inline constexpr const char* kRemoveResourceSettings = "RemoveResourceSettings";
inline constexpr const char* kRemoveVirtualSystemResources = "RemoveVirtualSystemResources";
inline constexpr const char* kModifyResourceSettings = "ModifyResourceSettings";
inline constexpr const char* kModifyVirtualSystemResources = "ModifyVirtualSystemResources";
inline constexpr const char* kModifySystemSettings = "ModifySystemSettings";

// Method parameters and results.
inline constexpr const char* kDefinedSystem = "DefinedSystem";
// Each creating method names its output differently: DefineVirtualSystem returns "DefinedSystem",
// DefineSystem "ResultingSystem" and ImportSystemDefinition "ImportedSystem".
inline constexpr const char* kImportedSystem = "ImportedSystem";
inline constexpr const char* kResourceSettingData = "ResourceSettingData";
inline constexpr const char* kSourceSetting = "SourceSetting";
inline constexpr const char* kSystemSettingData = "SystemSettingData";
inline constexpr const char* kResultingSystem = "ResultingSystem";
inline constexpr const char* kSystemSettings = "SystemSettings";
inline constexpr const char* kResourceSettings = "ResourceSettings";
// 0 means the call has finished and 4096 that it goes on as a job, so 4096 is not a failure; the
// outcome is then read from the job.
inline constexpr const char* kReturnValue = "ReturnValue";
inline constexpr const char* kJob = "Job";
inline constexpr const char* kAffectedSystem = "AffectedSystem";
// The parameter with which version 1's DestroyVirtualSystem takes the machine; version 2's
// DestroySystem calls it "AffectedSystem". The constant's suffix keeps it apart from the class
// name in kComputerSystem.
inline constexpr const char* kComputerSystemParameter = "ComputerSystem";
// 2 asks for a running machine and 3 for one that is switched off.
inline constexpr const char* kRequestedState = "RequestedState";
inline constexpr const char* kForce = "Force";
inline constexpr const char* kReason = "Reason";
inline constexpr const char* kAffectedConfiguration = "AffectedConfiguration";
inline constexpr const char* kResultingResourceSettings = "ResultingResourceSettings";
inline constexpr const char* kTargetSystem = "TargetSystem";
// The version-1 output of AddVirtualSystemResources; AddResourceSettings in version 2 returns
// "ResultingResourceSettings" instead.
inline constexpr const char* kNewResources = "NewResources";

// Properties.
inline constexpr const char* kElementName = "ElementName";
inline constexpr const char* kConsistencyLevel = "ConsistencyLevel";
inline constexpr const char* kCaption = "Caption";
inline constexpr const char* kDescription = "Description";
// A boolean, not the address: when it is true, the address itself is taken from "Address", as
// twelve hexadecimal digits without separators.
inline constexpr const char* kStaticMacAddress = "StaticMacAddress";
inline constexpr const char* kEnabledState = "EnabledState";
inline constexpr const char* kReplicationMode = "ReplicationMode";
inline constexpr const char* kRelPath = "__RELPATH";
// The full object path with server and namespace, while "__RELPATH" holds just the class and key
// and has meaning only inside the connected namespace.
inline constexpr const char* kPath = "__PATH";
// 7 means completed without error. Lower values include states such as starting and running, so
// polling goes on until a final state is reached.
inline constexpr const char* kJobState = "JobState";
// 0 marks the default settings among those that belong to a capabilities object; "PartComponent"
// then leads to them.
inline constexpr const char* kValueRole = "ValueRole";
inline constexpr const char* kPartComponent = "PartComponent";
inline constexpr const char* kAddressOnParent = "AddressOnParent";
// Holds the path of the object to which a device is attached. For disks the chain is controller,
// drive, then disk image, so the parent must exist before its child can be added.
inline constexpr const char* kParent = "Parent";
// An array even for a single entry: the image file's path for a version-2 virtual disk, or the
// path of the host's disk object for a physical one.
inline constexpr const char* kHostResource = "HostResource";
inline constexpr const char* kConnection = "Connection";
inline constexpr const char* kResourceSubType = "ResourceSubType";
inline constexpr const char* kInstanceId = "InstanceID";
// An array of XML texts, each an embedded object with a name and a data value, and so to be parsed
// before use.
inline constexpr const char* kGuestIntrinsicExchangeItems = "GuestIntrinsicExchangeItems";
// This name, "OSName", "NetworkAddressIPv4" and "OSMajorVersion" are item names inside the
// exchange data and not properties that can be read from the WMI object directly.
inline constexpr const char* kFullyQualifiedDomainName = "FullyQualifiedDomainName";
inline constexpr const char* kOsName = "OSName";
inline constexpr const char* kNetworkAddressIpv4 = "NetworkAddressIPv4";
inline constexpr const char* kOsMajorVersion = "OSMajorVersion";
inline constexpr const char* kIpAddresses = "IPAddresses";
inline constexpr const char* kLastKnownSwitchName = "LastKnownSwitchName";
inline constexpr const char* kVirtualSystemIdentifiers = "VirtualSystemIdentifiers";
inline constexpr const char* kBlockSize = "BlockSize";
// Multiplied by "BlockSize" it gives the size in bytes: 2097152 blocks of 512 bytes make 1 GiB.
// The product needs 64-bit arithmetic.
inline constexpr const char* kNumberOfBlocks = "NumberOfBlocks";
inline constexpr const char* kDriveNumber = "DriveNumber";
inline constexpr const char* kExternalDataRoot = "ExternalDataRoot";
inline constexpr const char* kConfigurationDataRoot = "ConfigurationDataRoot";
inline constexpr const char* kConfigurationFile = "ConfigurationFile";
inline constexpr const char* kSnapshotDataRoot = "SnapshotDataRoot";
// The input parameter with the image file's path, not to be confused with kPath, the WMI system
// property "__PATH".
inline constexpr const char* kPathParameter = "Path";
inline constexpr const char* kSettingData = "SettingData";
inline constexpr const char* kInfo = "Info";
// A method of the image management service, as is the next name. This one returns its result in
// "SettingData", the other in "Info", both as embedded text.
inline constexpr const char* kGetVirtualHardDiskSettingData = "GetVirtualHardDiskSettingData";
inline constexpr const char* kGetVirtualHardDiskInfo = "GetVirtualHardDiskInfo";
// Tells a machine's current configuration from its checkpoints: the current one has the value in
// kSystemRealized.
inline constexpr const char* kVirtualSystemType = "VirtualSystemType";
inline constexpr const char* kUserSnapshotType = "UserSnapshotType";
inline constexpr const char* kVersion = "Version";
inline constexpr const char* kVirtualSystemSubType = "VirtualSystemSubType";
// Used by generation 2 machines, whose firmware boots from an ordered list of boot-source
// references.
inline constexpr const char* kBootSourceOrder = "BootSourceOrder";
inline constexpr const char* kBootSourceType = "BootSourceType";
// The unit depends on the object: a number of processors in processor settings, but megabytes in
// memory settings, so 4096 there is 4 GiB.
inline constexpr const char* kVirtualQuantity = "VirtualQuantity";
inline constexpr const char* kLimitProcessorFeatures = "LimitProcessorFeatures";
inline constexpr const char* kSecureBootEnabled = "SecureBootEnabled";
inline constexpr const char* kVirtualNumaEnabled = "VirtualNumaEnabled";
inline constexpr const char* kPersistentReservationsSupported = "PersistentReservationsSupported";
// For processors it counts thousandths of a percent, so 100000 is 100% and 50000 is half; for
// memory it is in megabytes.
inline constexpr const char* kLimit = "Limit";
inline constexpr const char* kReservation = "Reservation";
inline constexpr const char* kTargetMemoryBuffer = "TargetMemoryBuffer";
inline constexpr const char* kDynamicMemoryEnabled = "DynamicMemoryEnabled";
// For a virtual machine this is its GUID, which stays the same when the display name in
// "ElementName" changes.
inline constexpr const char* kName = "Name";
inline constexpr const char* kAddress = "Address";
// Lower case, unlike the property names around it.
inline constexpr const char* kType = "type";
inline constexpr const char* kEmpty = "";

// Resource types and element names. "Microsoft:Hyper-V:" names are resource subtypes of the version-2 namespace;
// the other "Microsoft ..." names are element names of the version-1 namespace.
inline constexpr const char* kSyntheticEthernetPortName = "Synthetic Ethernet Port";
inline constexpr const char* kEmulatedEthernetPortName = "Emulated Ethernet Port";
inline constexpr const char* kMicrosoftEmulatedEthernetPort = "Microsoft Emulated Ethernet Port";
inline constexpr const char* kV2VirtualHardDisk = "Microsoft:Hyper-V:Virtual Hard Disk";
inline constexpr const char* kV1VirtualHardDisk = "Microsoft Virtual Hard Disk";
inline constexpr const char* kV2PhysicalDiskDrive = "Microsoft:Hyper-V:Physical Disk Drive";
inline constexpr const char* kV1PhysicalDiskDrive = "Microsoft Physical Disk Drive";
inline constexpr const char* kV2SyntheticDvdDrive = "Microsoft:Hyper-V:Synthetic DVD Drive";
// A controller is added before the drives that name it as their parent; "AddressOnParent" then
// gives each drive its place on the controller.
inline constexpr const char* kV2SyntheticScsiController = "Microsoft:Hyper-V:Synthetic SCSI Controller";
inline constexpr const char* kV1SyntheticScsiController = "Microsoft Synthetic SCSI Controller";
inline constexpr const char* kV2EmulatedIdeController = "Microsoft:Hyper-V:Emulated IDE Controller";
inline constexpr const char* kV1EmulatedIdeController = "Microsoft Emulated IDE Controller";
inline constexpr const char* kV2SyntheticEthernetPort = "Microsoft:Hyper-V:Synthetic Ethernet Port";
inline constexpr const char* kV1SyntheticEthernetPort = "Microsoft Synthetic Ethernet Port";
inline constexpr const char* kV2EthernetConnection = "Microsoft:Hyper-V:Ethernet Connection";
// The drive, not the image: the "Virtual Hard Disk" object is attached beneath it, so removing a
// disk completely involves both objects.
inline constexpr const char* kV2SyntheticDiskDrive = "Microsoft:Hyper-V:Synthetic Disk Drive";
inline constexpr const char* kV1SyntheticDiskDrive = "Microsoft Synthetic Disk Drive";
inline constexpr const char* kSystemRealized = "Microsoft:Hyper-V:System:Realized";
// Marks the kind of checkpoint that backups create, as distinct from those a user takes.
inline constexpr const char* kSnapshotRecovery = "Microsoft:Hyper-V:Snapshot:Recovery";
// The value of "VirtualSystemSubType" for a generation 2 machine, which has UEFI firmware and no
// emulated IDE controllers.
inline constexpr const char* kSubType2 = "Microsoft:Hyper-V:SubType:2";
inline constexpr const char* kVhd = "VHD";
// The placeholder file of a machine's snapshot folder that a backup without a checkpoint lists.
inline constexpr const char* kDummySnapshotFile = "TalvoroDummpSnapshotFile";

// Logical-path prefixes of Hyper-V VSS writer components.
inline constexpr const char* kChildPartitionSnapshotPrefix = "Backup Using Child Partition Snapshot\\";
// The doubled backslash is one character at run time, so this prefix has 7 characters and the one
// above 38. What follows the prefix starts right after it, with no separator left to strip.
inline constexpr const char* kOnlinePrefix = "Online\\";

} // namespace HyperVWmiNames
