// Samples of every vocabulary group against their wire texts. A misspelt word here is a protocol break with the
// appliance, so the samples favour the odd spellings, letter cases, blanks, quotes and backslashes.
#include "hostagents/zurozira/constants/backup_file_suffixes.h"
#include "hostagents/zurozira/constants/backup_target_names.h"
#include "hostagents/zurozira/constants/cbt_remote_function_names.h"
#include "hostagents/zurozira/constants/certificate_names.h"
#include "hostagents/zurozira/constants/cluster_remote_call_names.h"
#include "hostagents/zurozira/constants/cluster_state_record_labels.h"
#include "hostagents/zurozira/constants/component_names.h"
#include "hostagents/zurozira/constants/conn_config_names.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/constants/csv_slot_file_names.h"
#include "hostagents/zurozira/constants/custom_app_names.h"
#include "hostagents/zurozira/constants/database_option_names.h"
#include "hostagents/zurozira/constants/hello_connector_names.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/constants/mft_attribute_type_sets.h"
#include "hostagents/zurozira/constants/mount_option_names.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/constants/nas_export_names.h"
#include "hostagents/zurozira/constants/oracle_script_names.h"
#include "hostagents/zurozira/constants/request_option_names.h"
#include "hostagents/zurozira/constants/restore_option_names.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/constants/wmi_namespace_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// One constant under test. Its group and name are kept as text for failure messages only, while
// the third field takes part in the comparison.
struct Word {
    const char* group;
    const char* constant;
    // Filled with the value that the vocabulary header defines. The literal typed in the table
    // goes to Sample::text, so a failed comparison prints the header's value first and the table's
    // second.
    const char* expected;
};

// Expands to two initialisers, a Word and the text, which the braces around a row turn into one
// Sample. For example W(JobProtocolNames, kOk, "OK") becomes Word{"JobProtocolNames", "kOk",
// JobProtocolNames::kOk}, "OK". The name is typed once, so the label in a failure message cannot
// drift from the constant that is compared, and a constant missing from its header stops the
// build.
#define W(group, name, text) Word{#group, #name, group::name}, text

// One row of kSamples. The field order matters, since W yields the Word first and the text second.
struct Sample {
    Word word;
    const char* text;
};

// The texts are typed out here and not built from the constants, so a changed constant shows up as
// a failure. They are C++ literals: "root\\mscluster" holds a single backslash on the wire, and \"
// stands for a plain quote. A new sample needs only a new row, because the test below walks the
// whole array.
const Sample kSamples[] = {
    // Job protocol names.
    {W(JobProtocolNames, kXmlDeclaration, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>")},
    {W(JobProtocolNames, kHelloConnectorPrefix, "<hello-connector ")},
    {W(JobProtocolNames, kHelloConnectorEmptyElement, "<hello-connector/>")},
    {W(JobProtocolNames, kOk, "OK")},
    {W(JobProtocolNames, kPartial, "partial")},
    {W(JobProtocolNames, kPrevImageSource, "prevImageSource")},
    {W(JobProtocolNames, kTgtDestinationPool, "tgtdestinationpool")},
    {W(JobProtocolNames, kCompressionLevel, "compressionLevel")},
    {W(JobProtocolNames, kTStgNeedRfc, "tstgneedrfc")},
    {W(JobProtocolNames, kJobTypeRemoteCopy, "remote-copy")},
    {W(JobProtocolNames, kJobTypeDirectKelsarn, "DirectKelsarn")},
    {W(JobProtocolNames, kJobTypeRestore, "restore")},
    {W(JobProtocolNames, kRootBackupStart, "backup-start")},
    {W(JobProtocolNames, kRootSyncbackStart, "syncback-start")},
    {W(JobProtocolNames, kRootPavennaRefreshRollback, "pavennarefreshrollback")},
    {W(JobProtocolNames, kRootUnprotectCleanupStart, "unprotectcleanup-start")},
    {W(JobProtocolNames, kPolicyOptions, "policyoptions")},
    {W(JobProtocolNames, kPavennaCreateScriptTimeout, "pavennacreatescriptimeout")},
    {W(JobProtocolNames, kPavennaRefreshScriptTimeout, "pavennarefreshscripttimeout")},
    {W(JobProtocolNames, kOptionSeparator, "|")},
    // Components and backup targets.
    {W(ComponentNames, kLogicalComponents, "LogicalComponents")},
    {W(ComponentNames, kFilesetDesc, "FilesetDesc")},
    {W(ComponentNames, kIsRecoverable, "isRecoverable")},
    {W(ComponentNames, kKvmDesc, "KVMDesc")},
    {W(BackupTargetNames, kCompAlternateUuid, "compalternateuuid")},
    {W(BackupTargetNames, kSupportsGpfs, "supportsGPFS")},
    {W(BackupTargetNames, kHctl, "hctl")},
    {W(BackupTargetNames, kStagingMountpoint, "stagingMountpoint")},
    {W(BackupTargetNames, kObjectScsiId, "objectScsiId")},
    {W(BackupTargetNames, kStatValue, "value")},
    // Entities and volume sets.
    {W(VolumeSetNames, kEntityDisplayName, "entityDisplayName")},
    {W(VolumeSetNames, kApplicationsAndVolumesets, "applicationsAndVolumesets")},
    {W(VolumeSetNames, kOutOfBand, "outofband")},
    {W(VolumeSetNames, kPersistentSnapshotSetId, "persistentsnapshotsetid")},
    {W(VolumeSetNames, kFileIndex, "fileindex")},
    // Database and Oracle options.
    {W(DatabaseOptionNames, kVssVolume, "vssvolume")},
    {W(DatabaseOptionNames, kAsm, "ASM")},
    {W(DatabaseOptionNames, kArchiveLodMode, "archiveLodMode")},
    {W(DatabaseOptionNames, kConsistancyPit, "consistancyPIT")},
    {W(DatabaseOptionNames, kApplicationReservedSize, "Application-Reserved-size")},
    {W(DatabaseOptionNames, kApplicationAllocatedSize, "Application-Allocated-Size")},
    {W(DatabaseOptionNames, kOracleHome, "ORACLE_HOME")},
    {W(DatabaseOptionNames, kRacConfig, "RAC-Config")},
    {W(DatabaseOptionNames, kAuthTypeOs, "OS")},
    {W(DatabaseOptionNames, kStagingDiskOverheadAllocationPercentage, "stagingdiskoverheadallocationpercentage")},
    {W(DatabaseOptionNames, kSkipOfflineDatabasesInSqlInstance, "skipofflinedatabasesinsqlinstance")},
    {W(DatabaseOptionNames, kEmpty, "")},
    {W(DatabaseOptionNames, kCleanLogDbConsistencyDate, "cleanlogdbconsistencydate")},
    // NAS export and NFS defaults.
    {W(NasExportNames, kExportedMap, "exportedmap")},
    {W(NasExportNames, kEveryone, "*")},
    {W(NasExportNames, kSecFlavor, "secflavor")},
    {W(NasExportNames, kHideDotFiles, "hidedotfiles")},
    {W(NasExportNames, kServerIp, "serverip")},
    {W(NfsOptionDefaults, kExportRootSquash, "no_root_squash")},
    {W(NfsOptionDefaults, kMountTimeo, "600")},
    // Storage management.
    {W(StorageMgmtNames, kMountVols, "mountVols")},
    {W(StorageMgmtNames, kVscsiLunCl, "vscsilun-cl")},
    {W(StorageMgmtNames, kIscsiAdapters, "IscsiAdapters")},
    {W(StorageMgmtNames, kHbaPorts, "HBAPorts")},
    {W(StorageMgmtNames, kOpConvert2VmCleanup, "convert2vm_cleanup")},
    {W(StorageMgmtNames, kReposBaseUrl, "repos_base_url")},
    {W(StorageMgmtNames, kNasMountProp, "nas-mount-prop")},
    {W(StorageMgmtNames, kPropName, "propName")},
    {W(StorageMgmtNames, kPropLocalLock, "local_lock")},
    {W(StorageMgmtNames, kPropUserXattr, "user_xattr")},
    {W(StorageMgmtNames, kScriptError, "scripterror")},
    {W(StorageMgmtNames, kOptionType, "optiontype")},
    {W(StorageMgmtNames, kArguments, "arguments")},
    {W(StorageMgmtNames, kEntry, "entry")},
    // Connector management.
    {W(ConnectorMgmtNames, kVersionAll, "version-all")},
    {W(ConnectorMgmtNames, kAgentDataCopied, "agentDatacopied")},
    {W(ConnectorMgmtNames, kAgentProgress, "agentProgress")},
    {W(ConnectorMgmtNames, kSuperscriptRetMessage, "superscript_retmessage")},
    {W(ConnectorMgmtNames, kEnvSourceHost, "SOURCEHOST")},
    {W(ConnectorMgmtNames, kUploadStart, "upload-start")},
    {W(ConnectorMgmtNames, kDefaultDl, "default-dl")},
    // Hello connector.
    {W(HelloConnectorNames, kStorageMgmtRemoveUnmappedLuns, "storagemgmt-remove-unmapped-luns")},
    {W(HelloConnectorNames, kCatalogFileRecoverV2Capable, "catalog-filerecover-v2-capable")},
    {W(HelloConnectorNames, kInbandMsVssProvCapable, "inband-msvssprov-capable")},
    {W(HelloConnectorNames, kDriverVersion, "driverversion")},
    // Restore options.
    {W(RestoreOptionNames, kZorTargetDeviceId, "zortargetdeviceid")},
    {W(RestoreOptionNames, kProvisioningOptions, "provisioning-options")},
    {W(RestoreOptionNames, kUseSourceLocation, "usesourcelocation")},
    // Custom applications.
    {W(CustomAppNames, kTargetAseInstanceName, "TARGET_ASE_INSTANCE_NAME")},
    {W(CustomAppNames, kMountpointDataVol, "mountpoint_datavol")},
    {W(CustomAppNames, kForceFullDbDump, "forcefulldbdump")},
    {W(CustomAppNames, kCafReprotect, "cafreprotect")},
    {W(CustomAppNames, kCustomAppDbBackup, "CustomAppDBBackup")},
    {W(CustomAppNames, kSapHanaReplicationCluster, "SAPHANA Replication Cluster")},
    {W(CustomAppNames, kMaxVerExcl, "maxverexcl")},
    // Request options.
    {W(RequestOptionNames, kIgnoreDependenciesCamel, "ignoreDependencies")},
    {W(RequestOptionNames, kIgnoreDependencies, "ignoredependencies")},
    {W(RequestOptionNames, kConsistencyGroupName, "ConsistencyGroupName")},
    {W(RequestOptionNames, kImageId, "imageId")},
    {W(RequestOptionNames, kNicElement, "Nic")},
    {W(RequestOptionNames, kJobCancel, "job-cancel")},
    {W(RequestOptionNames, kRemoteCallStart, "remote-call-start")},
    {W(RequestOptionNames, kPreflight, "preflight")},
    // Connector configuration and certificates.
    {W(ConnConfigNames, kConnectorConfiguration, "connectorconfiguration")},
    {W(ConnConfigNames, kGetAll, "get_all")},
    {W(CertificateNames, kSha256CertificateFile, "connector_sha256.crt")},
    {W(CertificateNames, kSha256KeyFile, "connector_sha256.key")},
    // Mount options.
    {W(MountOptionNames, kMountDrivePerDisk, "mountdriveperdisk")},
    {W(MountOptionNames, kSystemStateIgnoreP2vError, "systemstateignorep2verror")},
    {W(MountOptionNames, kThickEagerZeroProvisioned, "thickeagerzeroprovisioned")},
    // Cluster.
    {W(ClusterRemoteCallNames, kNodeName, "node-name")},
    {W(ClusterRemoteCallNames, kVersionValue, "2")},
    {W(ClusterStateRecordLabels, kPreviousActiveNodes, "Previous Active Nodes: ")},
    {W(ClusterStateRecordLabels, kEndOfRecord, "End Of Record")},
    {W(MsClusterWmiNames, kNamespace, "root\\mscluster")},
    {W(MsClusterWmiNames, kQueryCoreNetworkName,
       "select * from MSCluster_Resource where type = 'Network Name' and coreresource = 'true'")},
    {W(MsClusterWmiNames, kQueryExchangeDatabaseResources,
       "select * from MSCluster_Resource where type = 'Microsoft Exchange Database Instance'")},
    {W(MsClusterWmiNames, kQueryResourceGroupsOfType2, "select * from MSCluster_ResourceGroup where GroupType = '2'")},
    {W(MsClusterWmiNames, kVmId, "VmID")},
    {W(CbtRemoteFunctionNames, kFindVmHypervisors, "find-vm-hypervisors")},
    {W(CbtRemoteFunctionNames, kGetOldestBitmap, "get-oldest-bitmap")},
    {W(CbtRemoteFunctionNames, kGrainSize, "grain-size")},
    // WMI.
    {W(WmiNamespaceNames, kVirtualizationV2, "root\\virtualization\\v2")},
    {W(WmiNamespaceNames, kStorage, "root\\microsoft\\windows\\storage")},
    {W(HyperVWmiNames, kStorageAllocationSettingData, "MSVM_StorageAllocationSettingData")},
    {W(HyperVWmiNames, kRelPath, "__RELPATH")},
    {W(HyperVWmiNames, kNetworkAddressIpv4, "NetworkAddressIPv4")},
    {W(HyperVWmiNames, kV2SyntheticDvdDrive, "Microsoft:Hyper-V:Synthetic DVD Drive")},
    {W(HyperVWmiNames, kSubType2, "Microsoft:Hyper-V:SubType:2")},
    {W(HyperVWmiNames, kChildPartitionSnapshotPrefix, "Backup Using Child Partition Snapshot\\")},
    {W(HyperVWmiNames, kOnlinePrefix, "Online\\")},
    // Oracle scripts.
    {W(OracleScriptNames, kSeparatorTag, "TAL_SEPARATOR_TAG=")},
    {W(OracleScriptNames, kIpCommandLinux,
       "/sbin/ifconfig eth0 | grep \"inet addr\" | awk -F: '{print $2}' | awk '{print $1}'")},
    {W(OracleScriptNames, kIpCommandAix, "/usr/sbin/ifconfig en0 | grep -w inet | tr -s \" \" | cut -d\" \"  -f2")},
    {W(OracleScriptNames, kIpCommandSunOs, "/usr/sbin/host `hostname` | awk '{print $NF}'")},
    {W(OracleScriptNames, kGridKeeperFile, "/tal/touch/grid.keeper")},
    {W(OracleScriptNames, kAsmPmonCommand, "ps -ef | grep asm_pmon | grep -v grep")},
};

#undef W

// Covers the whole table in one test. A wrong word is recorded and the loop goes on, so a single
// run can list several mismatches.
TEST(VocabularyTest, SampleWordsHaveTheirWireText)
{
    for (const Sample& s : kSamples) {
        // Labels a failure in this pass with, for example, JobProtocolNames::kOk. The checks below
        // are the same statements for every row, so without the label a failure would not name its
        // constant.
        SCOPED_TRACE(std::string(s.word.group) + "::" + s.word.constant);
        // A fatal check: it returns from the test body, so the rows after a null constant are not
        // compared.
        ASSERT_NE(s.word.expected, nullptr);
        // Compares characters and not addresses, and does so exactly. Letter case and blanks
        // count, so "Previous Active Nodes: " without its last blank would fail.
        EXPECT_STREQ(s.word.expected, s.text);
    }
}

// Pins the lengths as numbers, apart from the spelling checks above. An edit that alters a
// constant and its sample together still fails here if the length changes. The closing zero is not
// counted by strlen.
TEST(VocabularyTest, LengthsThatCallersRelyOn)
{
    // The messenger strips the declaration and tests the prefixes by these lengths.
    EXPECT_EQ(std::strlen(JobProtocolNames::kXmlDeclaration), 38u);
    // The bracket and the element name make 16 characters, and the trailing blank is the 17th.
    EXPECT_EQ(std::strlen(JobProtocolNames::kHelloConnectorPrefix), 17u);
    // The same 16 characters, followed by the two of "/>".
    EXPECT_EQ(std::strlen(JobProtocolNames::kHelloConnectorEmptyElement), 18u);
    // A node's object path is the prefix, the name and a closing quote.
    EXPECT_EQ(std::strlen(MsClusterWmiNames::kNodePathPrefix), 21u);
    // With 21 characters the last index is 20, so this checks that the prefix ends with the quote
    // that opens the node's name.
    EXPECT_EQ(MsClusterWmiNames::kNodePathPrefix[20], '"');
}

// Both forms begin with the same 16 characters and differ only after them: a blank where
// attributes can follow, or "/>" for the empty element. A longer element name such as
// "<hello-connectors" therefore begins with neither.
TEST(VocabularyTest, ChallengeFreePrefixesAreTheTwoHelloForms)
{
    // Copied into strings because the array's entries, taken as bare pointers, would be compared
    // by address.
    std::vector<std::string> prefixes(std::begin(JobProtocolNames::kChallengeFreePrefixes),
                                      std::end(JobProtocolNames::kChallengeFreePrefixes));
    // Vector equality covers count, order and text together, so adding, dropping or swapping a
    // prefix fails.
    EXPECT_EQ(prefixes, (std::vector<std::string>{"<hello-connector ", "<hello-connector/>"}));
}

// These defaults are integers, unlike the NFS defaults further down, which are text.
TEST(VocabularyTest, ScriptTimeoutDefaults)
{
    EXPECT_EQ(JobProtocolNames::kDefaultVgSnapReserveSpace, 20);
    EXPECT_EQ(JobProtocolNames::kDefaultScriptInitTimeout, 120);
    // Freeze and unfreeze share the value 300 but are separate constants, so each has its own
    // check.
    EXPECT_EQ(JobProtocolNames::kDefaultScriptFreezeTimeout, 300);
    EXPECT_EQ(JobProtocolNames::kDefaultScriptUnfreezeTimeout, 300);
    EXPECT_EQ(JobProtocolNames::kDefaultScriptFinishTimeout, 60);
    // Comes from another group than the values above, and is the one constant in this test whose
    // name states its unit.
    EXPECT_EQ(ConnectorMgmtNames::kDefaultScriptTimeoutSeconds, 600);
}

// Checks the table as a set first and by position afterwards. Nineteen distinct whole numbers from
// 1 to 20 with 19 left out can only be 1 to 18 and 20, so the size, the gap and the two ends
// together prove the full list.
TEST(VocabularyTest, StorageOpcodesAreNumberedOneToTwentyWithoutNineteen)
{
    // A set folds equal numbers into one, so in a table of 19 rows a number used twice would leave
    // fewer than 19 entries.
    std::set<int> numbers;
    // Holds strings so that equal words count as one by their content. A set of bare pointers
    // would tell them apart by address.
    std::set<std::string> words;
    for (const auto& op : StorageMgmtNames::kOpcodes) {
        numbers.insert(op.number);
        words.insert(op.word);
    }
    EXPECT_EQ(numbers.size(), 19u);
    EXPECT_EQ(words.size(), 19u);
    EXPECT_EQ(numbers.count(19), 0u); // "optimlist" is the controller's own word
    // The set keeps its numbers sorted, so begin gives the smallest and rbegin the largest,
    // wherever their rows stand in the table.
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), 20);
    // From here on the position of a row matters, which the sets above cannot show.
    EXPECT_STREQ(StorageMgmtNames::kOpcodes[0].word, "scanluns");
    EXPECT_STREQ(StorageMgmtNames::kOpcodes[18].word, "executescript");
    // The gap at 19 shifts the numbering: the row at index 18 carries 20, not 19. A number has to
    // be read from its row and not worked out from the index.
    EXPECT_EQ(StorageMgmtNames::kOpcodes[18].number, 20);
}

// These opcodes start at 0, unlike the storage ones, and each number equals the position of its
// row.
TEST(VocabularyTest, PackageOpcodes)
{
    const std::pair<const char*, int> expected[] = {{"version", 0}, {"version-all", 1}, {"upload", 2}, {"validate", 3}};
    // Fatal because the loop takes its bound from the expected list and would read past the end of
    // a shorter table.
    ASSERT_EQ(std::size(ConnectorMgmtNames::kPackageOpcodes), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        // Word and number are checked separately for each row, so a failure shows which of the two
        // is wrong.
        EXPECT_STREQ(ConnectorMgmtNames::kPackageOpcodes[i].word, expected[i].first);
        EXPECT_EQ(ConnectorMgmtNames::kPackageOpcodes[i].number, expected[i].second);
    }
}

// The entries of kAll carry no names, so a value is known by its position alone. They are strings
// even where they look like numbers: "0600" would not equal "600".
TEST(VocabularyTest, NfsDefaultsInTheirFixedOrder)
{
    // Fifteen values, some of them repeated: "sys" at positions 0 and 5, "3" at 6 and 11, "60" at
    // 12 and 14. The value alone does not identify an entry, which is why a failure also prints
    // the position.
    const char* expected[] = {"sys",   "no_root_squash", "65534", "65534", "tcp", "sys", "3",
                              "32768", "32768",          "600",   "2",     "3",   "60",  "30",
                              "60"};
    // Equal lengths are a precondition of the loop. A default added to kAll must be entered in
    // this list too, at the same position.
    ASSERT_EQ(std::size(NfsOptionDefaults::kAll), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_STREQ(NfsOptionDefaults::kAll[i], expected[i]) << "position " << i;
}

// These constants are wide strings, so they cannot be rows of kSamples, whose fields point to
// char.
TEST(VocabularyTest, WideTexts)
{
    // Wrapping one side in std::wstring makes the comparison go by characters instead of
    // addresses. The dot is part of the suffix.
    EXPECT_EQ(std::wstring(BackupFileSuffixes::kBak), L".bak");
    EXPECT_EQ(std::wstring(BackupFileSuffixes::kTrn), L".trn");
    // The three file names start with the same ".Talvoro" and differ only after it, so each is
    // compared in full.
    EXPECT_EQ(std::wstring(CsvSlotFileNames::kLockFile), L".TalvoroCsvLock");
    EXPECT_EQ(std::wstring(CsvSlotFileNames::kIncrementalSlot), L".TalvoroIncrementalSlot");
    EXPECT_EQ(std::wstring(CsvSlotFileNames::kFullBackupSlot), L".TalvoroFullBackupSlot");
}

// These two names are used without a group, so they have no row in kSamples, where W joins a group
// and a name.
TEST(VocabularyTest, StandAloneValues)
{
    // Three characters of text, not the integer 660.
    EXPECT_STREQ(kSharedValue660, "660");
    EXPECT_STREQ(kTailBat, "tail.bat");
}

} // namespace
