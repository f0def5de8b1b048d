/*
 * Plays the VSS requestor's side with objects that answer from fixture files, a parsed backup
 * document and a snapshot set. createVssBackupComponents gives out a session, which is initialised
 * once, for backup or for restore, and its phase then decides which calls are accepted. A backup
 * gathers writers, starts a set, adds components, prepares, takes the snapshot and completes; a
 * restore reads the document's components and logs what is asked of them. The smaller objects
 * handed out hold copies of their data, so later calls on the session do not change them.
 */
#include "hostagents/platform/vss_service.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/vss_restore_document.h"
#include "hostagents/platform/vss_snapshot_set.h"
#include "hostagents/platform/vss_writer_fixture.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace platform {

namespace {

// How the fixture says an asynchronous call ends: vss/async.conf, "<call>=finished|cancelled|pending|<HRESULT>".
HRESULT scriptedOutcome(const std::string& call)
{
    std::string text;
    // Without a script file the calls simply finish, so a fixture needs lines just for those that
    // should end otherwise.
    if (!readWholeFile(platformPath("vss/async.conf"), text))
        return VSS_S_ASYNC_FINISHED;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a newline moves start to the end of the text, which ends the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        // Trailing spaces, or the carriage return of a CRLF file, would keep the words below from
        // matching, and the line would then be tried as a number.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        // The equals sign is part of the prefix, so a call whose name merely begins with this one
        // does not match. The first matching line decides, and later ones are not read.
        if (line.rfind(call + "=", 0) != 0)
            continue;
        std::string outcome = line.substr(call.size() + 1);
        if (outcome == "cancelled")
            return VSS_S_ASYNC_CANCELLED;
        if (outcome == "pending")
            return VSS_S_ASYNC_PENDING;
        if (outcome == "finished")
            return VSS_S_ASYNC_FINISHED;
        try {
            // Base 0 takes decimal and hexadecimal: DoSnapshotSet=0x80042306 gives
            // VSS_E_PROVIDER_VETO. stoul returns 64 bits on 64-bit Linux, so the value is first
            // cut to the 32 bits of an HRESULT. An empty outcome throws and lands in the handler.
            return static_cast<HRESULT>(static_cast<uint32_t>(std::stoul(outcome, nullptr, 0)));
        } catch (...) {
            return VSS_E_UNEXPECTED; // a fixture line that says nothing sensible fails the call loudly
        }
    }
    return VSS_S_ASYNC_FINISHED;
}

// The stand-in's operations end when they are started; a pending one ends only when cancelled.
class StandInAsync : public VssAsync {
public:
    // The outcome is fixed here; afterwards the status can change just once, from pending to
    // cancelled.
    explicit StandInAsync(HRESULT outcome) : status_(outcome) {}

    // S_OK means that the operation has ended, in failure too; how it ended comes from
    // queryStatus. A pending operation with a limit of 5000 sleeps 5000 ms and gives the timeout
    // error, unless cancel came meanwhile; an unlimited wait looks again once a second. The mutex
    // is free during the sleep, or cancel could not get in.
    HRESULT wait(uint32_t milliseconds) override
    {
        if (std::optional<HRESULT> fault = faultOf("Wait"))
            return *fault;
        if (currentStatus() != VSS_S_ASYNC_PENDING)
            return S_OK;
        // Nothing will finish the operation: the caller's whole limit passes, then the wait gives up.
        if (milliseconds == INFINITE_WAIT)
            while (currentStatus() == VSS_S_ASYNC_PENDING)
                sleepMs(1000);
        else
            sleepMs(milliseconds);
        // A cancel during a limited wait is noticed here, after the full limit has passed, and
        // turns the timeout into S_OK.
        return currentStatus() == VSS_S_ASYNC_PENDING ? hresultFromWin32(ERROR_TIMEOUT) : S_OK;
    }
    // The return value tells whether the question was answered, and status how the operation
    // stands: a failed operation still gives S_OK here.
    HRESULT queryStatus(HRESULT& status) override
    {
        if (std::optional<HRESULT> fault = faultOf("QueryStatus"))
            return *fault;
        status = currentStatus();
        return S_OK;
    }
    HRESULT cancel() override
    {
        if (std::optional<HRESULT> fault = faultOf("Cancel"))
            return *fault;
        // Test and change share one lock, so of two cancels at the same time one changes the
        // status and the other gets VSS_S_ASYNC_FINISHED, as does a cancel after the end.
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != VSS_S_ASYNC_PENDING)
            return VSS_S_ASYNC_FINISHED;
        status_ = VSS_S_ASYNC_CANCELLED;
        return S_OK;
    }

private:
    // Takes the lock itself and must not be called with mutex_ held, because std::mutex is not
    // recursive; cancel, which holds it, reads status_ directly.
    HRESULT currentStatus()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }

    std::mutex mutex_;
    HRESULT status_;
};

// Owns a copy of one file entry, so it stays valid after the component or writer object it came
// from is released.
class StandInFiledesc : public VssWMFiledesc {
public:
    explicit StandInFiledesc(VssFixtureFile file) : file_(std::move(file)) {}

    HRESULT getPath(std::wstring& path) override { return answer("GetPath", file_.path, path); }
    HRESULT getFilespec(std::wstring& spec) override { return answer("GetFilespec", file_.spec, spec); }
    HRESULT getAlternateLocation(std::wstring& location) override
    {
        return answer("GetAlternateLocation", file_.alternateLocation, location);
    }
    HRESULT getRecursive(bool& recursive) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetRecursive"))
            return *fault;
        recursive = file_.recursive;
        return S_OK;
    }

private:
    // Shared by the three text getters. The fault point comes first, so on a fault out keeps its
    // old value.
    static HRESULT answer(const char* call, const std::wstring& value, std::wstring& out)
    {
        if (std::optional<HRESULT> fault = faultOf(call))
            return *fault;
        out = value;
        return S_OK;
    }

    VssFixtureFile file_;
};

// Names the writer and component that another component depends on. Its GetLogicalPath and
// GetComponentName fault names are also used by StandInDocumentComponent, so a fault set under
// either name can hit both classes.
class StandInDependency : public VssWMDependency {
public:
    explicit StandInDependency(VssFixtureDependency dependency) : dependency_(std::move(dependency)) {}

    HRESULT getWriterId(GUID& writerId) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetWriterId"))
            return *fault;
        writerId = dependency_.writerId;
        return S_OK;
    }
    HRESULT getLogicalPath(std::wstring& logicalPath) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetLogicalPath"))
            return *fault;
        logicalPath = dependency_.logicalPath;
        return S_OK;
    }
    HRESULT getComponentName(std::wstring& name) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetComponentName"))
            return *fault;
        name = dependency_.componentName;
        return S_OK;
    }

private:
    VssFixtureDependency dependency_;
};

// Common body of the indexed file getters of components and writers. With two files, indexes 0 and
// 1 are valid and 2 gives E_INVALIDARG with file left alone; an empty list refuses index 0 as
// well.
HRESULT fileAt(const char* call, const std::vector<VssFixtureFile>& files, uint32_t index,
               std::shared_ptr<VssWMFiledesc>& file)
{
    if (std::optional<HRESULT> fault = faultOf(call))
        return *fault;
    if (index >= files.size())
        return E_INVALIDARG;
    file = std::make_shared<StandInFiledesc>(files[index]);
    return S_OK;
}

// A component as its writer's metadata describes it. The counts from getComponentInfo are the
// sizes of the lists that the indexed getters read, so a caller can loop from 0 up to each count
// without meeting E_INVALIDARG.
class StandInComponent : public VssWMComponent {
public:
    explicit StandInComponent(VssFixtureComponent component) : component_(std::move(component)) {}

    HRESULT getComponentInfo(VssComponentInfo& info) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetComponentInfo"))
            return *fault;
        // Starting from a fresh record keeps whatever the caller had in info from surviving in a
        // field not set below.
        info = VssComponentInfo();
        info.type = static_cast<VSS_COMPONENT_TYPE>(component_.type);
        info.logicalPath = component_.logicalPath;
        info.componentName = component_.name;
        info.caption = component_.caption;
        info.notifyOnBackupComplete = component_.notifyOnBackupComplete;
        info.selectable = component_.selectable;
        info.selectableForRestore = component_.selectableForRestore;
        info.fileCount = static_cast<uint32_t>(component_.files.size());
        info.databaseFileCount = static_cast<uint32_t>(component_.databaseFiles.size());
        info.logFileCount = static_cast<uint32_t>(component_.logFiles.size());
        info.dependencyCount = static_cast<uint32_t>(component_.dependencies.size());
        return S_OK;
    }
    HRESULT getFile(uint32_t index, std::shared_ptr<VssWMFiledesc>& file) override
    {
        return fileAt("GetFile", component_.files, index, file);
    }
    HRESULT getDatabaseFile(uint32_t index, std::shared_ptr<VssWMFiledesc>& file) override
    {
        return fileAt("GetDatabaseFile", component_.databaseFiles, index, file);
    }
    HRESULT getDatabaseLogFile(uint32_t index, std::shared_ptr<VssWMFiledesc>& file) override
    {
        return fileAt("GetDatabaseLogFile", component_.logFiles, index, file);
    }
    HRESULT getDependency(uint32_t index, std::shared_ptr<VssWMDependency>& dependency) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetDependency"))
            return *fault;
        if (index >= component_.dependencies.size())
            return E_INVALIDARG;
        dependency = std::make_shared<StandInDependency>(component_.dependencies[index]);
        return S_OK;
    }

private:
    VssFixtureComponent component_;
};

// Covers the characters that would break a double-quoted attribute value; an apostrophe needs no
// escape there. Going byte by byte through UTF-8 works because the bytes of multi-byte characters
// are 0x80 or above and cannot equal one of these four.
std::string xmlEscaped(const std::wstring& text)
{
    std::string out;
    for (char c : toUtf8(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// One writer's metadata, answered from a copy made when it was asked for. A later gathering
// replaces the session's writers, but not what this object reports.
class StandInExamineWriterMetadata : public VssExamineWriterMetadata {
public:
    explicit StandInExamineWriterMetadata(VssFixtureWriter writer) : writer_(std::move(writer)) {}

    HRESULT getIdentity(GUID& instanceId, GUID& writerId, std::wstring& writerName, VSS_USAGE_TYPE& usage,
                        VSS_SOURCE_TYPE& source) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetIdentity"))
            return *fault;
        instanceId = writer_.instanceId;
        writerId = writer_.writerId;
        writerName = writer_.name;
        usage = static_cast<VSS_USAGE_TYPE>(writer_.usage);
        source = static_cast<VSS_SOURCE_TYPE>(writer_.source);
        return S_OK;
    }
    // The fixture supplies the method, the writer-restore value and the reboot flag. Service, user
    // procedure and mappings are reported as empty, and they are still written so that no value of
    // an earlier call stays behind.
    HRESULT getRestoreMethod(int32_t& method, std::wstring& service, std::wstring& userProcedure,
                             VSS_WRITERRESTORE_ENUM& writerRestore, bool& rebootRequired, uint32_t& mappings) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetRestoreMethod"))
            return *fault;
        method = writer_.restoreMethod;
        service.clear();
        userProcedure.clear();
        writerRestore = static_cast<VSS_WRITERRESTORE_ENUM>(writer_.writerRestore);
        rebootRequired = writer_.rebootRequired;
        mappings = 0;
        return S_OK;
    }
    HRESULT getBackupSchema(uint32_t& schema) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetBackupSchema"))
            return *fault;
        schema = writer_.backupSchema;
        return S_OK;
    }
    // The include count is fixed at 0, and the class has no getter for such files. The other two
    // counts bound the indexes of getExcludeFile and getComponent.
    HRESULT getFileCounts(uint32_t& includeFiles, uint32_t& excludeFiles, uint32_t& components) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetFileCounts"))
            return *fault;
        includeFiles = 0;
        excludeFiles = static_cast<uint32_t>(writer_.excludeFiles.size());
        components = static_cast<uint32_t>(writer_.components.size());
        return S_OK;
    }
    HRESULT getComponent(uint32_t index, std::shared_ptr<VssWMComponent>& component) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetComponent"))
            return *fault;
        if (index >= writer_.components.size())
            return E_INVALIDARG;
        component = std::make_shared<StandInComponent>(writer_.components[index]);
        return S_OK;
    }
    HRESULT getExcludeFile(uint32_t index, std::shared_ptr<VssWMFiledesc>& file) override
    {
        return fileAt("GetExcludeFile", writer_.excludeFiles, index, file);
    }
    // Gives a short form: the writer's name and ids, and for each component its name, path and
    // caption. Files, dependencies and the restore method are not in it. Its root is
    // WRITER_METADATA, so parseVssBackupDocument, which wants BACKUP_COMPONENTS, refuses this
    // text.
    HRESULT saveAsXml(std::wstring& xml) override
    {
        if (std::optional<HRESULT> fault = faultOf("SaveAsXML"))
            return *fault;
        std::string text = "<WRITER_METADATA writerName=\"" + xmlEscaped(writer_.name) + "\" writerId=\"" +
                           guidText(writer_.writerId) + "\" instanceId=\"" + guidText(writer_.instanceId) + "\">";
        for (const VssFixtureComponent& component : writer_.components)
            text += "<COMPONENT componentName=\"" + xmlEscaped(component.name) + "\" logicalPath=\"" +
                    xmlEscaped(component.logicalPath) + "\" caption=\"" + xmlEscaped(component.caption) + "\"/>";
        text += "</WRITER_METADATA>";
        xml = fromUtf8(text);
        return S_OK;
    }

private:
    VssFixtureWriter writer_;
};

// A component as the restore document names it, with the three facts the parser keeps. Unlike
// StandInComponent it knows nothing of files or dependencies.
class StandInDocumentComponent : public VssComponent {
public:
    explicit StandInDocumentComponent(VssDocumentComponent component) : component_(std::move(component)) {}

    HRESULT getComponentName(std::wstring& name) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetComponentName"))
            return *fault;
        name = component_.name;
        return S_OK;
    }
    HRESULT getLogicalPath(std::wstring& logicalPath) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetLogicalPath"))
            return *fault;
        logicalPath = component_.logicalPath;
        return S_OK;
    }
    HRESULT getComponentType(VSS_COMPONENT_TYPE& type) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetComponentType"))
            return *fault;
        // The parser lets through types 1 and 2 alone, so the cast meets no other number.
        type = static_cast<VSS_COMPONENT_TYPE>(component_.type);
        return S_OK;
    }

private:
    VssDocumentComponent component_;
};

// One writer of the restore document. The parser creates a writer together with its first
// component, so the count given here is at least 1.
class StandInWriterComponents : public VssWriterComponents {
public:
    explicit StandInWriterComponents(VssDocumentWriter writer) : writer_(std::move(writer)) {}

    HRESULT getWriterInfo(GUID& instanceId, GUID& writerId) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetWriterInfo"))
            return *fault;
        instanceId = writer_.instanceId;
        writerId = writer_.writerId;
        return S_OK;
    }
    HRESULT getComponentCount(uint32_t& count) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetComponentCount"))
            return *fault;
        count = static_cast<uint32_t>(writer_.components.size());
        return S_OK;
    }
    HRESULT getComponent(uint32_t index, std::shared_ptr<VssComponent>& component) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetComponent"))
            return *fault;
        if (index >= writer_.components.size())
            return E_INVALIDARG;
        component = std::make_shared<StandInDocumentComponent>(writer_.components[index]);
        return S_OK;
    }

private:
    VssDocumentWriter writer_;
};

// The cast hands to_wstring a plain integer; the restore log carries component types in this form.
std::wstring componentTypeText(VSS_COMPONENT_TYPE type) { return std::to_wstring(static_cast<int32_t>(type)); }

// One requestor session. phase_ starts empty and moves once, to identify or to restore, and
// nothing moves it back, so a second initialisation gives VSS_E_BAD_STATE, as do calls that
// require the other phase. The gathered and prepared flags guard the later steps within a phase.
// The class takes no lock around its fields, so calls on one session must not overlap.
class StandInBackupComponents : public VssBackupComponents {
public:
    HRESULT initializeForBackup() override
    {
        if (std::optional<HRESULT> fault = faultOf("InitializeForBackup"))
            return *fault;
        if (!phase_.empty())
            return VSS_E_BAD_STATE;
        phase_ = "identify";
        return S_OK;
    }
    HRESULT initializeForRestore(const std::wstring& backupComponentsXml) override
    {
        if (std::optional<HRESULT> fault = faultOf("InitializeForRestore"))
            return *fault;
        if (!phase_.empty())
            return VSS_E_BAD_STATE;
        // The parser fills documentWriters_ on success alone, and phase_ is set after it, so a
        // refused document leaves the session uninitialised and open to another attempt.
        if (!parseVssBackupDocument(backupComponentsXml, documentWriters_))
            return VSS_E_INVALID_XML_DOCUMENT;
        phase_ = "restore";
        return S_OK;
    }
    HRESULT setContext(int32_t context) override
    {
        if (std::optional<HRESULT> fault = faultOf("SetContext"))
            return *fault;
        if (phase_ != "identify")
            return VSS_E_BAD_STATE;
        snapshotSet_.setContext(context);
        return S_OK;
    }
    // A check without an effect: the phase and the range of the backup type are tested, nothing is
    // stored, and the three flags are not looked at.
    HRESULT setBackupState(bool, bool, VSS_BACKUP_TYPE type, bool) override
    {
        if (std::optional<HRESULT> fault = faultOf("SetBackupState"))
            return *fault;
        if (phase_ != "identify")
            return VSS_E_BAD_STATE;
        if (type < VSS_BT_UNDEFINED || type > VSS_BT_OTHER)
            return E_INVALIDARG;
        return S_OK;
    }
    HRESULT gatherWriterMetadata(std::shared_ptr<VssAsync>& async) override
    {
        return gather("GatherWriterMetadata", metadataGathered_, async);
    }
    HRESULT getWriterMetadataCount(uint32_t& count) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetWriterMetadataCount"))
            return *fault;
        // A gathering that failed, was cancelled or is still pending leaves the flag false, so the
        // caller gets an error and not a count that looks valid.
        if (!metadataGathered_)
            return VSS_E_BAD_STATE;
        count = static_cast<uint32_t>(writers_.size());
        return S_OK;
    }
    HRESULT getWriterMetadata(uint32_t index, GUID& instanceId,
                              std::shared_ptr<VssExamineWriterMetadata>& metadata) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetWriterMetadata"))
            return *fault;
        if (!metadataGathered_)
            return VSS_E_BAD_STATE;
        if (index >= writers_.size())
            return E_INVALIDARG;
        instanceId = writers_[index].instanceId;
        metadata = std::make_shared<StandInExamineWriterMetadata>(writers_[index]);
        return S_OK;
    }
    // Closes the metadata getters without emptying writers_, because the status getters and
    // addComponent go on using the same list.
    HRESULT freeWriterMetadata() override
    {
        if (std::optional<HRESULT> fault = faultOf("FreeWriterMetadata"))
            return *fault;
        metadataGathered_ = false;
        return S_OK;
    }
    HRESULT gatherWriterStatus(std::shared_ptr<VssAsync>& async) override
    {
        return gather("GatherWriterStatus", statusGathered_, async);
    }
    HRESULT getWriterStatusCount(uint32_t& count) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetWriterStatusCount"))
            return *fault;
        if (!statusGathered_)
            return VSS_E_BAD_STATE;
        count = static_cast<uint32_t>(writers_.size());
        return S_OK;
    }
    // The fixture is asked with the session's phase, identify or restore. The index runs over the
    // writers of the latest gathering of either kind, so it should not be carried over from an
    // earlier one.
    HRESULT getWriterStatus(uint32_t index, VssWriterStatus& status) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetWriterStatus"))
            return *fault;
        if (!statusGathered_)
            return VSS_E_BAD_STATE;
        if (index >= writers_.size())
            return E_INVALIDARG;
        const VssFixtureWriter& writer = writers_[index];
        VssFixtureStatus phaseStatus = writer.statusIn(phase_);
        status.instanceId = writer.instanceId;
        status.writerId = writer.writerId;
        status.writerName = writer.name;
        status.state = phaseStatus.state;
        status.failure = phaseStatus.failure;
        return S_OK;
    }
    HRESULT freeWriterStatus() override
    {
        if (std::optional<HRESULT> fault = faultOf("FreeWriterStatus"))
            return *fault;
        statusGathered_ = false;
        return S_OK;
    }

    HRESULT startSnapshotSet(GUID& snapshotSetId) override
    {
        if (phase_ != "identify")
            return VSS_E_BAD_STATE;
        return snapshotSet_.start(snapshotSetId);
    }
    // There is no phase test here: a restore session cannot have started a set, and the answer is
    // left to snapshotSet_.
    HRESULT addToSnapshotSet(const std::wstring& volumeName, const GUID& providerId, GUID& snapshotId) override
    {
        return snapshotSet_.add(volumeName, providerId, snapshotId);
    }
    // The writer must be in the latest gathering, so before the first one, while writers_ is
    // empty, the result is E_INVALIDARG. Duplicates are looked for first: adding a component twice
    // gives VSS_E_OBJECT_ALREADY_EXISTS even if its writer has gone since. Instance id and writer
    // id must both match the same writer.
    HRESULT addComponent(const GUID& instanceId, const GUID& writerId, VSS_COMPONENT_TYPE type,
                         const std::wstring& logicalPath, const std::wstring& name) override
    {
        if (std::optional<HRESULT> fault = faultOf("AddComponent"))
            return *fault;
        if (phase_ != "identify")
            return VSS_E_BAD_STATE;
        if (findComponent(instanceId, writerId, logicalPath, name))
            return VSS_E_OBJECT_ALREADY_EXISTS;
        bool known = std::any_of(writers_.begin(), writers_.end(), [&](const VssFixtureWriter& writer) {
            return writer.instanceId == instanceId && writer.writerId == writerId;
        });
        if (!known)
            return E_INVALIDARG;
        // The two false values are outcomeSet and succeeded: no outcome has been reported yet.
        components_.push_back({instanceId, writerId, type, logicalPath, name, false, false});
        return S_OK;
    }
    // The component must have been added before; the type plays no part in finding it, and a
    // repeated call overwrites the earlier outcome. In a restore session components_ is empty, so
    // the result there is VSS_E_OBJECT_NOT_FOUND.
    HRESULT setBackupSucceeded(const GUID& instanceId, const GUID& writerId, VSS_COMPONENT_TYPE,
                               const std::wstring& logicalPath, const std::wstring& name, bool succeeded) override
    {
        if (std::optional<HRESULT> fault = faultOf("SetBackupSucceeded"))
            return *fault;
        AddedComponent* component = findComponent(instanceId, writerId, logicalPath, name);
        if (!component)
            return VSS_E_OBJECT_NOT_FOUND;
        component->outcomeSet = true;
        component->succeeded = succeeded;
        return S_OK;
    }
    HRESULT prepareForBackup(std::shared_ptr<VssAsync>& async) override
    {
        if (std::optional<HRESULT> fault = faultOf("PrepareForBackup"))
            return *fault;
        if (phase_ != "identify" || !snapshotSet_.started())
            return VSS_E_BAD_STATE;
        HRESULT outcome = scriptedOutcome("PrepareForBackup");
        // Follows the latest call: an outcome scripted as failed, cancelled or pending clears the
        // flag, and doSnapshotSet is then refused. The call itself still returns S_OK, as the
        // async object carries the outcome.
        prepared_ = outcome == VSS_S_ASYNC_FINISHED;
        async = std::make_shared<StandInAsync>(outcome);
        return S_OK;
    }
    HRESULT doSnapshotSet(std::shared_ptr<VssAsync>& async) override
    {
        if (std::optional<HRESULT> fault = faultOf("DoSnapshotSet"))
            return *fault;
        if (!prepared_)
            return VSS_E_BAD_STATE;
        HRESULT outcome = scriptedOutcome("DoSnapshotSet");
        // An outcome scripted as anything but finished aborts the set at once and does not reach
        // the set's own doSnapshotSet. Pending is among these, so a later cancel finds the set
        // already aborted.
        if (outcome != VSS_S_ASYNC_FINISHED) {
            snapshotSet_.abort();
            async = std::make_shared<StandInAsync>(outcome);
            return S_OK;
        }
        return snapshotSet_.doSnapshotSet(async);
    }
    HRESULT backupComplete(std::shared_ptr<VssAsync>& async) override
    {
        if (std::optional<HRESULT> fault = faultOf("BackupComplete"))
            return *fault;
        // Rests on the set's own word that a snapshot was taken and not on prepared_, so a set
        // that was prepared but has no snapshot cannot be completed.
        if (!snapshotSet_.snapshotTaken())
            return VSS_E_BAD_STATE;
        async = std::make_shared<StandInAsync>(scriptedOutcome("BackupComplete"));
        return S_OK;
    }
    // The phase is the sole condition tested here; whether a set was started is left to
    // snapshotSet_.
    HRESULT abortBackup() override
    {
        if (std::optional<HRESULT> fault = faultOf("AbortBackup"))
            return *fault;
        if (phase_ != "identify")
            return VSS_E_BAD_STATE;
        return snapshotSet_.abort();
    }
    // Writes the form that parseVssBackupDocument reads. The attributes instanceId, writerId,
    // componentType, logicalPath and componentName must be written even when empty, because the
    // parser refuses a component that lacks one. It ignores snapshotSetId and backupSucceeded and
    // skips SNAPSHOT elements, but it refuses other child elements, so a new kind of child needs a
    // change there too.
    HRESULT saveAsXml(std::wstring& xml) override
    {
        // The name differs from the SaveAsXML of the writer metadata, so that the two can be made
        // to fail separately.
        if (std::optional<HRESULT> fault = faultOf("SaveAsXML(BackupComponents)"))
            return *fault;
        if (phase_ != "identify")
            return VSS_E_BAD_STATE;
        std::string text = "<BACKUP_COMPONENTS snapshotSetId=\"" +
                           (snapshotSet_.started() ? guidText(snapshotSet_.setId()) : std::string()) + "\">";
        for (const AddedComponent& component : components_) {
            text += "<COMPONENT instanceId=\"" + guidText(component.instanceId) + "\" writerId=\"" +
                    guidText(component.writerId) + "\" componentType=\"" + std::to_string(component.type) +
                    "\" logicalPath=\"" + xmlEscaped(component.logicalPath) + "\" componentName=\"" +
                    xmlEscaped(component.name) + "\"";
            // There are three cases: no attribute while no outcome was reported, then yes or no. A
            // missing attribute is thus distinct from a failed backup.
            if (component.outcomeSet)
                text += std::string(" backupSucceeded=\"") + (component.succeeded ? "yes" : "no") + "\"";
            text += "/>";
        }
        for (const VssSnapshotRecord& snapshot : snapshotSet_.committed())
            text += "<SNAPSHOT snapshotId=\"" + guidText(snapshot.snapshotId) + "\" volume=\"" +
                    xmlEscaped(snapshot.volumeName) + "\" device=\"" + xmlEscaped(snapshot.deviceObject()) + "\"/>";
        text += "</BACKUP_COMPONENTS>";
        xml = fromUtf8(text);
        return S_OK;
    }
    // The static call is not tied to this session's own set, so being initialised for either side
    // is enough. The unnamed flag is ignored.
    HRESULT deleteSnapshots(const GUID& sourceObjectId, int32_t sourceObjectType, bool, int32_t& deletedSnapshots,
                            GUID& nondeletedSnapshotId) override
    {
        if (phase_.empty())
            return VSS_E_BAD_STATE;
        return VssStandInSnapshotSet::deleteSnapshots(sourceObjectId, sourceObjectType, deletedSnapshots,
                                                      nondeletedSnapshotId);
    }
    HRESULT query(const GUID& queriedObjectId, int32_t queriedObjectType, int32_t returnedObjectsType,
                  IVssEnumObject** enumerator) override
    {
        if (phase_.empty())
            return VSS_E_BAD_STATE;
        // One form of query is supported: a zero id of type VSS_OBJECT_NONE, with snapshots as the
        // result. Asking for the snapshots of one set by its id, for instance, gives E_INVALIDARG.
        if (queriedObjectId != GUID{} || queriedObjectType != VSS_OBJECT_NONE ||
            returnedObjectsType != VSS_OBJECT_SNAPSHOT)
            return E_INVALIDARG;
        return VssStandInSnapshotSet::query(enumerator);
    }
    HRESULT revertToSnapshot(const GUID& snapshotId, bool) override
    {
        if (phase_.empty())
            return VSS_E_BAD_STATE;
        return VssStandInSnapshotSet::revert(snapshotId);
    }
    HRESULT getSnapshotProperties(const GUID& snapshotId, VSS_SNAPSHOT_PROP& properties) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetSnapshotProperties"))
            return *fault;
        if (phase_.empty())
            return VSS_E_BAD_STATE;
        return VssStandInSnapshotSet::properties(snapshotId, properties);
    }

    // Counts writer instances: two instances under one writer id are two entries, because the
    // parser groups by both ids.
    HRESULT getWriterComponentsCount(uint32_t& count) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetWriterComponentsCount"))
            return *fault;
        if (phase_ != "restore")
            return VSS_E_BAD_STATE;
        count = static_cast<uint32_t>(documentWriters_.size());
        return S_OK;
    }
    HRESULT getWriterComponents(uint32_t index, std::shared_ptr<VssWriterComponents>& components) override
    {
        if (std::optional<HRESULT> fault = faultOf("GetWriterComponents"))
            return *fault;
        if (phase_ != "restore")
            return VSS_E_BAD_STATE;
        if (index >= documentWriters_.size())
            return E_INVALIDARG;
        components = std::make_shared<StandInWriterComponents>(documentWriters_[index]);
        return S_OK;
    }
    // This call and the other restore calls on a component differ in the values they add;
    // componentCall does the checks and the logging. Selecting a component logs the call's name,
    // writer id, type, path, component name and true.
    HRESULT setSelectedForRestore(const GUID& writerId, VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                                  const std::wstring& name, bool selected) override
    {
        return componentCall("SetSelectedForRestore", writerId, type, logicalPath, name,
                             {selected ? L"true" : L"false"});
    }
    HRESULT setAdditionalRestores(const GUID& writerId, VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                                  const std::wstring& name, bool additionalRestores) override
    {
        return componentCall("SetAdditionalRestores", writerId, type, logicalPath, name,
                             {additionalRestores ? L"true" : L"false"});
    }
    HRESULT setRestoreOptions(const GUID& writerId, VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                              const std::wstring& name, const std::wstring& options) override
    {
        return componentCall("SetRestoreOptions", writerId, type, logicalPath, name, {options});
    }
    HRESULT addNewTarget(const GUID& writerId, VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                         const std::wstring& name, const std::wstring& path, const std::wstring& fileSpec,
                         bool recursive, const std::wstring& alternatePath) override
    {
        // The order here is the order of the fields in the log line, so changing it changes the
        // log's format.
        return componentCall("AddNewTarget", writerId, type, logicalPath, name,
                             {path, fileSpec, recursive ? L"true" : L"false", alternatePath});
    }
    HRESULT preRestore(std::shared_ptr<VssAsync>& async) override { return restoreNotice("PreRestore", async); }
    HRESULT setFileRestoreStatus(const GUID& writerId, VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                                 const std::wstring& name, int32_t status) override
    {
        // Tested before the fault point and the phase, so a status out of range gives E_INVALIDARG
        // even in a session that is not initialised.
        if (status < VSS_RS_NONE || status > 3)
            return E_INVALIDARG;
        return componentCall("SetFileRestoreStatus", writerId, type, logicalPath, name, {std::to_wstring(status)});
    }
    HRESULT postRestore(std::shared_ptr<VssAsync>& async) override { return restoreNotice("PostRestore", async); }

private:
    // A restore call on one component of the document: checked, then recorded.
    HRESULT componentCall(const char* call, const GUID& writerId, VSS_COMPONENT_TYPE type,
                          const std::wstring& logicalPath, const std::wstring& name,
                          const std::vector<std::wstring>& values)
    {
        if (std::optional<HRESULT> fault = faultOf(call))
            return *fault;
        if (phase_ != "restore")
            return VSS_E_BAD_STATE;
        // The caller gives no instance id, so a matching component under any instance of the
        // writer is enough. Path and name must match exactly, and the type is logged but not
        // compared.
        bool known = false;
        for (const VssDocumentWriter& writer : documentWriters_)
            for (const VssDocumentComponent& component : writer.components)
                known = known || (writer.writerId == writerId && component.logicalPath == logicalPath &&
                                  component.name == name);
        if (!known)
            return VSS_E_OBJECT_NOT_FOUND;
        std::vector<std::wstring> fields = {fromUtf8(call), fromUtf8(guidText(writerId)), componentTypeText(type),
                                            logicalPath, name};
        // The call's own values come after the five common fields, so those keep their places in
        // the log whichever component call it is.
        fields.insert(fields.end(), values.begin(), values.end());
        // The log line is the sole effect of the call, so failing to write it fails the call, with
        // the errno turned into a Windows code.
        if (int error = recordVssRestoreCall(fields))
            return hresultFromWin32(win32FromErrno(error));
        return S_OK;
    }

    // Body of preRestore and postRestore. The line is logged before the outcome is looked up, so
    // the log shows the call even when its operation is scripted to fail. If logging fails, async
    // is left untouched.
    HRESULT restoreNotice(const char* call, std::shared_ptr<VssAsync>& async)
    {
        if (std::optional<HRESULT> fault = faultOf(call))
            return *fault;
        if (phase_ != "restore")
            return VSS_E_BAD_STATE;
        if (int error = recordVssRestoreCall({fromUtf8(call)}))
            return hresultFromWin32(win32FromErrno(error));
        async = std::make_shared<StandInAsync>(scriptedOutcome(call));
        return S_OK;
    }

    // A component added by the requestor. addComponent fills it by position, so the order of the
    // members matters; succeeded has a meaning once outcomeSet is true.
    struct AddedComponent {
        GUID instanceId;
        GUID writerId;
        VSS_COMPONENT_TYPE type;
        std::wstring logicalPath;
        std::wstring name;
        bool outcomeSet;
        bool succeeded;
    };

    // The two ids, the path and the name together identify a component. The pointer leads into
    // components_ and holds until the next push_back, so it must be used at once; null means that
    // the component was not added.
    AddedComponent* findComponent(const GUID& instanceId, const GUID& writerId, const std::wstring& logicalPath,
                                  const std::wstring& name)
    {
        for (AddedComponent& component : components_)
            if (component.instanceId == instanceId && component.writerId == writerId &&
                component.logicalPath == logicalPath && component.name == name)
                return &component;
        return nullptr;
    }

    // Both gatherings read the writers afresh, as a real gathering asks the writers again. The results count only
    // when the operation finished.
    HRESULT gather(const char* call, bool& gathered, std::shared_ptr<VssAsync>& async)
    {
        if (std::optional<HRESULT> fault = faultOf(call))
            return *fault;
        if (phase_.empty())
            return VSS_E_BAD_STATE;
        std::vector<VssFixtureWriter> writers;
        std::string error;
        // Returns before writers_ or the flag is touched, so the results of an earlier gathering
        // stay usable when the fixtures cannot be read.
        if (!readVssWriterFixtures(writers, error))
            return VSS_E_UNEXPECTED;
        HRESULT outcome = scriptedOutcome(call);
        // Both kinds of gathering replace this one list, even when the outcome is not finished.
        // After a status gathering the metadata getters therefore report the newly read writers.
        writers_ = std::move(writers);
        // Refers to metadataGathered_ or statusGathered_, whichever was passed. A repeat that does
        // not finish closes the getters that an earlier gathering had opened.
        gathered = outcome == VSS_S_ASYNC_FINISHED;
        async = std::make_shared<StandInAsync>(outcome);
        return S_OK;
    }

    std::string phase_; // empty until initialised
    std::vector<VssDocumentWriter> documentWriters_; // of InitializeForRestore
    // Those of the latest gathering, and empty before the first; freeing metadata or status does
    // not clear them.
    std::vector<VssFixtureWriter> writers_;
    bool metadataGathered_ = false;
    bool statusGathered_ = false;
    bool prepared_ = false;
    // Kept in the order added, which is also their order in the saved document.
    std::vector<AddedComponent> components_;
    VssStandInSnapshotSet snapshotSet_; // last: its coordinator thread ends before the rest goes
};

std::mutex vssFactoryMutex;
VssBackupComponentsFactory& factorySlot()
{
    // Allocated once and not destroyed, so the slot can still be used while static objects are
    // torn down at exit.
    static VssBackupComponentsFactory* slot = new VssBackupComponentsFactory;
    return *slot;
}

} // namespace

// An installed factory takes over entirely, its result included, and the fault point below is then
// not asked.
HRESULT createVssBackupComponents(std::shared_ptr<VssBackupComponents>& components)
{
    VssBackupComponentsFactory factory;
    {
        std::lock_guard<std::mutex> lock(vssFactoryMutex);
        // Copied out so that the factory runs after the lock is released; under the lock, a
        // factory that itself called setVssBackupComponentsFactory would deadlock.
        factory = factorySlot();
    }
    if (factory)
        return factory(components);
    if (std::optional<HRESULT> fault = faultOf("CreateVssBackupComponents"))
        return *fault;
    components = std::make_shared<StandInBackupComponents>();
    return S_OK;
}

void setVssBackupComponentsFactory(VssBackupComponentsFactory factory)
{
    std::lock_guard<std::mutex> lock(vssFactoryMutex);
    factorySlot() = std::move(factory);
}

} // namespace platform
