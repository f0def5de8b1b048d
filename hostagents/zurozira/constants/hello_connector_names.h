#pragma once
// The hello-connector exchange with which the appliance learns the agent's versions, and the capability words the
// agent announces in its reply.

namespace HelloConnectorNames {

inline constexpr const char* kHelloConnector = "hello-connector";
inline constexpr const char* kConnectorServiceVersion = "connectorserviceversion";
inline constexpr const char* kConnectorProtocolVersion = "connectorprotocolversion";
inline constexpr const char* kOsRelease = "osrelease";
inline constexpr const char* kPasVersion = "pasversion";
inline constexpr const char* kPasClusterId = "pasclusterid";

// Capabilities.
inline constexpr const char* kAutoUpdateConnector = "autoupdateconnector";
inline constexpr const char* kBkpUsesMetadataFiles = "bkpusesmetadatafiles";
inline constexpr const char* kStorageMgmtRemoveUnmappedLuns = "storagemgmt-remove-unmapped-luns";
inline constexpr const char* kMultipleStagingLuns = "multiple-staging-luns";
inline constexpr const char* kAsmStagingDisks = "asm-staging-disks";
inline constexpr const char* kNasNfsMount = "nas-nfs-mount";
inline constexpr const char* kNasSmbMount = "nas-smb-mount";
inline constexpr const char* kNasNfsExport = "nas-nfs-export";
inline constexpr const char* kNasSmbExport = "nas-smb-export";
inline constexpr const char* kQuorlinV1Capable = "quorlin-v1-capable";
inline constexpr const char* kAes256Capable = "aes256-capable";
inline constexpr const char* kPersistentMounts = "persistent-mounts";
inline constexpr const char* kOsAuthenticationCapable = "os-authentication-capable";
inline constexpr const char* kQuorlinV2 = "quorlin-v2";
inline constexpr const char* kAsmSwitchCapable = "asm-switch-capable";
inline constexpr const char* kStackRecoverable = "stack-recoverable";
inline constexpr const char* kSqlInstanceCapable = "sqlinstance-capable";
inline constexpr const char* kNfsStaging = "nfs-staging";
inline constexpr const char* kNfsStagingCapable = "nfs-staging-capable";
// Also the root of the change-tracking request and an element of the agent's description.
inline constexpr const char* kCbt = "cbt";
inline constexpr const char* kPackageMgt = "package-mgt";
inline constexpr const char* kCatalogFileRecoverV1Capable = "catalog-filerecover-v1-capable";
inline constexpr const char* kCatalogFileRecoverV2Capable = "catalog-filerecover-v2-capable";
inline constexpr const char* kCatalogFileScanV1Capable = "catalog-filescan-v1-capable";
inline constexpr const char* kCatalogFileScanV2Capable = "catalog-filescan-v2-capable";
inline constexpr const char* kSystemState = "system-state";
inline constexpr const char* kConvert2Vm = "convert2vm";
inline constexpr const char* kSqlRevRestoreV1Capable = "sql-revrestore-v1-capable";
inline constexpr const char* kVrdmBackup = "vrdm-backup";
inline constexpr const char* kInbandMsVssProvCapable = "inband-msvssprov-capable";
// Also the root of the uninstall request and of its reply; "purge-all" "true" also removes the installation folder.
inline constexpr const char* kUninstallConnector = "uninstall-connector";
inline constexpr const char* kPurgeAll = "purge-all";

// Version attributes.
inline constexpr const char* kServerVersion = "serverversion";
inline constexpr const char* kDriverVersion = "driverversion";

} // namespace HelloConnectorNames
