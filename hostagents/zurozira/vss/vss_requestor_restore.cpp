// The restore road: the saved backup-components document matched to the host's writers, the applications checked
// against both, the components selected with their options and new targets, and the writers told before and after
// the caller copies the data.
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>

namespace {

// isRestoreSupported returns this when another component depends on the application. It is
// positive, so a caller that tests only for a negative result takes it for success; compare with
// zero instead.
constexpr int32_t kRestoreNotSupported = 5571;
constexpr const char* kServer2003 = "Microsoft Windows Server 2003";
constexpr const char* kServer2003R2 = "Microsoft Windows Server 2003 R2";

bool isSpecialWriter(const std::string& text)
{
    // The comparison is exact, including case, unlike the equalsNoCase tests used for component
    // names.
    return std::any_of(std::begin(VssWriterNames::kWriterTypes), std::end(VssWriterNames::kWriterTypes),
                       [&](const VssWriterNames::WriterTypeRow& row) { return text == row.writerName; });
}

bool isHyperVApplication(const BackupApplication& application)
{
    // For these applications components are found by application.path, not by application.name, so
    // each matching routine here asks this first.
    return application.type == VssWriterNames::kHyperVWriter;
}

// The component of the writer that stands for the application; null when none does.
const VssWriterComponent* applicationComponent(const VssWriterMetadata& writer, const BackupApplication& application)
{
    // The first match in the writer's order wins. The pointer refers into writer.components, so it
    // is good only while that vector is left unchanged.
    for (const VssWriterComponent& component : writer.components) {
        bool found = isHyperVApplication(application) ? equalsNoCase(component.name, application.path)
                                                      : sameApplications(writer, component, application);
        if (found)
            return &component;
    }
    return nullptr;
}

void addUnique(std::vector<std::string>& list, const std::string& text)
{
    // A linear search keeps the order in which texts were first added, and the comparison is
    // case-sensitive: "C:\" and "c:\" would both be kept.
    if (std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(text);
}

// A file set's folder as the mapping keys it: every doubled backslash collapsed, trailing backslashes gone.
std::string mappingKeyOfPath(std::string path)
{
    // One backslash goes per pass and the search starts again from the front, so longer runs
    // shrink too: "D:\\\Data\" becomes "D:\\Data\", then "D:\Data\". A leading pair, as in a
    // network path, is also reduced to one.
    for (size_t at = path.find("\\\\"); at != std::string::npos; at = path.find("\\\\"))
        path.erase(at, 1);
    // A drive root loses its backslash as well: "D:\" gives the key "D:". The keys of pathMapping
    // have to be written in this same form to be found.
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    return path;
}

// A name the writer takes inside its quoted restore option: a double quote would end the value early and let the
// rest of the name set other options, and control characters have no place in a database name.
bool safeOptionValue(const std::string& name)
{
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter would be
    // negative, fall below 0x20 and get the name refused. An empty name passes.
    return std::none_of(name.begin(), name.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return c == '"' || u < 0x20 || u == 0x7f;
    });
}

} // namespace

std::string VssRequestor::hostOsRelease() { return std::string(); }

// Answers a question but also has a side effect: a match sets restoreWithoutWriters, which later
// makes completeRestore return without a word to the writers.
bool VssRequestor::isExchangeOnServer2003(const BackupApplication& application)
{
    // The writer test comes first, so the release is asked for only when the application belongs
    // to one of the two Exchange writers.
    if (!isExchangeWriter(application.type) && !isExchangeReplicaWriter(application.type))
        return false;
    const std::string release = hostOsRelease();
    if (release != kServer2003 && release != kServer2003R2)
        return false;
    restoreWithoutWriters = true;
    return true;
}

bool isLegacyExchangeRestore(VssRequestor& requestor, const std::vector<BackupApplication>& applications)
{
    // Stops at the first match, which has by then set restoreWithoutWriters on the requestor
    // through isExchangeOnServer2003.
    for (const BackupApplication& application : applications)
        if (requestor.isExchangeOnServer2003(application))
            return true;
    return false;
}

// One matching application decides for the whole list: with a Hyper-V machine and a SQL database
// restored together, prepareRestore skips the writer calls for both. Unlike
// isLegacyExchangeRestore this also counts Hyper-V, so the two are not interchangeable.
bool isRestoreWithoutWriters(VssRequestor& requestor, const std::vector<BackupApplication>& applications)
{
    for (const BackupApplication& application : applications) {
        if (isHyperVApplication(application)) {
            // Set here by hand because the Exchange branch gets the same flag set inside
            // isExchangeOnServer2003. completeRestore needs it to skip the closing calls that
            // match the skipped opening ones.
            requestor.restoreWithoutWriters = true;
            return true;
        }
        if (requestor.isExchangeOnServer2003(application))
            return true;
    }
    return false;
}

// Each step feeds the next: the metadata gathered from the context fills gatheredWriters,
// initializeComponentsForRestore copies matching entries into restoreWriters,
// discoverExcludedWritersForRestore sets their exclusion flags, and validation reads those flags.
// Changing the order would leave a later step working on empty or unmarked lists.
int32_t VssRequestor::initializeRestore(std::vector<BackupApplication>& applications, bool checkLegacyExchange)
{
    int32_t hr = initializeContext(vssObject, platform::VSS_CTX_ALL, true, platform::VSS_BT_COPY);
    if (hr < 0)
        return logComFailure("initializeContext(this->vssObject, (DWORD)VSS_CTX_ALL, true)", hr);
    hr = gatherWriterMetadata(vssObject, true);
    if (hr < 0)
        return logComFailure("gatherWriterMetadata(this->vssObject)", hr);
    hr = checkSelectedWriterStatus(false);
    if (hr < 0)
        return logComFailure("checkSelectedWriterStatus(false)", hr);
    hr = initializeComponentsForRestore();
    if (hr < 0)
        return logComFailure("initializeComponentsForRestore()", hr);
    hr = discoverExcludedWritersForRestore(applications);
    if (hr < 0)
        return logComFailure("discoverExcludedWritersForRestore(applications)", hr);
    // With checkLegacyExchange set, validation runs only if a legacy Exchange application is in
    // the list; otherwise the method succeeds here with the applications not validated and their
    // subComponentNames not filled.
    if (checkLegacyExchange && !isLegacyExchangeRestore(*this, applications))
        return 0;
    // Validation can also return 1, for instance for an empty list. That is not negative, so it
    // counts as success and this method returns 0.
    hr = validateSelectedApplicationsForRestore(applications);
    if (hr < 0)
        return logComFailure("validateSelectedApplicationsForRestore(applications)", hr);
    return 0;
}

// Pairs each writer in the backup-components document with the gathered writers of the same class
// id. A document writer with no counterpart on the host is passed over without an error;
// validateSelectedApplicationsForRestore then reports its applications as not available. The list
// is appended to and not cleared here, so a second call would add the same writers again.
int32_t VssRequestor::initializeComponentsForRestore()
{
    uint32_t writerCount = 0;
    int32_t hr = vssObject->getWriterComponentsCount(writerCount);
    if (hr < 0)
        return logComFailure("this->vssObject->GetWriterComponentsCount(&nWriters)", hr);
    for (uint32_t i = 0; i < writerCount; ++i) {
        std::shared_ptr<platform::VssWriterComponents> writerComponents;
        hr = vssObject->getWriterComponents(i, writerComponents);
        if (hr < 0)
            return logComFailure("this->vssObject->GetWriterComponents(i, &writerComponent)", hr);
        GUID instanceId{}, writerId{};
        hr = writerComponents->getWriterInfo(instanceId, writerId);
        if (hr < 0)
            return logComFailure("writerComponent->GetWriterInfo(&writerInstanceId, &writerId)", hr);
        // Gathered writers hold their ids as text, so the GUID is converted once per document
        // writer and compared as a string.
        const std::string id = guidToText(writerId);
        // Class ids only: the document's instance is not the instance running now.
        for (const VssWriterMetadata& writer : gatheredWriters) {
            if (writer.writerId != id)
                continue;
            // The backup components are loaded into a copy, so the entry in gatheredWriters keeps
            // describing the host alone. isRestoreSupported relies on having both lists.
            VssWriterMetadata copy = writer;
            copy.loadBackupComponents(writerComponents);
            restoreWriters.push_back(std::move(copy));
        }
    }
    return 0;
}

// Returns 0 when a writer matched an application by type, 1 when there was nothing of the kind to
// match (an empty list, or only "FileSystem" entries), and E_INVALIDARG at the first application
// that has no component. The list is not const because matching applications also get their
// subComponentNames filled in.
int32_t VssRequestor::validateSelectedApplicationsForRestore(std::vector<BackupApplication>& applications)
{
    if (applications.empty())
        return 1;
    bool writerMatched = false;
    for (BackupApplication& application : applications) {
        LOG_DEBUG("validateSelectedApplicationsForRestore - application name %s\n", application.name);
        // File system entries have no writer behind them, so they can neither fail the check nor
        // turn the result into 0.
        if (application.type == "FileSystem")
            continue;
        // Both flags live as long as the application, across its writers: the first means a
        // component was found, the second that a special writer stands for the application as a
        // whole and no component is needed.
        bool componentMatched = false;
        bool accepted = false;
        for (const VssWriterMetadata& writer : restoreWriters) {
            if (writer.isExcluded) {
                LOG_DEBUG("validateSelectedApplicationsForRestore - writer %s is excluded\n", writer.writerName);
                continue;
            }
            // These applications are named after the writer itself, so the name derived from the
            // writer is compared and the component search is skipped. writerMatched stays as it
            // was, so a list made up only of such applications gives 1, not 0.
            if ((isSpecialWriter(writer.writerName) || isSpecialWriter(writer.writerId)) &&
                application.name == applicationNameOfWriter(writer.writerName, writer.writerId)) {
                accepted = true;
                break;
            }
            // A writer of another type is normal while searching, hence a debug line and not a
            // failure; the verdict comes after the last writer.
            if (!isApplicationOfWriter(application, writer.writerName)) {
                LOG_DEBUG("validateSelectedApplicationsForRestore - app type %s doesn't match\n", application.type);
                continue;
            }
            writerMatched = true;
            for (const VssWriterComponent& component : writer.components) {
                if (componentMatched)
                    break;
                if (component.isExcluded) {
                    LOG_DEBUG("validateSelectedApplicationsForRestore - component %s is excluded\n", component.name);
                    continue;
                }
                // The continue leads back to the componentMatched test at the top of the loop,
                // which ends the search after a hit.
                if (isHyperVApplication(application)) {
                    componentMatched = equalsNoCase(component.name, application.path);
                    continue;
                }
                componentMatched = sameApplications(writer, component, application);
                if (!componentMatched)
                    LOG_DEBUG("validateSelectedApplicationsForRestore - application names %s, %s don't match\n",
                              application.name, applicationNameOfComponent(writer, component));
            }
            // The sub-component names below are gathered only for an application that has a
            // component; without one the next writer is tried.
            if (!componentMatched)
                continue;
            // The trailing backslash keeps siblings out: for "Store\DB1" the prefix is
            // "Store\DB1\", which takes "Store\DB1\Logs" but not "Store\DB10".
            const std::string prefix = application.fullPath + "\\";
            // rfind with position 0 can match only at the start, so this is a begins-with test. A
            // component whose caption equals the application's name is the application itself and
            // is left out; addUnique drops repeated captions.
            for (const VssWriterComponent& component : writer.components)
                if (!equalsNoCase(component.caption, application.name) && component.fullPath.rfind(prefix, 0) == 0)
                    addUnique(application.subComponentNames, component.caption);
        }
        if (accepted)
            continue;
        // One missing application fails the whole validation. Those later in the list are not
        // looked at, while earlier ones keep the subComponentNames already added.
        if (!componentMatched) {
            LOG_WARN("Application %s doesnot exist on the server. Check application availability...\n",
                     application.name);
            return platform::E_INVALIDARG;
        }
    }
    return writerMatched ? 0 : 1;
}

// Looks the application up in restoreWriters, then searches the components of the writers in
// gatheredWriters, which also hold those absent from the backup, for a dependency on it. Returns 0
// when none is found, and kRestoreNotSupported with the reason set as error message at the first
// one.
int32_t VssRequestor::isRestoreSupported(const std::vector<BackupApplication>& applications)
{
    for (const BackupApplication& application : applications) {
        LOG_DEBUG("isRestoreSupported - application name %s\n", application.name);
        if (application.type == "FileSystem")
            continue;
        bool found = false;
        for (const VssWriterMetadata& writer : restoreWriters) {
            if (!isApplicationOfWriter(application, writer.writerName))
                continue;
            // The dependency test needs the component's own logical path and name, which the
            // application's name alone does not give.
            const VssWriterComponent* restored = applicationComponent(writer, application);
            if (!restored)
                continue;
            found = true;
            for (const VssWriterMetadata& dependent : gatheredWriters) {
                for (const VssWriterComponent& component : dependent.components) {
                    for (const VssComponentDependency& dependency : component.dependencies) {
                        // A dependency counts only if the writer id, logical path and component
                        // name are all equal, case included. One whose logical path begins with
                        // two backslashes is passed over before these are compared.
                        if (dependency.logicalPath.rfind("\\\\", 0) == 0 || dependency.writerId != writer.writerId ||
                            dependency.logicalPath != restored->logicalPath ||
                            dependency.componentName != restored->name)
                            continue;
                        std::string reason = "Application " + application.name +
                                             "  cannot be restored as VSS application " +
                                             applicationNameOfComponent(dependent, component) + " of type " +
                                             dependent.writerName + " depends on it.";
                        LOG_WARN("isRestoreSupported - %s\n", reason);
                        setErrorMsg(reason);
                        return kRestoreNotSupported;
                    }
                }
            }
        }
        // A missing application is only logged here and does not change the result;
        // validateSelectedApplicationsForRestore is the step that turns it into an error.
        if (!found)
            LOG_INFO("isRestoreSupported - Application %s doesnot exist on the server\n", application.name);
    }
    return 0;
}

// Selection and new targets have to be in the document before preRestore, because the writers act
// on them when they get that event. The caller copies the files after this returns 0 and then
// calls completeRestore.
int32_t VssRequestor::prepareRestore(bool recoverDB, const std::vector<BackupApplication>& applications,
                                     const std::map<std::string, std::string>& nameMapping,
                                     const std::map<std::string, std::string>& pathMapping, bool bFileLevel)
{
    // Returning 0 here means success with nothing told to the writers. The call has also set
    // restoreWithoutWriters, so completeRestore stays silent too.
    if (isRestoreWithoutWriters(*this, applications))
        return 0;
    int32_t hr = selectApplicationsForVssRestore(recoverDB);
    if (hr < 0)
        return logComFailure("selectApplicationsForVssRestore(recoverDB)", hr);
    hr = addNewTargetForRestore(applications, nameMapping, pathMapping, bFileLevel);
    if (hr < 0)
        return logComFailure("addNewTargetForRestore(applications, nameMapping, pathMapping, bFileLevel)", hr);
    hr = preRestore();
    if (hr < 0)
        return logComFailure("preRestore()", hr);
    return 0;
}

// Works on backupComponents, the components as saved in the backup, not on those the running
// writer reports. Their isExcluded flags must therefore be settled by
// discoverExcludedWritersForRestore beforehand. The first failing call ends the method, leaving
// earlier components selected.
int32_t VssRequestor::selectApplicationsForVssRestore(bool recoverDB)
{
    for (const VssWriterMetadata& writer : restoreWriters) {
        if (writer.isExcluded)
            continue;
        for (const VssWriterComponent& component : writer.backupComponents) {
            if (component.isExcluded)
                continue;
            GUID writerId{};
            int32_t hr = String2Guid(writer.writerId, writerId);
            if (hr < 0)
                return logComFailure("String2Guid(wm.writerId, writerId)", hr);
            const auto type = static_cast<platform::VSS_COMPONENT_TYPE>(component.componentType);
            const std::wstring logicalPath = platform::fromUtf8(component.logicalPath);
            const std::wstring name = platform::fromUtf8(component.name);
            hr = vssObject->setSelectedForRestore(writerId, type, logicalPath, name, true);
            if (hr < 0)
                return logComFailure("this->vssObject->SetSelectedForRestore(writerId, comp.type, "
                                     "CA2W(comp.logicalPath.c_str()), CA2W(comp.name.c_str()), true)",
                                     hr);
            // Additional restores tell the writer that more data, such as later logs, will follow,
            // so it should not finish recovery yet. Only database writers get this, and only when
            // the caller does not want the database recovered now.
            if ((writer.isDatabase || writer.isTransactedDatabase) && !recoverDB) {
                hr = vssObject->setAdditionalRestores(writerId, type, logicalPath, name, true);
                if (hr < 0)
                    return logComFailure("vssObject->SetAdditionalRestores(writerId, comp.type, "
                                         "CA2W(comp.logicalPath.c_str()), CA2W(comp.name.c_str()), true)",
                                         hr);
            }
        }
    }
    return 0;
}

// For each application that has a component among the backup components, sets the new database
// name if one is mapped, then a new target folder for each of its file sets found in pathMapping.
// A file set that is not mapped is logged and skipped, so it gets no new target and the method can
// still return 0.
int32_t VssRequestor::addNewTargetForRestore(const std::vector<BackupApplication>& applications,
                                             const std::map<std::string, std::string>& nameMapping,
                                             const std::map<std::string, std::string>& pathMapping, bool bFileLevel)
{
    if (nameMapping.empty() && pathMapping.empty())
        return 0;
    for (const VssWriterMetadata& writer : restoreWriters) {
        for (const BackupApplication& application : applications) {
            if (!equalsNoCase(application.type, writer.writerName))
                continue;
            // A name that begins with a backslash is cut to its last part, since components carry
            // the bare name: "\HOST\INST\Sales" is looked up as "Sales". Other names are used
            // whole, even with a backslash inside.
            std::string name = application.name;
            if (!name.empty() && name.front() == '\\')
                name = name.substr(name.rfind('\\') + 1);
            auto component = std::find_if(writer.backupComponents.begin(), writer.backupComponents.end(),
                                          [&](const VssWriterComponent& c) { return equalsNoCase(c.name, name); });
            if (component == writer.backupComponents.end())
                continue;
            GUID writerId{};
            int32_t hr = String2Guid(writer.writerId, writerId);
            if (hr < 0)
                return logComFailure("String2Guid(writer.writerId, writerId)", hr);
            const auto type = static_cast<platform::VSS_COMPONENT_TYPE>(component->componentType);
            const std::wstring logicalPath = platform::fromUtf8(component->logicalPath);
            const std::wstring componentName = platform::fromUtf8(component->name);

            // The map orders its keys by case, so a plain find would miss "sales" for a component
            // "Sales"; walking the entries allows the comparison without case.
            auto renamed = std::find_if(nameMapping.begin(), nameMapping.end(),
                                        [&](const auto& entry) { return equalsNoCase(entry.first, component->name); });
            if (renamed != nameMapping.end()) {
                const std::string& newName = renamed->second;
                // Checked before the options text is put together. A refused name ends the whole
                // call with E_INVALIDARG, reported under the name of the SetRestoreOptions call
                // that is then not made.
                if (!safeOptionValue(newName)) {
                    LOG_WARN("Refusing to restore database %s as %s: a new name holds no double quote or control "
                             "character\n",
                             component->name, newName);
                    return logComFailure("vssObject->SetRestoreOptions(writerId, component.type, "
                                         "CA2W(component.logicalPath.c_str()), CA2W(component.name.c_str()), "
                                         "CA2W(restoreOptions.c_str()))",
                                         platform::E_INVALIDARG);
                }
                // For the new name "Sales2" the writer receives "New Component Name" = "Sales2",
                // with both pairs of quotes part of the text.
                const std::string restoreOptions = "\"New Component Name\" = \"" + newName + "\"";
                LOG_DEBUG("Restoring database %s with different name. New name: %s\n", component->name, newName);
                hr = vssObject->setRestoreOptions(writerId, type, logicalPath, componentName,
                                                  platform::fromUtf8(restoreOptions));
                if (hr < 0)
                    return logComFailure("vssObject->SetRestoreOptions(writerId, component.type, "
                                         "CA2W(component.logicalPath.c_str()), CA2W(component.name.c_str()), "
                                         "CA2W(restoreOptions.c_str()))",
                                         hr);
            }

            for (const BackupLogicalComponent& logical : application.logicalComponents) {
                for (const BackupFileSet& fileSet : logical.physicalComponents) {
                    // The cleaned path serves only as the lookup key. addNewTarget below gets
                    // fileSet.path as stored, because VSS identifies the file set by the path and
                    // specification in the writer's metadata.
                    const std::string key = mappingKeyOfPath(fileSet.path);
                    // A wildcard stands for recursion: "*.ldf" gives true, "Sales.mdf" false.
                    const bool recursive = fileSet.spec.find_first_of("*?") != std::string::npos;
                    std::string targetPath;
                    if (bFileLevel) {
                        // At file level the map goes from full file name to full file name, so the
                        // specification is joined to the key: "D:\Data" and "Sales.mdf" look up
                        // "D:\Data\Sales.mdf". The lookup is case-sensitive.
                        auto mapped = pathMapping.find(key + "\\" + fileSet.spec);
                        if (mapped == pathMapping.end()) {
                            LOG_WARN("Mapping file path not found for %s\n", fileSet.path);
                            continue;
                        }
                        // AddNewTarget takes a folder, so the file name is cut off:
                        // "E:\New\Sales.mdf" gives "E:\New". The file name in the mapping is not
                        // passed on, and a value without a backslash is used whole.
                        size_t cut = mapped->second.rfind('\\');
                        targetPath = cut == std::string::npos ? mapped->second : mapped->second.substr(0, cut);
                    } else {
                        auto mapped = pathMapping.find(key);
                        if (mapped == pathMapping.end()) {
                            LOG_WARN("Mapping path not found for %s\n", fileSet.path);
                            continue;
                        }
                        // At folder level the mapped value already is the target folder and is
                        // used as it stands.
                        targetPath = mapped->second;
                    }
                    hr = vssObject->addNewTarget(writerId, type, logicalPath, componentName,
                                                 platform::fromUtf8(fileSet.path), platform::fromUtf8(fileSet.spec),
                                                 recursive, platform::fromUtf8(targetPath));
                    if (hr < 0)
                        return logComFailure("vssObject->AddNewTarget( writerId, component.type, "
                                             "CA2W(component.logicalPath.c_str()), CA2W(component.name.c_str()), "
                                             "CA2W(sfilePath.c_str()), CA2W(sfileSpec.c_str()), bRecursive, "
                                             "CA2W(targetpath.c_str()) )",
                                             hr);
                }
            }
        }
    }
    return 0;
}

// The shared body of preRestore and postRestore, which differ only in the event sent. Success
// means that the event was sent, the wait ended well and the writer status check passed.
int32_t VssRequestor::restoreNotice(bool post)
{
    std::shared_ptr<platform::VssAsync> async;
    int32_t hr = post ? vssObject->postRestore(async) : vssObject->preRestore(async);
    if (hr < 0)
        return logComFailure(post ? "this->vssObject->PostRestore(&async)" : "this->vssObject->PreRestore(&async)", hr);
    // The call above only starts the event. Without this wait the status check could run, and the
    // caller could start copying, while writers are still at work on it.
    hr = waitForAsyncOperation(async);
    if (hr < 0)
        return logComFailure("waitForAsyncOperation(async)", hr);
    hr = checkSelectedWriterStatus(true);
    if (hr < 0)
        return logComFailure("checkSelectedWriterStatus()", hr);
    return 0;
}

int32_t VssRequestor::preRestore() { return restoreNotice(false); }

int32_t VssRequestor::postRestore() { return restoreNotice(true); }

// Closes what prepareRestore opened, and is meant to be called after a failed copy as well, with
// succeeded false, so that the writers learn the outcome. The file status is set before
// postRestore because writers read it while handling that event.
int32_t VssRequestor::completeRestore(bool succeeded)
{
    // prepareRestore sent no event in this case, so there is nothing to close.
    if (restoreWithoutWriters)
        return 0;
    int32_t hr = notifyWritersOnRestoreComplete(succeeded);
    if (hr < 0)
        return logComFailure("notifyWritersOnRestoreComplete(succeeded)", hr);
    hr = postRestore();
    if (hr < 0)
        return logComFailure("postRestore()", hr);
    return 0;
}

// Records one outcome for the whole restore: each component told gets VSS_RS_ALL or VSS_RS_NONE,
// and there is no partial result per component. The first failure ends the loop, and
// completeRestore then does not go on to postRestore.
int32_t VssRequestor::notifyWritersOnRestoreComplete(bool succeeded)
{
    for (const VssWriterMetadata& writer : restoreWriters) {
        if (writer.isExcluded)
            continue;
        for (const VssWriterComponent& component : writer.backupComponents) {
            // A component's own exclusion counts only for writers matched by application; for the
            // others the status is set on each of their backup components.
            if (writer.matchByApplication && component.isExcluded)
                continue;
            GUID writerId{};
            int32_t hr = String2Guid(writer.writerId, writerId);
            if (hr < 0)
                return logComFailure("String2Guid(writer.writerId, writerId)", hr);
            hr = vssObject->setFileRestoreStatus(
                writerId, static_cast<platform::VSS_COMPONENT_TYPE>(component.componentType),
                platform::fromUtf8(component.logicalPath), platform::fromUtf8(component.name),
                succeeded ? platform::VSS_RS_ALL : platform::VSS_RS_NONE);
            if (hr < 0)
                return logComFailure("vssObject->SetFileRestoreStatus( writerId, component.type, "
                                     "CA2W(component.logicalPath.c_str()), CA2W(component.name.c_str()), succeeded ? "
                                     "VSS_RS_ALL : VSS_RS_NONE)",
                                     hr);
            LOG_INFO("Notify the restore succeeded status to the component: %s logicalpath: %s \n", component.name,
                     component.logicalPath);
        }
    }
    return 0;
}

// Fills the applications with the volumes and file sets of their components, taken from
// gatheredWriters. These logical components are what addNewTargetForRestore and
// filterUnwantedComponents later walk through. Volumes stay unique, but logical components are
// appended, so a second call on the same list would add them again. An application without a
// component keeps componentsAssigned as it was, and the result is 0 either way.
int32_t VssRequestor::assignComponentsToApplications(std::vector<BackupApplication>& applications)
{
    for (BackupApplication& application : applications) {
        if (application.type == "FileSystem")
            continue;
        for (const VssWriterMetadata& writer : gatheredWriters) {
            // Either the type names the writer, or a special writer stands for the application
            // under its derived name, the same rule validateSelectedApplicationsForRestore uses.
            bool serves = application.type == writer.writerName ||
                          ((isSpecialWriter(writer.writerName) || isSpecialWriter(writer.writerId)) &&
                           application.name == applicationNameOfWriter(writer.writerName, writer.writerId));
            if (!serves)
                continue;
            std::vector<const VssWriterComponent*> assigned;
            // Exchange is done in two passes: the first finds the component whose caption is the
            // application's name, the second takes the components whose full path contains that
            // one's path, so that parts stored beneath it come along.
            if (equalsNoCase(writer.writerName, VssWriterNames::kExchangeWriter)) {
                std::string storage;
                for (const VssWriterComponent& component : writer.components)
                    if (component.caption == application.name) {
                        storage = component.fullPath;
                        break;
                    }
                for (const VssWriterComponent& component : writer.components)
                    if (component.fullPath.find(storage) != std::string::npos)
                        assigned.push_back(&component);
            } else {
                for (const VssWriterComponent& component : writer.components) {
                    // Components that are neither selectable nor top level are left out, as they
                    // belong to a component above them. Exclusion and the name test apply only to
                    // writers matched by application; other writers give each selectable or
                    // top-level component.
                    if (!(component.isSelectable || component.isTopLevel) ||
                        (writer.matchByApplication && component.isExcluded))
                        continue;
                    if (writer.matchByApplication &&
                        !equalsNoCase(applicationNameOfComponent(writer, component), application.name))
                        continue;
                    assigned.push_back(&component);
                }
            }
            for (const VssWriterComponent* component : assigned) {
                for (const std::string& volume : component->volumes)
                    addUnique(application.volumes, volume);
                // One logical component is added per writer component, even if it has no files.
                // Its file sets keep the order files, database files, log files, without a mark of
                // which list they came from.
                BackupLogicalComponent logical;
                for (const auto* list : {&component->files, &component->databaseFiles, &component->logFiles})
                    for (const VssFileDescriptor& file : *list)
                        logical.physicalComponents.push_back({file.path, file.fileSpec});
                application.logicalComponents.push_back(std::move(logical));
                application.componentsAssigned = true;
            }
        }
    }
    return 0;
}
