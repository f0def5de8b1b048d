/*
 * Supplies request-handling code with names as compile-time text; there is no state here and no
 * order of use. Each constant points to a zero-terminated literal, so == against another char
 * pointer compares addresses, and the text has to be compared through std::string or strcmp. The
 * text counts, not the identifier: most are lower case without separators, but a few carry
 * capitals or hyphens. Two pairs differ in letter case alone, "ignoreDependencies" with
 * "ignoredependencies" and "nic" with "Nic", so a comparison that ignores case cannot tell them
 * apart.
 */
#pragma once
// Element, attribute and option names of many appliance requests: a backup's configuration files, change
// tracking, raw-device mappings, credentials, job control, cloud provisioning, mount types, remote calls and the
// pre-flight check.

namespace RequestOptionNames {

// A backup's configuration files.
inline constexpr const char* kMetadataConfigFiles = "metadataconfigfiles";
inline constexpr const char* kConfigFile = "configfile";
inline constexpr const char* kFileSeqNum = "fileseqnum";

// Change tracking ("op" is also the operation of a pre-flight request).
inline constexpr const char* kOp = "op";
inline constexpr const char* kFlags = "flags";
inline constexpr const char* kOverrideHostOsValidation = "overridehostosvalidation";
inline constexpr const char* kFailedVolumes = "failedvolumes";
inline constexpr const char* kBlockCbt = "blockcbt";
inline constexpr const char* kCapable = "capable";
// Also the beginning of "blockcbt" above, so the whole word must be compared: a prefix test for
// "block" would accept both.
inline constexpr const char* kBlock = "block";
inline constexpr const char* kEnable = "enable";
inline constexpr const char* kDisable = "disable";
inline constexpr const char* kStopTracking = "stoptracking";
// Plural, unlike RestoreOptionNames::kVolume, which is "volume"; the two are not interchangeable.
inline constexpr const char* kVolumes = "volumes";

// Raw-device mappings of the hypervisor mount.
inline constexpr const char* kHypervisorRdm = "hypervisor-rdm";
// Written out in full, whereas change tracking and pre-flight use "op"; an exact lookup under one
// name does not find the other.
inline constexpr const char* kOperation = "operation";
inline constexpr const char* kAddRdm = "addrdm";
inline constexpr const char* kRemoveRdm = "removerdm";
inline constexpr const char* kLuns = "luns";
inline constexpr const char* kGetVmDisks = "getvmdisks";
inline constexpr const char* kParentDisk = "parentdisk";

// Credentials and storage-management options.
inline constexpr const char* kAsmOptions = "asmoptions";
inline constexpr const char* kHostAppCredentials = "hostappcredentials";
// The same text as StorageMgmtNames::kIgnoreDependencies. In this namespace kIgnoreDependencies is
// the all-lower-case word, so moving code from one namespace to the other without renaming the
// constant changes the text it looks for.
inline constexpr const char* kIgnoreDependenciesCamel = "ignoreDependencies";
// This name and kSendHeartBeat are declared in StorageMgmtNames too, with equal texts. A change
// must be made in both places, and code with using-directives for both namespaces must qualify
// them, or the compiler reports an ambiguity.
inline constexpr const char* kKeepSession = "keepSession";
inline constexpr const char* kSendHeartBeat = "sendHeartBeat";
// The user, password and credential constants from here to kAsmPassword hold the names of fields,
// not their values.
inline constexpr const char* kAppUser = "appuser";
inline constexpr const char* kAppPassword = "apppassword";
inline constexpr const char* kAppOtherCredential = "appothercredential";
inline constexpr const char* kAsmUser = "asmuser";
inline constexpr const char* kAsmPassword = "asmpassword";
inline constexpr const char* kAuSize = "ausize";

// Job control.
inline constexpr const char* kJobCancel = "job-cancel";
inline constexpr const char* kOriginalApplication = "original-application";
inline constexpr const char* kReprotect = "reprotect";
// Keeps its capitals, unlike the other job-control names, so a case-sensitive search for an
// all-lower-case form misses it.
inline constexpr const char* kConsistencyGroupName = "ConsistencyGroupName";
inline constexpr const char* kReprovisionAppId = "reprovisionappid";
inline constexpr const char* kReprovisionJobClass = "reprovisionjobclass";
inline constexpr const char* kIgnoreErrors = "ignoreerrors";
inline constexpr const char* kIgnoreRemoveFailures = "ignoreremovefailures";
// The all-lower-case twin of kIgnoreDependenciesCamel; which one to use depends on the spelling in
// the request being read or written.
inline constexpr const char* kIgnoreDependencies = "ignoredependencies";
inline constexpr const char* kFutileJobAction = "futilejobaction";
inline constexpr const char* kFutileJobErrorCode = "futilejoberrorcode";

// Cloud virtual-machine provisioning.
inline constexpr const char* kSystemProps = "systemprops";
inline constexpr const char* kVmdkVdisk = "vmdkvdisk";
inline constexpr const char* kScsiType = "scsitype";
inline constexpr const char* kAllProps = "allprops";
inline constexpr const char* kPublicIp = "publicip";
inline constexpr const char* kOsType = "ostype";
inline constexpr const char* kVmBootupTimeout = "vmbootuptimeout";
inline constexpr const char* kCpu = "cpu";
inline constexpr const char* kMemory = "memory";
inline constexpr const char* kBootDiskSize = "bootdisksize";
// Also the beginning of the "nicinfo" to "nicdns" names below, so only a whole-word comparison
// singles it out.
inline constexpr const char* kNic = "nic";
inline constexpr const char* kRebootRetryCount = "rebootretrycount";
inline constexpr const char* kNetworkId = "networkid";
inline constexpr const char* kRegionCode = "regioncode";
inline constexpr const char* kCloudType = "cloudtype";
inline constexpr const char* kAccessKey = "accesskey";
inline constexpr const char* kSecretKey = "secretkey";
// The one cloud name with a capital inside the word; "imageid" is a different name to a
// case-sensitive reader.
inline constexpr const char* kImageId = "imageId";
inline constexpr const char* kNicInfo = "nicinfo";
// Differs from kNic only in its capital N, which must be kept.
inline constexpr const char* kNicElement = "Nic";
inline constexpr const char* kNicNetwork = "nicnetwork";
inline constexpr const char* kNicType = "nictype";
inline constexpr const char* kNicIp = "nicip";
inline constexpr const char* kNicSubnet = "nicsubnet";
inline constexpr const char* kNicGateway = "nicgateway";
inline constexpr const char* kNicDns = "nicdns";
inline constexpr const char* kMountImage = "mountimage";
inline constexpr const char* kSnapOnly = "snaponly";
inline constexpr const char* kPredecessorPolicyId = "predecessorpolicyid";
inline constexpr const char* kPredecessorPolicyName = "predecessorpolicyname";
inline constexpr const char* kRefresh = "refresh";

// Mount types and hosts.
inline constexpr const char* kMountOpType = "mountoptype";
// Contains "mountoptype" from its third letter on, so a substring search for kMountOpType would
// hit this name as well.
inline constexpr const char* kUnmountOpType = "unmountoptype";
inline constexpr const char* kCloudPoolId = "cloudpoolid";
inline constexpr const char* kKvmHost = "kvmhost";
inline constexpr const char* kRhevmId = "rhevmid";

// Remote calls, pre-flight and ASM operations.
inline constexpr const char* kRemoteCallStart = "remote-call-start";
inline constexpr const char* kRemoteCallFinish = "remote-call-finish";
inline constexpr const char* kPreflight = "preflight";
inline constexpr const char* kSwitch = "switch";
// Shares its beginning with kRebalanceCompleted; a prefix test would take "rebalancecompleted" for
// this word.
inline constexpr const char* kRebalance = "rebalance";
inline constexpr const char* kAppAwareMount = "appawaremount";
inline constexpr const char* kRebalanceCompleted = "rebalancecompleted";
inline constexpr const char* kMigrateVm = "migratevm";
inline constexpr const char* kPreserveVm = "preservevm";
inline constexpr const char* kRestorableObject = "restorableobject";

} // namespace RequestOptionNames
