#pragma once
// Job-level words of the appliance protocol: the message preamble, reply status words, a job's identity and
// option attributes, job types, job request roots and the policy-option keys. Comparisons are exact.

namespace JobProtocolNames {

// Message preamble. The messenger strips the declaration (and the white space after it) before it tests the start
// of a message; the two hello prefixes let a message through before the session challenge.
inline constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
inline constexpr const char* kHelloConnectorPrefix = "<hello-connector ";
inline constexpr const char* kHelloConnectorEmptyElement = "<hello-connector/>";
inline constexpr const char* kChallengeFreePrefixes[] = {kHelloConnectorPrefix, kHelloConnectorEmptyElement};

// Reply status: the attribute and its words.
inline constexpr const char* kValue = "value";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kPartial = "partial";
inline constexpr const char* kRun = "run";
inline constexpr const char* kRunning = "running";
// The attribute that carries the status word in the uninstall reply.
inline constexpr const char* kStatus = "status";

// A job's identity and policy attributes.
inline constexpr const char* kTarget = "target";
inline constexpr const char* kJobTag = "jobtag";
inline constexpr const char* kJobName = "jobname";
inline constexpr const char* kJobType = "jobtype";
inline constexpr const char* kHost = "host";
inline constexpr const char* kUniqueName = "uniquename";
inline constexpr const char* kFriendlyPath = "friendlypath";
inline constexpr const char* kHostId = "hostid";
inline constexpr const char* kFailoverHostId = "failoverhostid";
inline constexpr const char* kRemoteHostId = "remotehostid";
inline constexpr const char* kAppGroupName = "appgroupname";
inline constexpr const char* kAppGroupId = "appgroupid";
inline constexpr const char* kRemoteAppId = "remoteappid";
inline constexpr const char* kExpireDate = "expiredate";
inline constexpr const char* kRemoteExpireDate = "remoteexpiredate";
inline constexpr const char* kStartDate = "startdate";
inline constexpr const char* kSla = "sla";
inline constexpr const char* kSlp = "slp";
inline constexpr const char* kSlt = "slt";
inline constexpr const char* kPolicy = "policy";
inline constexpr const char* kUser = "user";
inline constexpr const char* kBackupId = "backupid";
inline constexpr const char* kRetry = "retry";
inline constexpr const char* kPrevImageSource = "prevImageSource";
inline constexpr const char* kPrevious = "previous";
inline constexpr const char* kSource = "source";
inline constexpr const char* kPavenna = "pavenna";
inline constexpr const char* kFullCopy = "fullcopy";
inline constexpr const char* kName = "name";
inline constexpr const char* kSourceClusterId = "sourceclusterid";
inline constexpr const char* kTargetClusterId = "targetclusterid";
inline constexpr const char* kDestinationPool = "destinationpool";
inline constexpr const char* kTgtDestinationPool = "tgtdestinationpool";

// Job options ("name", "target" and "destinationpool" are above).
inline constexpr const char* kType = "type";
inline constexpr const char* kOptions = "options";
inline constexpr const char* kPath = "path";
inline constexpr const char* kAppId = "appid";
inline constexpr const char* kFailoverHost = "failoverhost";
inline constexpr const char* kEsxHost = "esxhost";
inline constexpr const char* kDatastore = "datastore";
inline constexpr const char* kVsphereId = "vsphereid";
inline constexpr const char* kFailoverPool = "failoverpool";
inline constexpr const char* kMountPool = "mountpool";
inline constexpr const char* kSnapshotPool = "snapshotpool";
inline constexpr const char* kFailoverImage = "failoverimage";
inline constexpr const char* kSltId = "sltid";
inline constexpr const char* kPolicyId = "policyid";
inline constexpr const char* kSlaId = "slaid";
inline constexpr const char* kSlpId = "slpid";
inline constexpr const char* kVmSnapName = "vmsnapname";
inline constexpr const char* kLabel = "label";
inline constexpr const char* kRecoveryTime = "recoverytime";
inline constexpr const char* kIsCustomApp = "iscustomapp";
inline constexpr const char* kTargetDir = "targetdir";
inline constexpr const char* kRecover = "recover";
inline constexpr const char* kPoolOptions = "pooloptions";
inline constexpr const char* kHuid = "huid";
inline constexpr const char* kShadowHuid = "shadowhuid";
inline constexpr const char* kSStage = "sstage";
inline constexpr const char* kSZor = "szor";
inline constexpr const char* kSStageDel = "sstagedel";
inline constexpr const char* kTStage = "tstage";
inline constexpr const char* kTZor = "tzor";
inline constexpr const char* kTStageDel = "tstagedel";
inline constexpr const char* kTStgNeedRfc = "tstgneedrfc";
inline constexpr const char* kRfcFailureCount = "rfcfailurecount";
inline constexpr const char* kTgtFullIngest = "tgtfullingest";
inline constexpr const char* kFingerprint = "fingerprint";
inline constexpr const char* kSZorDel = "szordel";
inline constexpr const char* kFilePathMapId = "filepathmapid";
inline constexpr const char* kCompressionLevel = "compressionLevel";
inline constexpr const char* kIsBootDisk = "isbootdisk";
inline constexpr const char* kNone = "none";
inline constexpr const char* kDefault = "default";
inline constexpr const char* kSeed = "seed";
inline constexpr const char* kNewSStage = "newsstage";
inline constexpr const char* kChangePercent = "changepercent";
inline constexpr const char* kChangeBytes = "changebytes";

// Job types.
inline constexpr const char* kJobTypeBackup = "backup";
inline constexpr const char* kJobTypeCopy = "copy";
inline constexpr const char* kJobTypeRemoteCopy = "remote-copy";
inline constexpr const char* kJobTypeCloudCopy = "cloudcopy";
inline constexpr const char* kJobTypeRestore = "restore";
inline constexpr const char* kJobTypeExpire = "expire";
inline constexpr const char* kJobTypeDedupAsync = "dedupasync";
inline constexpr const char* kJobTypeOstrelle = "ostrelle";
inline constexpr const char* kJobTypeLogReplicate = "logreplicate";
inline constexpr const char* kJobTypeFailover = "failover";
inline constexpr const char* kJobTypeSynchronize = "synchronize";
inline constexpr const char* kJobTypeFailback = "failback";
inline constexpr const char* kJobTypeDarDelete = "dardelete";
inline constexpr const char* kJobTypeDeleteFailover = "deletefailover";
inline constexpr const char* kJobTypeDirectDedup = "direct-dedup";
inline constexpr const char* kJobTypeSeedIn = "seedin";
inline constexpr const char* kJobTypeSeedOut = "seedout";
inline constexpr const char* kJobTypeVmDar = "vmdar";
inline constexpr const char* kJobTypePavennaCreate = "pavennacreate";
inline constexpr const char* kJobTypePavennaRefresh = "pavennarefresh";
inline constexpr const char* kJobTypePavennaRefreshRollback = "pavennarefreshrollback";
inline constexpr const char* kJobTypeVm2fCopy = "vm2fcopy";
inline constexpr const char* kJobTypeQuorlinDbLog = "quorlindblog";
inline constexpr const char* kJobTypeDirectKelsarn = "DirectKelsarn";
inline constexpr const char* kJobTypeForgetLocalMetadata = "forgetlocalmetadata";
inline constexpr const char* kJobTypeCleanup = "cleanup";
inline constexpr const char* kJobTypeScan = "scan";
inline constexpr const char* kJobTypeUnprotectCleanup = "unprotectcleanup";

// Root elements of job requests. A remote copy starts with the same root as a copy; the three live-clone roots
// carry no "-start" ending. The change-tracking and uninstall roots are words of the hello exchange
// (HelloConnectorNames::kCbt, HelloConnectorNames::kUninstallConnector).
inline constexpr const char* kRootDiscover = "discover";
inline constexpr const char* kRootRestoreInit = "restore-init";
inline constexpr const char* kRootLogTruncateStart = "logtruncate-start";
inline constexpr const char* kRootLogTransferStart = "logtransfer-start";
inline constexpr const char* kRootHypervisorMount = "hypervisor-mount";
inline constexpr const char* kRootCatalogFileScan = "catalog-file-scan";
inline constexpr const char* kRootBackupStart = "backup-start";
inline constexpr const char* kRootCopyStart = "copy-start";
inline constexpr const char* kRootCloudCopyStart = "cloudcopy-start";
inline constexpr const char* kRootRestoreStart = "restore-start";
inline constexpr const char* kRootExpireStart = "expire-start";
inline constexpr const char* kRootDarStart = "dar-start";
inline constexpr const char* kRootOstrelleStart = "ostrelle-start";
inline constexpr const char* kRootLogReplicateStart = "logreplicate-start";
inline constexpr const char* kRootFailoverStart = "failover-start";
inline constexpr const char* kRootSyncbackStart = "syncback-start";
inline constexpr const char* kRootFailbackStart = "failback-start";
inline constexpr const char* kRootDarDeleteStart = "dardelete-start";
inline constexpr const char* kRootDeleteFailoverStart = "deletefailover-start";
inline constexpr const char* kRootDirectDedupStart = "directdedup-start";
inline constexpr const char* kRootSeedInStart = "seedin-start";
inline constexpr const char* kRootSeedOutStart = "seedout-start";
inline constexpr const char* kRootVmDarStart = "vmdar-start";
inline constexpr const char* kRootPavennaCreate = "pavennacreate";
inline constexpr const char* kRootPavennaRefresh = "pavennarefresh";
inline constexpr const char* kRootPavennaRefreshRollback = "pavennarefreshrollback";
inline constexpr const char* kRootVm2fCopyStart = "vm2fcopy-start";
inline constexpr const char* kRootQuorlinDbLogStart = "quorlindblog-start";
inline constexpr const char* kRootScanStart = "scan-start";
inline constexpr const char* kRootUnprotectCleanupStart = "unprotectcleanup-start";
// Moves a new connection into the session of a job that is still running.
inline constexpr const char* kRootReconnectStart = "reconnect-start";

// The appliance's id for this host, which any request may carry; the agent stores it.
inline constexpr const char* kHostProp = "host-prop";
inline constexpr const char* kHostUuid = "hostUuid";

// Policy options and the time-outs of an application's own scripts.
inline constexpr const char* kPolicyOptions = "policyoptions";
inline constexpr const char* kSkipScan = "skipscan";
inline constexpr const char* kGenericLvmScriptName = "genericlvmscriptname";
inline constexpr const char* kVgSnapReserveSpace = "vgsnapreservespace";
inline constexpr const char* kScriptInitTimeout = "scriptinittimeout";
inline constexpr const char* kScriptFreezeTimeout = "scriptfreezetimeout";
inline constexpr const char* kScriptUnfreezeTimeout = "scriptunfreezetimeout";
inline constexpr const char* kScriptFinishTimeout = "scriptfinishtimeout";
inline constexpr const char* kScriptPostReplicationTimeout = "scriptpostreplicationtimeout";
// Spelled "scriptimeout", with one "t", on the wire.
inline constexpr const char* kPavennaCreateScriptTimeout = "pavennacreatescriptimeout";
inline constexpr const char* kPavennaRefreshScriptTimeout = "pavennarefreshscripttimeout";

// What a missing or empty key of the five above gives.
inline constexpr int kDefaultVgSnapReserveSpace = 20;
inline constexpr int kDefaultScriptInitTimeout = 120;
inline constexpr int kDefaultScriptFreezeTimeout = 300;
inline constexpr int kDefaultScriptUnfreezeTimeout = 300;
inline constexpr int kDefaultScriptFinishTimeout = 60;

// Separates the key#value entries of a policy-option list. It also ends the stretch after "password#" that is cut
// out of a request before the request is logged.
inline constexpr const char* kOptionSeparator = "|";

} // namespace JobProtocolNames
