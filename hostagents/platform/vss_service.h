#pragma once
// The Volume Shadow Copy Service as the agent's requestor reaches it: the backup-components object
// (CreateVssBackupComponents), its asynchronous operations (IVssAsync), the writers' metadata (IVssExamineWriterMetadata
// with IVssWMComponent, IVssWMFiledesc and IVssWMDependency) and the writers' status. Interfaces are shared pointers
// where COM counts references; texts that COM hands out as BSTRs are wide texts here.
//
// The writers of the host are fixture files under the platform root's vss/writers/, one readable file per writer
// (format in vss_writer_fixture.h), enumerated in the order of their file names. How an asynchronous operation
// ends is said by vss/async.conf ("<call>=finished|cancelled|pending|<failure HRESULT>", finished when absent).
// Every call fails on demand through the fault point of its name ("GatherWriterMetadata", "GetComponent", ...);
// the fault's code is the call's result.
#include "hostagents/platform/com.h"
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class IVssEnumObject;
struct VSS_SNAPSHOT_PROP;

constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;
constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
constexpr HRESULT VSS_E_UNEXPECTED = static_cast<HRESULT>(0x80042302);
constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
constexpr HRESULT VSS_E_OBJECT_ALREADY_EXISTS = static_cast<HRESULT>(0x8004230D);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER = static_cast<HRESULT>(0x8004230E);
constexpr HRESULT VSS_E_FLUSH_WRITES_TIMEOUT = static_cast<HRESULT>(0x80042313);
constexpr HRESULT VSS_E_HOLD_WRITES_TIMEOUT = static_cast<HRESULT>(0x80042314);
constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = static_cast<HRESULT>(0x80042316);
constexpr HRESULT VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED = static_cast<HRESULT>(0x80042317);
constexpr HRESULT VSS_E_NESTED_VOLUME_LIMIT = static_cast<HRESULT>(0x8004232C);
constexpr HRESULT VSS_E_NOT_SUPPORTED = static_cast<HRESULT>(0x8004232F);
constexpr HRESULT VSS_E_WRITERERROR_RETRYABLE = static_cast<HRESULT>(0x800423F3);
constexpr HRESULT VSS_E_WRITERERROR_NONRETRYABLE = static_cast<HRESULT>(0x800423F4);

constexpr int32_t VSS_RS_NONE = 1;
constexpr int32_t VSS_RS_ALL = 2;

constexpr int32_t VSS_CTX_BACKUP = 0;
constexpr int32_t VSS_CTX_ALL = static_cast<int32_t>(0xFFFFFFFF);
// Snapshots of a context with this attribute outlive their backup-components object; others end with it.
constexpr int32_t VSS_VOLSNAP_ATTR_PERSISTENT = 0x1;
constexpr int32_t VSS_CTX_APP_ROLLBACK = 0x9;
constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFF;

enum VSS_BACKUP_TYPE : int32_t {
    VSS_BT_UNDEFINED = 0,
    VSS_BT_FULL = 1,
    VSS_BT_INCREMENTAL = 2,
    VSS_BT_DIFFERENTIAL = 3,
    VSS_BT_LOG = 4,
    VSS_BT_COPY = 5,
    VSS_BT_OTHER = 6,
};

enum VSS_USAGE_TYPE : int32_t {
    VSS_UT_UNDEFINED = 0,
    VSS_UT_BOOTABLESYSTEMSTATE = 1,
    VSS_UT_SYSTEMSERVICE = 2,
    VSS_UT_USERDATA = 3,
    VSS_UT_OTHER = 4,
};

enum VSS_SOURCE_TYPE : int32_t {
    VSS_ST_UNDEFINED = 0,
    VSS_ST_TRANSACTEDDB = 1,
    VSS_ST_NONTRANSACTEDDB = 2,
    VSS_ST_OTHER = 3,
};

enum VSS_WRITERRESTORE_ENUM : int32_t {
    VSS_WRE_UNDEFINED = 0,
    VSS_WRE_NEVER = 1,
    VSS_WRE_IF_REPLACE_FAILS = 2,
    VSS_WRE_ALWAYS = 3,
};

enum VSS_COMPONENT_TYPE : int32_t {
    VSS_CT_UNDEFINED = 0,
    VSS_CT_DATABASE = 1,
    VSS_CT_FILEGROUP = 2,
};

// VSS_WRITER_STATE: 0 unknown, 1 stable, 2 to 5 waiting, 6 to 15 failed at a phase.
using VSS_WRITER_STATE = int32_t;
constexpr VSS_WRITER_STATE VSS_WS_STABLE = 1;
constexpr VSS_WRITER_STATE VSS_WS_FAILED_AT_PRE_RESTORE = 13;

// IVssAsync. Wait blocks until the operation ends or `milliseconds` have passed (INFINITE_WAIT: no limit); an
// operation that is still pending then answers HRESULT_FROM_WIN32(ERROR_TIMEOUT). QueryStatus gives
// VSS_S_ASYNC_FINISHED, VSS_S_ASYNC_CANCELLED, VSS_S_ASYNC_PENDING or the operation's failure. Fault points "Wait",
// "QueryStatus", "Cancel".
class VssAsync {
public:
    virtual ~VssAsync() = default;
    virtual HRESULT wait(uint32_t milliseconds) = 0;
    virtual HRESULT queryStatus(HRESULT& status) = 0;
    virtual HRESULT cancel() = 0;
};

// IVssWMFiledesc. Fault points "GetPath", "GetFilespec", "GetAlternateLocation", "GetRecursive".
class VssWMFiledesc {
public:
    virtual ~VssWMFiledesc() = default;
    virtual HRESULT getPath(std::wstring& path) = 0;
    virtual HRESULT getFilespec(std::wstring& spec) = 0;
    virtual HRESULT getAlternateLocation(std::wstring& location) = 0;
    virtual HRESULT getRecursive(bool& recursive) = 0;
};

// IVssWMDependency. Fault points "GetWriterId", "GetLogicalPath", "GetComponentName".
class VssWMDependency {
public:
    virtual ~VssWMDependency() = default;
    virtual HRESULT getWriterId(GUID& writerId) = 0;
    virtual HRESULT getLogicalPath(std::wstring& logicalPath) = 0;
    virtual HRESULT getComponentName(std::wstring& name) = 0;
};

// VSS_COMPONENTINFO: what GetComponentInfo describes.
struct VssComponentInfo {
    VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
    std::wstring logicalPath;
    std::wstring componentName;
    std::wstring caption;
    bool restoreMetadata = false;
    bool notifyOnBackupComplete = false;
    bool selectable = false;
    bool selectableForRestore = false;
    uint32_t componentFlags = 0;
    uint32_t fileCount = 0;
    uint32_t databaseFileCount = 0;
    uint32_t logFileCount = 0;
    uint32_t dependencyCount = 0;
};

// IVssWMComponent. An index past the list answers E_INVALIDARG. Fault points "GetComponentInfo", "GetFile",
// "GetDatabaseFile", "GetDatabaseLogFile", "GetDependency".
class VssWMComponent {
public:
    virtual ~VssWMComponent() = default;
    virtual HRESULT getComponentInfo(VssComponentInfo& info) = 0;
    virtual HRESULT getFile(uint32_t index, std::shared_ptr<VssWMFiledesc>& file) = 0;
    virtual HRESULT getDatabaseFile(uint32_t index, std::shared_ptr<VssWMFiledesc>& file) = 0;
    virtual HRESULT getDatabaseLogFile(uint32_t index, std::shared_ptr<VssWMFiledesc>& file) = 0;
    virtual HRESULT getDependency(uint32_t index, std::shared_ptr<VssWMDependency>& dependency) = 0;
};

// IVssExamineWriterMetadata. Fault points "GetIdentity", "GetRestoreMethod", "GetBackupSchema", "GetFileCounts",
// "GetComponent", "GetExcludeFile", "SaveAsXML".
class VssExamineWriterMetadata {
public:
    virtual ~VssExamineWriterMetadata() = default;
    virtual HRESULT getIdentity(GUID& instanceId, GUID& writerId, std::wstring& writerName, VSS_USAGE_TYPE& usage,
                                VSS_SOURCE_TYPE& source) = 0;
    virtual HRESULT getRestoreMethod(int32_t& method, std::wstring& service, std::wstring& userProcedure,
                                     VSS_WRITERRESTORE_ENUM& writerRestore, bool& rebootRequired,
                                     uint32_t& mappings) = 0;
    virtual HRESULT getBackupSchema(uint32_t& schema) = 0;
    virtual HRESULT getFileCounts(uint32_t& includeFiles, uint32_t& excludeFiles, uint32_t& components) = 0;
    virtual HRESULT getComponent(uint32_t index, std::shared_ptr<VssWMComponent>& component) = 0;
    virtual HRESULT getExcludeFile(uint32_t index, std::shared_ptr<VssWMFiledesc>& file) = 0;
    virtual HRESULT saveAsXml(std::wstring& xml) = 0;
};

// IVssComponent of a backup-components document. Fault points "GetComponentName", "GetLogicalPath",
// "GetComponentType".
class VssComponent {
public:
    virtual ~VssComponent() = default;
    virtual HRESULT getComponentName(std::wstring& name) = 0;
    virtual HRESULT getLogicalPath(std::wstring& logicalPath) = 0;
    virtual HRESULT getComponentType(VSS_COMPONENT_TYPE& type) = 0;
};

// IVssWriterComponents of a backup-components document. Fault points "GetComponentCount", "GetComponent",
// "GetWriterInfo".
class VssWriterComponents {
public:
    virtual ~VssWriterComponents() = default;
    virtual HRESULT getWriterInfo(GUID& instanceId, GUID& writerId) = 0;
    virtual HRESULT getComponentCount(uint32_t& count) = 0;
    virtual HRESULT getComponent(uint32_t index, std::shared_ptr<VssComponent>& component) = 0;
};

// One entry of GetWriterStatus.
struct VssWriterStatus {
    GUID instanceId{};
    GUID writerId{};
    std::wstring writerName;
    VSS_WRITER_STATE state = 0;
    HRESULT failure = S_OK;
};

// IVssBackupComponents, as far as writer gathering and writer status go. The order VSS imposes is kept: writer
// metadata and status are asked for only after InitializeForBackup or InitializeForRestore (else VSS_E_BAD_STATE),
// and their counts and entries only after the gathering finished (else VSS_E_BAD_STATE). Fault points of the call
// names: "InitializeForBackup", "InitializeForRestore", "SetContext", "SetBackupState", "GatherWriterMetadata",
// "GetWriterMetadataCount", "GetWriterMetadata", "FreeWriterMetadata", "GatherWriterStatus",
// "GetWriterStatusCount", "GetWriterStatus", "FreeWriterStatus".
class VssBackupComponents {
public:
    virtual ~VssBackupComponents() = default;
    virtual HRESULT initializeForBackup() = 0;
    virtual HRESULT initializeForRestore(const std::wstring& backupComponentsXml) = 0;
    virtual HRESULT setContext(int32_t context) = 0;
    virtual HRESULT setBackupState(bool selectComponents, bool bootableSystemState, VSS_BACKUP_TYPE type,
                                   bool partialFileSupport) = 0;
    virtual HRESULT gatherWriterMetadata(std::shared_ptr<VssAsync>& async) = 0;
    virtual HRESULT getWriterMetadataCount(uint32_t& count) = 0;
    virtual HRESULT getWriterMetadata(uint32_t index, GUID& instanceId,
                                      std::shared_ptr<VssExamineWriterMetadata>& metadata) = 0;
    virtual HRESULT freeWriterMetadata() = 0;
    virtual HRESULT gatherWriterStatus(std::shared_ptr<VssAsync>& async) = 0;
    virtual HRESULT getWriterStatusCount(uint32_t& count) = 0;
    virtual HRESULT getWriterStatus(uint32_t index, VssWriterStatus& status) = 0;
    virtual HRESULT freeWriterStatus() = 0;

    // The snapshot set, after InitializeForBackup. StartSnapshotSet: VSS_E_SNAPSHOT_SET_IN_PROGRESS while this or
    // another object of the process has a set between its start and its end. AddToSnapshotSet: with a provider id,
    // that provider (VSS_E_PROVIDER_NOT_REGISTERED, VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER); with GUID_NULL the
    // first provider whose IsVolumeSupported answers yes, software providers (the agent's own among them) before
    // the system's (VSS_E_VOLUME_NOT_SUPPORTED); a volume twice VSS_E_OBJECT_ALREADY_EXISTS. The stand-in's system
    // provider ({b5946137-7b9f-4925-af80-51abd60b20d5}) takes every volume with a folder that is not cluster-shared,
    // the CSV provider ({400a2ff4-5eb1-44b0-8a05-1fcac0bcf9ff}) the cluster-shared ones; both copy the volume at
    // the commit (vss_snapshot_store.h). DoSnapshotSet, after PrepareForBackup, runs the providers on a thread of
    // its own in the order VSS calls them (end prepare, pre-commit, commit, post-commit, pre-final and post-final
    // commit; abort after a failure); its operation ends when they have. Fault points of the call names, and
    // "SaveAsXML(BackupComponents)" for the document.
    virtual HRESULT startSnapshotSet(GUID& snapshotSetId) = 0;
    virtual HRESULT addToSnapshotSet(const std::wstring& volumeName, const GUID& providerId, GUID& snapshotId) = 0;
    // Components of the backup; an unknown writer (neither instance nor writer id gathered) is E_INVALIDARG.
    virtual HRESULT addComponent(const GUID& instanceId, const GUID& writerId, VSS_COMPONENT_TYPE type,
                                 const std::wstring& logicalPath, const std::wstring& name) = 0;
    virtual HRESULT setBackupSucceeded(const GUID& instanceId, const GUID& writerId, VSS_COMPONENT_TYPE type,
                                       const std::wstring& logicalPath, const std::wstring& name, bool succeeded) = 0;
    virtual HRESULT prepareForBackup(std::shared_ptr<VssAsync>& async) = 0;
    virtual HRESULT doSnapshotSet(std::shared_ptr<VssAsync>& async) = 0;
    virtual HRESULT backupComplete(std::shared_ptr<VssAsync>& async) = 0;
    // Ends the set in progress; its snapshots already committed are deleted.
    virtual HRESULT abortBackup() = 0;
    // The backup-components document: the components added with their outcome, and the snapshots of the set.
    virtual HRESULT saveAsXml(std::wstring& xml) = 0;

    // Snapshots of any process that outlived their objects are found in the catalog. DeleteSnapshots of a set
    // (VSS_OBJECT_SNAPSHOT_SET) or one snapshot (VSS_OBJECT_SNAPSHOT): VSS_E_OBJECT_NOT_FOUND when none matches.
    virtual HRESULT deleteSnapshots(const GUID& sourceObjectId, int32_t sourceObjectType, bool forceDelete,
                                    int32_t& deletedSnapshots, GUID& nondeletedSnapshotId) = 0;
    // Query of all snapshots (GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT); other queries E_INVALIDARG.
    virtual HRESULT query(const GUID& queriedObjectId, int32_t queriedObjectType, int32_t returnedObjectsType,
                          IVssEnumObject** enumerator) = 0;
    // Puts the snapshot's volume back as the snapshot holds it; VSS_E_OBJECT_NOT_FOUND for an unknown snapshot,
    // VSS_E_NOT_SUPPORTED for one without a copy (the agent's own provider makes none).
    virtual HRESULT revertToSnapshot(const GUID& snapshotId, bool forceDismount) = 0;
    // A catalogued snapshot's properties; VSS_E_OBJECT_NOT_FOUND for an unknown one.
    virtual HRESULT getSnapshotProperties(const GUID& snapshotId, VSS_SNAPSHOT_PROP& properties) = 0;

    // The restore side, after InitializeForRestore (else VSS_E_BAD_STATE), which takes the document the stand-in's
    // SaveAsXML wrote (else VSS_E_INVALID_XML_DOCUMENT). GetWriterComponents answers the document's writers with
    // their components. The calls that name a component need one of the document (writer class id, logical path
    // and name; VSS_E_OBJECT_NOT_FOUND otherwise); each call is recorded in vss/restore.log
    // (vss_restore_document.h). PreRestore and PostRestore end as vss/async.conf says; the writers' status in
    // this phase is their "status.restore" line. Fault points of the call names.
    virtual HRESULT getWriterComponentsCount(uint32_t& count) = 0;
    virtual HRESULT getWriterComponents(uint32_t index, std::shared_ptr<VssWriterComponents>& components) = 0;
    virtual HRESULT setSelectedForRestore(const GUID& writerId, VSS_COMPONENT_TYPE type,
                                          const std::wstring& logicalPath, const std::wstring& name,
                                          bool selected) = 0;
    virtual HRESULT setAdditionalRestores(const GUID& writerId, VSS_COMPONENT_TYPE type,
                                          const std::wstring& logicalPath, const std::wstring& name,
                                          bool additionalRestores) = 0;
    virtual HRESULT setRestoreOptions(const GUID& writerId, VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                                      const std::wstring& name, const std::wstring& options) = 0;
    virtual HRESULT addNewTarget(const GUID& writerId, VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                                 const std::wstring& name, const std::wstring& path, const std::wstring& fileSpec,
                                 bool recursive, const std::wstring& alternatePath) = 0;
    virtual HRESULT preRestore(std::shared_ptr<VssAsync>& async) = 0;
    // VSS_RESTORE_STATUS: 1 none restored (VSS_RS_NONE), 2 all (VSS_RS_ALL), 3 failed.
    virtual HRESULT setFileRestoreStatus(const GUID& writerId, VSS_COMPONENT_TYPE type,
                                         const std::wstring& logicalPath, const std::wstring& name,
                                         int32_t status) = 0;
    virtual HRESULT postRestore(std::shared_ptr<VssAsync>& async) = 0;
};

// CreateVssBackupComponents. Fault point "CreateVssBackupComponents".
HRESULT createVssBackupComponents(std::shared_ptr<VssBackupComponents>& components);

// Tests may stand their own backup-components object in; an empty function restores the stand-in above.
using VssBackupComponentsFactory = std::function<HRESULT(std::shared_ptr<VssBackupComponents>& components)>;
void setVssBackupComponentsFactory(VssBackupComponentsFactory factory);

} // namespace platform
