/*
 * Holds the fixed table of connector.conf keys and looks rows up by identifier or by name. Both
 * lookups scan the same constant array from the top and return a pointer into it, so the first
 * match wins and a miss gives nullptr. The array has static storage and is never written, so
 * callers may keep these pointers for the life of the program, must not free them, and need no
 * lock to read the rows.
 */
#include "hostagents/zurozira/constants/config_key_table.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "rux/common/utils/string_utils.h"

namespace {

// The array size is fixed by kConfigKeyCount, so a new row needs that constant raised as well. Too
// many rows fail to compile, but too few compile and leave trailing entries with id 0 and null
// texts, which the name search would hand to equalsNoCase. Defaults are kept as text, numbers and
// booleans included, so a reader has to convert them. An empty default is still a row: "HostId" is
// found and yields "", unlike an unknown key, which yields no row at all.
const ConfigKey kConfigKeyTable[kConfigKeyCount] = {
    {kConfigIp, "ip", ""},
    {kConfigPort, "port", "5106"},
    {kConfigLogCount, "LogCount", "20"},
    {kConfigLogSize, "LogSize", "25"},
    {kConfigLogPermissions, "LogPermissions", "644"},
    {kConfigHostId, "HostId", ""},
    {kConfigChallengeClient, "ChallengeClient", "true"},
    {kConfigLVMSnapPercentLVSize, "LVMSnapPercentLVSize", "30"},
    {kConfigLVMSnapChunkSize, "LVMSnapChunkSize", "4"},
    {kConfigSqlLogBackupTimeout, "SqlLogBackupTimeout", "3600"},
    {kConfigCurrentVersion, "CurrentVersion", ""},
    {kConfigUpgradeVersion, "UpgradeVersion", ""},
    {kConfigUpgradeCode, "UpgradeCode", "-1"},
    {kConfigUpgradeError, "UpgradeError", ""},
    {kConfigUpgradeDate, "UpgradeDate", "0"},
    {kConfigDriverChangeTrackingThreshold, "DriverChangeTrackingThreshold", "1024"},
    {kConfigBlockSizesForCBT, "BlockSizesForCBT", "64:8|128:16|256:32|512:64|1024:128|:256"},
    {kConfigRmanLogSize, "rmanLogSize", "5"},
    {kConfigRmanLogNumber, "rmanLogNumber", "5"},
    {kConfigLinkMode, "LinkMode", "ssl"},
    {kConfigCertificateFile, "CertificateFile", ""},
    {kConfigSSLBlockSize, "SSLBlockSize", "65536"},
    {kConfigVelmorDebug, "VelmorDebug", "false"},
    {kConfigVelmorTrace, "VelmorTrace", "false"},
    {kConfigVelmorVerify, "VelmorVerify", "false"},
    {kConfigVelmorThreadCount, "VelmorThreadCount", ""},
    {kConfigVelmorDirectIOThreshold, "VelmorDirectIOThreshold", ""},
    {kConfigLinkIoTimeout, "LinkIoTimeout", "600"},
    {kConfigSSLCipherList, "SSLCipherList",
     "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-"
     "SHA384:DHE-RSA-AES128-GCM-SHA256"},
    {kConfigMultiStagingDisk, "multiStagingDisk", "true"},
    {kConfigPreferLVMOnSingleDisk, "preferLVMOnSingleDisk", "false"},
    {kConfigZvolBlockSize, "ZvolBlockSize", "0"},
    {kConfigRetainVGName, "RetainVGName", "false"},
    {kConfigRetainLVName, "RetainLVName", "true"},
    {kConfigVssRetry, "VssRetry", "300"},
    {kConfigChkDsk, "ChkDsk", "auto"},
    {kConfigCheckDiskTimeout, "CheckDiskTimeout", "180"},
    {kConfigForceVDS, "ForceVDS", "false"},
    {kConfigDAGInfoTimeout, "DAGInfoTimeout", "5"},
    {kConfigVMMInfoTimeout, "VMMInfoTimeout", "15"},
    {kConfigEnableCore, "EnableCore", "false"},
    {kConfigIgnoreProcess, "IgnoreProcess", ""},
    {kConfigIgnoreOpenFilesFail, "IgnoreOpenFilesFail", "false"},
    {kConfigSqlLogBackupThreadCount, "SqlLogBackupThreadCount", "4"},
    {kConfigOracleArchivelogCheck, "OracleArchivelogCheck", "false"},
    {kConfigPreferredIp, "PreferredIp", ""},
    {kConfigStaleCheckInterval, "StaleCheckInterval", "24"},
    {kConfigStaleCheckType, "StaleCheckType", "cleanIfJov"},
    {kConfigUnmountRetryDuration, "UnmountRetryDuration", "1"},
    {kConfigRebootRemount, "RebootRemount", "true"},
    {kConfigDeleteOracleObsolete, "DeleteOracleObsolete", "true"},
    {kConfigOracleGroupName, "OracleGroupName", ""},
    {kConfigSelectiveLunRescan, "SelectiveLunRescan", "false"},
    {kConfigDiskScanTimeout, "DiskScanTimeout", "120"},
    {kConfigConcurrentHyperVJobs, "ConcurrentHyperVJobs", "0"},
    {kConfigCsvMaxSlots, "CsvMaxSlots", "100"},
    {kConfigCsvIncrementalSlots, "CsvIncrementalSlots", "4"},
    {kConfigCsvFullSlots, "CsvFullSlots", "1"},
    {kConfigCifsShares, "CifsShares", ""},
    {kConfigHeartbeatInterval, "HeartbeatInterval", "300"},
    {kConfigMaxVelmorProcessCount, "MaxVelmorProcessCount", "0"},
    {kConfigHyperVRCT, "HyperVRCT", "auto"},
    {kConfigRebootAamzonCleanupDisks, "RebootAamzonCleanupDisks", "true"},
    {kConfigOratabHintFile, "OratabHintFile", "/tal/config/taloratabhint"},
    {kConfigAsmDismountTerminateProcesses, "asmDismountTerminateProcesses", ""},
    {kConfigDisableTalVssProv, "DisableTalVssProv", "false"},
    {kConfigResetDiskSignature, "ResetDiskSignature", "false"},
    {kConfigPreChallengeRequestSize, "PreChallengeRequestSize", "65536"},
    {kConfigXmlAttributeLimit, "XmlAttributeLimit", "512"},
    {kConfigOracleSqlTimeout, "OracleSqlTimeout", "3600"},
};

} // namespace

// Gives the first of kConfigKeyCount consecutive rows. There is no end marker, so a caller must
// stop at that count.
const ConfigKey* configKeys() { return kConfigKeyTable; }

// Compares the id stored in each row instead of using it as an index, so gaps in the numbering,
// negative values and values past the end all simply find nothing.
const ConfigKey* findConfigKey(int id)
{
    for (const auto& row : kConfigKeyTable) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

// Finds "PORT" as the row "port" with default "5106", while " port" with a leading blank matches
// nothing. Because case is ignored, two names that differ only in case would clash and the later
// row could never be found by name.
const ConfigKey* findConfigKeyByName(const char* name)
{
    // A null name counts as unknown and is caught here, before equalsNoCase would receive it.
    if (!name)
        return nullptr;
    for (const auto& row : kConfigKeyTable) {
        // The returned row carries the table's own spelling, so a caller can get from "logcount"
        // to "LogCount" through its name field.
        if (equalsNoCase(row.name, name))
            return &row;
    }
    return nullptr;
}
