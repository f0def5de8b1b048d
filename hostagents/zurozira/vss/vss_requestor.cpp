/*
 * Carries the work that VSS jobs share: it opens a backup or restore session, gathers the writers'
 * metadata and checks the writers' status. A gather runs from initializeContext through
 * gatherWriterMetadata and waitForAsyncOperation to initializeWriterMetadata, which filters the
 * writers, leaves the accepted ones in gatheredWriters and has resolveDependencies link their
 * components. A selection made with initializeExplicitWritersList must be in place before the
 * gather. The int32_t results follow the HRESULT rule that negative means failure. The free
 * functions at the end derive application names and paths from writers and components.
 */
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <string>

namespace {

constexpr const char* kAsyncWaitSetting = "VssAsyncTimeout";
// One week, 604800 seconds. In milliseconds that is 604800000, which still fits the uint32_t that
// asyncWaitLimitMs returns.
constexpr int32_t kLongestAsyncWaitSeconds = 7 * 24 * 3600;
constexpr const char* kOracleWriterPrefix = "Oracle VSS Writer - ";
constexpr const char* kSystemCenterWriter = "Microsoft System Center 2012";

// Replaces carriage returns, line feeds and tabs by blanks: the texts go into one-line XML attributes.
std::string blanked(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    return text;
}

bool isHyperVWriter(const VssWriterMetadata& writer)
{
    return equalsNoCase(writer.writerName, VssWriterNames::kHyperVWriter);
}

// Indexed by the numeric writer state, so the order must follow the VSS_WRITER_STATE enumeration:
// state 1 is "Stable" and state 9 "FailedAtFreeze".
const char* const kWriterStateNames[] = {
    "Unknown",
    "Stable",
    "WaitingForFreeze",
    "WaitingForThaw",
    "WaitingForPostSnapshot",
    "WaitingForBackupComplete",
    "FailedAtIdentify",
    "FailedAtPrepareBackup",
    "FailedAtPrepareSnapshot",
    "FailedAtFreeze",
    "FailedAtThaw",
    "FailedAtPostThaw",
    "FailedAtBackupComplete",
    "FailedAtPreRestore",
    "FailedAtPostRestore",
    "FailedAtBackupShutdown",
};

} // namespace

// The limit of one asynchronous VSS call, read from connector.conf on every wait so that an edit counts at once.
// Only read: a wait never creates the file.
uint32_t VssRequestor::asyncWaitLimitMs()
{
    // Stays in force when there is no path, the file cannot be read or the setting is missing;
    // none of these is logged, as the setting is optional.
    int32_t seconds = VssRequestor::kDefaultAsyncWaitSeconds;
    std::string path = ConnectorConfig::instance()->filePath();
    std::string content, value;
    if (!path.empty() && platform::files().readFile(path, content) &&
        ConnectorConfig::findSetting(ConnectorConfig::splitLines(content), kAsyncWaitSetting, value)) {
        bool adjusted = false;
        seconds = intInRange(value, std::to_string(VssRequestor::kDefaultAsyncWaitSeconds), 1, kLongestAsyncWaitSeconds,
                             adjusted);
        if (adjusted)
            LOG_WARN("%s=%s is no number of seconds from 1 to %d: waiting %d seconds\n", std::string(kAsyncWaitSetting),
                     value, kLongestAsyncWaitSeconds, seconds);
    }
    return static_cast<uint32_t>(seconds) * 1000u;
}

VssRequestor::~VssRequestor()
{
    // The interfaces go before COM is uninitialised: a release after CoUninitialize reaches a torn-down apartment.
    errorMsg.clear();
    // The writer lists are emptied before vssObject, and all of them before the CoUninitialize
    // below.
    gatheredWriters.clear();
    restoreWriters.clear();
    vssObject.reset();
    if (vssMessageModule)
        platform::freeLibrary(vssMessageModule);
    // Set only by a successful initializeCom, so CoUninitialize is called exactly when there is an
    // initialisation of this object to balance.
    if (comInitialized) {
        LOG_DEBUG("Deleting VssRequestor object\n");
        platform::coUninitialize();
    }
}

void VssRequestor::setErrorMsg(const std::string& text)
{
    if (errorMsg.empty()) {
        errorMsg = text;
    } else if (errorMsg.find(text) != std::string::npos) {
        job_hooks::statusLine(RuxLogLevel::INFO, "setErrorMsg: Skipping repeated error message " + text + ".");
    } else {
        errorMsg += " " + text;
    }
}

int32_t VssRequestor::initializeCom()
{
    if (!comInitialized) {
        int32_t hr = platform::coInitializeEx(platform::COINIT_MULTITHREADED);
        // S_FALSE, meaning that COM was already initialised on this thread, is not negative and
        // counts as success: it too must be balanced by a CoUninitialize. A thread already in
        // another apartment model gets a negative result and ends here.
        if (hr < 0)
            return logComFailure("CoInitializeEx(NULL, COINIT_MULTITHREADED)", hr);
        comInitialized = true;
    }
    return 0;
}

int32_t VssRequestor::initializeContext(std::shared_ptr<platform::VssBackupComponents>& target, int32_t newContext,
                                        bool restoreMode, platform::VSS_BACKUP_TYPE type)
{
    int32_t hr = initializeCom();
    if (hr < 0)
        return hr;
    std::shared_ptr<platform::VssBackupComponents> created;
    hr = platform::createVssBackupComponents(created);
    if (hr < 0)
        return logComFailure("CreateVssBackupComponents(&vssBackupObject)", hr);
    target = std::move(created);
    if (restoreMode) {
        // From here on checkSelectedWriterStatus looks writers up in restoreWriters instead of
        // gatheredWriters.
        isRestore = true;
        // A restore session is built from the backup components document saved by the backup, so
        // backupConfigXmlDoc must be filled in before this call.
        hr = target->initializeForRestore(platform::fromUtf8(backupConfigXmlDoc));
        if (hr < 0)
            return logComFailure("vssBackupObject->InitializeForRestore(CComBSTR(CA2W(backupConfigXmlDoc.c_str())))",
                                 hr);
    } else {
        // VSS demands this order: InitializeForBackup comes before the other calls on the object,
        // and the context is set before any snapshot work.
        hr = target->initializeForBackup();
        if (hr < 0)
            return logComFailure("vssBackupObject->InitializeForBackup()", hr);
        hr = target->setContext(newContext);
        if (hr < 0)
            return logComFailure("vssBackupObject->SetContext(context)", hr);
        context = newContext;
        backupType = type;
        // The arguments in turn: components are selected one by one, the bootable system state is
        // included, the backup type, and no partial file support.
        hr = target->setBackupState(true, true, type, false);
        if (hr < 0)
            return logComFailure("vssBackupObject->SetBackupState(true, true, type,false)", hr);
    }
    // What was gathered or snapshotted through an earlier session does not belong to the new one.
    // The lists are cleared only once the session is fully set up; an early return above leaves
    // them alone.
    gatheredWriters.clear();
    // The volume list and its count of cluster-shared volumes start over together: a count left from an earlier
    // initialisation would make the next job's volumes look mixed.
    csvVolumeCount = 0;
    snapshotVolumes.clear();
    snapshotIds.clear();
    snapshotIdByVolume.clear();
    providerId = GUID{};
    return 0;
}

int32_t VssRequestor::waitForAsyncOperation(const std::shared_ptr<platform::VssAsync>& async)
{
    // Success here means only that the waiting ended; how the operation itself went is what
    // queryStatus tells below.
    int32_t hr = async->wait(asyncWaitLimitMs());
    if (hr == platform::hresultFromWin32(platform::ERROR_TIMEOUT))
        async->cancel(); // nobody waits for it any more
    // A timeout is a negative HRESULT, so it also leaves here, after the cancel.
    if (hr < 0)
        return logComFailure("async->Wait()", hr);
    int32_t status = 0;
    hr = async->queryStatus(status);
    if (hr < 0)
        return logComFailure("async->QueryStatus(&hrReturned, NULL)", hr);
    switch (status) {
    case platform::VSS_S_ASYNC_FINISHED: return 0;
    // Callers take any result that is not negative for success: a cancelled or unfinished operation must fail.
    case platform::VSS_S_ASYNC_CANCELLED:
        // The status is a positive success code, so the value that logComFailure returns for it is
        // not used and an explicit failure is returned instead.
        logComFailure("async->QueryStatus(&hrReturned, NULL)", status);
        return platform::E_ABORT;
    case platform::VSS_S_ASYNC_PENDING:
        async->cancel();
        logComFailure("async->QueryStatus(&hrReturned, NULL)", status);
        return platform::hresultFromWin32(platform::ERROR_TIMEOUT);
    // Any other status is the operation's own result and goes to the caller as it is, negative
    // when the operation failed.
    default: return status;
    }
}

int32_t VssRequestor::gatherWriterMetadata(const std::shared_ptr<platform::VssBackupComponents>& object,
                                           bool includeSysWriters)
{
    LOG_INFO("Gathering VSS writer metadata\n");
    std::shared_ptr<platform::VssAsync> async;
    int32_t hr = object->gatherWriterMetadata(async);
    if (hr < 0)
        return logComFailure("vssBackupObject->GatherWriterMetadata(&async)", hr);
    // The metadata may be read only after the asynchronous gathering has finished.
    hr = waitForAsyncOperation(async);
    if (hr < 0)
        return logComFailure("waitForAsyncOperation(async)", hr);
    hr = initializeWriterMetadata(object, includeSysWriters);
    if (hr < 0)
        return logComFailure("initializeWriterMetadata(vssBackupObject, includeSysWriters)", hr);
    return 0;
}

int32_t VssRequestor::initializeWriterMetadata(const std::shared_ptr<platform::VssBackupComponents>& object,
                                               bool includeSysWriters)
{
    uint32_t writerCount = 0;
    int32_t hr = object->getWriterMetadataCount(writerCount);
    if (hr < 0)
        return logComFailure("vssBackupObject->GetWriterMetadataCount(&writerCount)", hr);

    // Keyed by writer name, which keeps one entry for each name and later puts gatheredWriters in
    // name order.
    std::map<std::string, VssWriterMetadata> writers;
    for (uint32_t index = 0; index < writerCount; ++index) {
        GUID instance{};
        std::shared_ptr<platform::VssExamineWriterMetadata> metadata;
        hr = object->getWriterMetadata(index, instance, metadata);
        if (hr < 0) {
            // Nothing can be read of that writer; the others are still worth protecting.
            logComFailure("vssBackupObject->GetWriterMetadata(i, &writerInstance, &wMetadata)", hr);
            LOG_WARN("Skipping the VSS writer at index %u: its metadata cannot be read\n", index);
            continue;
        }
        std::string name, writerId;
        bool isUserData = false, isTransacted = false;
        getWriterIdentity(metadata, name, writerId, isUserData, isTransacted);
        // Skips a second writer of the same name and, when the loop starts over, the writers that
        // were loaded in an earlier round.
        if (writers.count(name) != 0)
            continue;
        if (!includeSysWriters && !isUserData) {
            LOG_DEBUG("Skipping system level vss writer %s\n", name);
            continue;
        }
        if (isExcludedWriter(name)) {
            LOG_DEBUG("Skipping explicitly excluded vss writer %s\n", name);
            continue;
        }
        // With a selection, a writer gets in by its name or because a loaded writer depends on its
        // id. Both tests are needed, as impliedWriterIds holds ids and not names.
        if (applicationsSelected && !isWriterAccepted(name) && !isImpliedWriter(writerId))
            continue;

        LOG_DEBUG("Initializing VSS writer metadata for %s (%s)\n", name, writerId);
        VssWriterMetadata writer;
        if (applicationsSelected) {
            // Looked up with find, since operator[] would add the name to selectedWriters and so
            // make an implied writer look selected.
            auto selected = selectedWriters.find(name);
            if (selected != selectedWriters.end())
                writer.setWantedComponents(selected->second);
        }
        writer.load(std::move(metadata), true);
        // The reference stays valid while the map grows, because std::map does not move its
        // elements.
        VssWriterMetadata& inserted = writers.emplace(name, std::move(writer)).first->second;

        if (inserted.dependencyWriterIds.empty()) {
            LOG_DEBUG("VSS Writer %s has ZERO dependent writers\n", name);
            continue;
        }
        bool appended = false;
        for (const std::string& id : inserted.dependencyWriterIds) {
            // An id is added once only, and that is what ends the restarts: a round that finds no
            // new id does not set the index back.
            if (isImpliedWriter(id))
                continue;
            LOG_DEBUG("Adding VSS Writer %s to implicit dependent writers list\n", id);
            impliedWriterIds.push_back(id);
            // Setting the index to the largest uint32_t makes the loop's ++index wrap to 0. Say A
            // is at index 0, B at 1, and only B is selected: A is passed over, B loads and names
            // A's id, the loop starts again, A now gets in and B is skipped as already loaded.
            appended = true;
        }
        // Writers passed over before may be the ones depended on: look at every writer again.
        if (appended)
            index = static_cast<uint32_t>(-1);
    }
    for (auto& entry : writers)
        gatheredWriters.push_back(std::move(entry.second));
    // Runs after the last writer was moved in, because it matches each dependency against the
    // whole list.
    resolveDependencies();
    return 0;
}

void VssRequestor::resolveDependencies()
{
    // First pass: each dependency is matched by writer id, component name and logical path, all
    // compared exactly. A match links the two components and hands the exclusion state and the
    // volumes across.
    for (VssWriterMetadata& writer : gatheredWriters) {
        for (VssWriterComponent& component : writer.components) {
            for (const VssComponentDependency& dependency : component.dependencies) {
                // A dependency on a component of another server ("\\server\...") cannot be met on this host.
                if (dependency.logicalPath.rfind("\\\\", 0) == 0)
                    continue;
                for (VssWriterMetadata& other : gatheredWriters) {
                    if (other.writerId != dependency.writerId)
                        continue;
                    for (VssWriterComponent& target : other.components) {
                        if (target.name != dependency.componentName || target.logicalPath != dependency.logicalPath)
                            continue;
                        // Something excluded that an included component needs is brought back in.
                        // If the dependent side is excluded too, it stays excluded.
                        if (other.isExcluded)
                            other.isExcluded = writer.isExcluded;
                        if (target.isExcluded)
                            target.isExcluded = component.isExcluded;
                        target.hasDependentAncestor = true;
                        component.hasResolvedDependency = true;
                        // The dependent component takes over the volumes of its target, so that a
                        // snapshot for it covers the files of both.
                        for (const std::string& volume : target.volumes)
                            component.addVolume(volume);
                    }
                }
            }
        }
    }
    for (VssWriterMetadata& writer : gatheredWriters) {
        auto& components = writer.components;
        // A second pass, because the marks are complete only after the first one. A component goes
        // when it has dependencies and none was matched; one match is enough to keep it.
        components.erase(std::remove_if(components.begin(), components.end(),
                                        [](const VssWriterComponent& component) {
                                            if (component.dependencies.empty() || component.hasResolvedDependency)
                                                return false;
                                            LOG_DEBUG("VSS Writer component %s has dependent writers on different "
                                                      "server, removing it from the protectable components list...\n",
                                                      component.name);
                                            return true;
                                        }),
                         components.end());
    }
}

int32_t VssRequestor::queryWriterMetadata(bool includeSysWriters)
{
    // A session of its own, released on return, while vssObject stays untouched; the result is
    // what remains in gatheredWriters. As initializeContext also clears the volume and snapshot
    // lists, this call belongs before a job's snapshot work, not in the middle of it.
    std::shared_ptr<platform::VssBackupComponents> object;
    int32_t hr = initializeContext(object, platform::VSS_CTX_ALL, false, platform::VSS_BT_COPY);
    if (hr < 0)
        return logComFailure("initializeContext(vssBackupObject)", hr);
    hr = gatherWriterMetadata(object, includeSysWriters);
    if (hr < 0)
        return logComFailure("gatherWriterMetadata(vssBackupObject, includeSysWriters)", hr);
    hr = object->freeWriterMetadata();
    if (hr < 0)
        return logComFailure("vssBackupObject->FreeWriterMetadata()", hr);
    hr = object->freeWriterStatus();
    if (hr < 0)
        return logComFailure("vssBackupObject->FreeWriterStatus()", hr);
    return 0;
}

int32_t VssRequestor::initializeExplicitWritersList(const std::vector<WriterApplication>& applications)
{
    // Set even for an empty list, or one with only FileSystem entries: the next gather then
    // accepts no writer by name, rather than all of them.
    applicationsSelected = true;
    selectedWriters.clear();
    for (const WriterApplication& application : applications) {
        if (application.type == "FileSystem")
            continue;
        // The entry is created here even if its set stays empty, because isWriterAccepted asks
        // only whether the name is present. Two Hyper-V applications share one entry that holds
        // both their paths.
        ComponentNameSet& wanted = selectedWriters[application.type];
        if (application.type == VssWriterNames::kHyperVWriter)
            wanted.insert(application.path);
    }
    return 0;
}

bool VssRequestor::isWriterAccepted(const std::string& writerName) const
{
    if (!applicationsSelected)
        return true;
    return selectedWriters.count(writerName) != 0 || isImpliedWriter(writerName);
}

bool VssRequestor::isImpliedWriter(const std::string& text) const
{
    return std::find(impliedWriterIds.begin(), impliedWriterIds.end(), text) != impliedWriterIds.end();
}

std::string VssRequestor::writerStateName(int32_t state) const
{
    // Checked at both ends, so a state outside the table never indexes it: 16, one past the last
    // entry, gives "undefined writerstate 16".
    if (state >= 0 && state < static_cast<int32_t>(std::size(kWriterStateNames)))
        return kWriterStateNames[state];
    return "undefined writerstate " + std::to_string(state);
}

int32_t VssRequestor::checkSelectedWriterStatus(bool selectedOnly)
{
    if (!vssObject)
        return logComFailure("vssObject->GatherWriterStatus(&async)", platform::VSS_E_BAD_STATE);
    std::shared_ptr<platform::VssAsync> async;
    int32_t hr = vssObject->gatherWriterStatus(async);
    if (hr < 0)
        return logComFailure("vssObject->GatherWriterStatus(&async)", hr);
    hr = waitForAsyncOperation(async);
    if (hr < 0)
        return logComFailure("waitForAsyncOperation(async)", hr);
    uint32_t writerCount = 0;
    hr = vssObject->getWriterStatusCount(writerCount);
    if (hr < 0)
        return logComFailure("vssObject->GetWriterStatusCount(&nWriters)", hr);
    const std::vector<VssWriterMetadata>& writers = isRestore ? restoreWriters : gatheredWriters;
    for (uint32_t index = 0; index < writerCount; ++index) {
        platform::VssWriterStatus status;
        hr = vssObject->getWriterStatus(index, status);
        if (hr < 0)
            return logComFailure("vssObject->GetWriterStatus(writerIndex, &writerInstance, &writerId, &writerName, "
                                 "&writerState, &failureCode)",
                                 hr);
        // Without selectedOnly a writer's own failure is not judged; the check then passes as long
        // as every status could be read.
        if (!selectedOnly)
            continue;
        std::string instance = guidToText(status.instanceId);
        // Matched by instance id, not by name, because several running writers can carry the same
        // name.
        bool selected = std::any_of(writers.begin(), writers.end(), [&](const VssWriterMetadata& writer) {
            return writer.instanceId == instance && !writer.isExcluded;
        });
        if (!selected || status.failure >= 0)
            continue;
        std::string name = vssText(status.writerName);
        LOG_WARN("Writer %s returned failure '%s' at state %s\n", name, vssErrorName(status.failure),
                 writerStateName(status.state));
        // Only a restore may carry on past a failed writer. In a backup the first selected writer
        // with a failure ends the check, and its failure code becomes the result.
        if (isRestore && isTolerableWriterFailure(name, status.state, status.failure))
            continue;
        return logComFailure("failureCode", status.failure);
    }
    vssObject->freeWriterStatus();
    return 0;
}

bool VssRequestor::isTolerableWriterFailure(const std::string& name, int32_t state, int32_t failureCode)
{
    // Any failure of the two Exchange writers is tolerated. Those listed below also set
    // restoreWithoutWriters, so this method does more than answer a question and must be called
    // once for each real failure.
    if (equalsNoCase(name, VssWriterNames::kExchangeWriter) ||
        equalsNoCase(name, VssWriterNames::kExchangeReplicaWriter)) {
        if (state == platform::VSS_WS_FAILED_AT_PRE_RESTORE || failureCode == platform::VSS_E_WRITERERROR_RETRYABLE ||
            failureCode == platform::VSS_E_WRITERERROR_NONRETRYABLE)
            restoreWithoutWriters = true;
        return true;
    }
    // For Hyper-V only the retryable error is tolerated; other failures, and those of all other
    // writers, end the restore's check.
    return failureCode == platform::VSS_E_WRITERERROR_RETRYABLE && equalsNoCase(name, VssWriterNames::kHyperVWriter);
}

std::string guidToText(const GUID& guid) { return platform::guidText(guid); }

int32_t String2Guid(const std::string& text, GUID& guid)
{
    return platform::clsidFromString(platform::fromUtf8(text), guid);
}

std::string applicationNameOfWriter(const std::string& writerName, const std::string& writerId)
{
    return writerApplicationType(writerName, writerId);
}

bool isExcludedWriter(const std::string& writerName)
{
    // The Oracle name is matched by its beginning, so whatever follows the dash is covered too;
    // the System Center name must match in full. Letter case does not matter in either.
    return startsWithNoCase(writerName, kOracleWriterPrefix) || equalsNoCase(writerName, kSystemCenterWriter);
}

std::string exchangePartnerWriter(const std::string& writerName, bool& replica)
{
    // Tells whether the writer passed in is the replica writer, not whether the returned partner
    // is. It is false for other writers, for which the result is empty.
    replica = false;
    if (writerName == VssWriterNames::kExchangeWriter)
        return VssWriterNames::kExchangeReplicaWriter;
    if (writerName == VssWriterNames::kExchangeReplicaWriter) {
        replica = true;
        return VssWriterNames::kExchangeWriter;
    }
    return std::string();
}

std::string applicationNameOfComponent(const VssWriterMetadata& writer, const VssWriterComponent& component)
{
    // The caption is preferred, with the component name standing in when it is empty. For a
    // Hyper-V caption that begins with one of the known prefixes, the text after the prefix
    // becomes the name.
    std::string name = component.caption.empty() ? component.name : component.caption;
    if (isHyperVWriter(writer)) {
        for (const char* prefix : VssWriterNames::kHyperVComponentPathPrefixes) {
            if (component.caption.find(prefix) != std::string::npos) {
                name = component.caption.substr(std::min(component.caption.size(), std::string(prefix).size()));
                break;
            }
        }
    }
    return blanked(name);
}

std::string componentApplicationPath(const VssWriterMetadata& writer, const VssWriterComponent& component)
{
    // For Hyper-V the component name serves as the path, in line with
    // initializeExplicitWritersList, which takes a Hyper-V application's path as the name of a
    // wanted component.
    return isHyperVWriter(writer) ? component.name : component.logicalPath;
}

std::string componentApplicationFullPath(const VssWriterMetadata& writer, const VssWriterComponent& component)
{
    // Blanked like the application name, while componentApplicationPath returns its text
    // unchanged.
    return blanked(isHyperVWriter(writer) ? component.name : component.fullPath);
}
