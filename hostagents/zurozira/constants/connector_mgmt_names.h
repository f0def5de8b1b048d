#pragma once
// Requests that manage the agent itself and the control messages that report a job's progress: package
// management, progress and data-copied messages, cluster-node validation and cluster management, super-scripts,
// the upload request and reply, the agent description's installed-component attributes and a mount's restore
// options (continued by RestoreOptionNames).

namespace ConnectorMgmtNames {

// Package management. A missing or empty opcode counts as "version-all"; any other word is refused with 5040.
inline constexpr const char* kPackageMgmt = "packagemgmt";
inline constexpr const char* kOpcode = "opcode";
inline constexpr const char* kValidate = "validate";
// An operation word and also the package's (and an upload's) version attribute.
inline constexpr const char* kVersion = "version";
inline constexpr const char* kVersionAll = "version-all";
inline constexpr const char* kUpload = "upload";
inline constexpr const char* kAppType = "apptype";
inline constexpr const char* kFileName = "filename";
inline constexpr const char* kSize = "size";
// 20 bytes in hexadecimal; anything else is refused with 5123.
inline constexpr const char* kHmac = "hmac";
inline constexpr const char* kCustomApp = "customapp";
inline constexpr const char* kAuthenticate = "authenticate";
inline constexpr const char* kAuthUsername = "authusername";
inline constexpr const char* kAuthPassword = "authpassword";
inline constexpr const char* kProtocolVersion = "protocolversion";
inline constexpr const char* kNbd = "nbd";

// Progress control messages.
inline constexpr const char* kAgentProgress = "agentProgress";
inline constexpr const char* kPercentage = "percentage";
inline constexpr const char* kAgentDataCopied = "agentDatacopied";
inline constexpr const char* kBytesCopied = "bytescopied";
inline constexpr const char* kDuration = "duration";

// Cluster-node validation and cluster management.
inline constexpr const char* kClusterNodeValidate = "clusternodevalidate";
inline constexpr const char* kClusterNodeValidateApp = "clusternodevalidateapp";
inline constexpr const char* kName = "name";
inline constexpr const char* kPath = "path";
inline constexpr const char* kType = "type";
inline constexpr const char* kPolicyOptions = "policyoptions";
inline constexpr const char* kNodeState = "nodestate";
inline constexpr const char* kClusterMgmt = "clustermgmt";
inline constexpr const char* kApplications = "applications";
inline constexpr const char* kApplication = "application";
inline constexpr const char* kHost = "host";
inline constexpr const char* kOptions = "options";
inline constexpr const char* kHostname = "hostname";
inline constexpr const char* kIpAddress = "ipaddress";
inline constexpr const char* kDiscoverNodes = "discovernodes";
inline constexpr const char* kServiceIp = "serviceip";
inline constexpr const char* kUseServiceIpForRestore = "useserviceipforrestore";

// Super-scripts ("authusername" and "authpassword" above are also attributes of "scripts").
inline constexpr const char* kScripts = "scripts";
inline constexpr const char* kScript = "script";
inline constexpr const char* kOpName = "opname";
inline constexpr const char* kPhase = "phase";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kArgs = "args";
inline constexpr const char* kScriptArg = "script-arg";
inline constexpr const char* kValue = "value";
inline constexpr const char* kPhaseInit = "init";
inline constexpr const char* kPhaseFreeze = "freeze";
inline constexpr const char* kPhaseThaw = "thaw";
inline constexpr const char* kPhaseFinish = "finish";
inline constexpr const char* kPhaseAbort = "abort";
inline constexpr const char* kPhaseBefore = "before";
inline constexpr const char* kPhaseAfter = "after";
inline constexpr const char* kSuperscriptRetCode = "superscript_retcode";
inline constexpr const char* kSuperscriptRetMessage = "superscript_retmessage";
inline constexpr const char* kSuperscriptExecTime = "superscript_exectime";
inline constexpr const char* kScriptEnv = "script-env";
inline constexpr const char* kEnvJobType = "JOBTYPE";
inline constexpr const char* kEnvJobName = "JOBNAME";
inline constexpr const char* kEnvAppName = "APPNAME";
inline constexpr const char* kEnvHostname = "HOSTNAME";
inline constexpr const char* kEnvSourceHost = "SOURCEHOST";
inline constexpr const char* kEnvPolicy = "POLICY";
inline constexpr const char* kEnvTemplate = "TEMPLATE";
inline constexpr const char* kEnvProfile = "PROFILE";
inline constexpr const char* kEnvPhase = "PHASE";
inline constexpr const char* kEnvTimeout = "TIMEOUT";
inline constexpr const char* kSnapshot = "snapshot";
// A "script" without "timeout" runs for at most this many seconds.
inline constexpr int kDefaultScriptTimeoutSeconds = 600;

// Upload. Its request and the package after it pass the session challenge like every other request.
inline constexpr const char* kUploadStart = "upload-start";
inline constexpr const char* kUploadFinish = "upload-finish";
inline constexpr const char* kHotfix = "hotfix";
inline constexpr const char* kComponents = "components";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kMessage = "message";

// The last upgrade, in the agent's description (values of UpgradeVersion, UpgradeCode, UpgradeError, UpgradeDate).
inline constexpr const char* kUploadVersion = "uploadversion";
inline constexpr const char* kErrorCode = "errorcode";
inline constexpr const char* kErrorMessage = "errormessage";
inline constexpr const char* kInstallDate = "installdate";
inline constexpr const char* kComponent = "component";
inline constexpr const char* kComponentVersion = "componentversion";

// Restore options of a mount; "default-dl" set to "false" switches the disk manager's default off.
inline constexpr const char* kRestoreOptions = "restore-options";
inline constexpr const char* kDefaultDl = "default-dl";
inline constexpr const char* kRestoreOption = "restore-option";
inline constexpr const char* kObjectId = "objectid";
inline constexpr const char* kObjectIdType = "objectidtype";

// Package-management operations and the numbers under which the controller records them.
struct PackageOpcode {
    const char* word;
    int number;
};
inline constexpr PackageOpcode kPackageOpcodes[] = {{kVersion, 0}, {kVersionAll, 1}, {kUpload, 2}, {kValidate, 3}};

} // namespace ConnectorMgmtNames
