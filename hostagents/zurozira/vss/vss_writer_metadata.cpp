/*
 * Builds the picture of one VSS writer from its metadata interface and keeps it in public fields.
 * Loading runs in a fixed order: identity and restore settings, file counts, components, and for a
 * full load also the excluded files, the folding of sub-components and the marking of shared
 * captions. loadState records how far that got (0 nothing, 1 light, 2 full), and the interface is
 * kept after a success so that the writer's document can be saved later. While loading, a failing
 * call on the metadata interface is logged and its HRESULT returned.
 */
#include "hostagents/zurozira/vss/vss_writer_metadata.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"

namespace {

// The text compared when duplicates are looked for. The reference points into the component, so it
// holds while that component stays in place.
const std::string& labelOf(const VssWriterComponent& component)
{
    return component.caption.empty() ? component.name : component.caption;
}

// Relies on isTopLevel, which the first loop of foldSubComponents settles. After that loop, the
// components not shown are the non-selectable ones with an ancestor in the list.
bool isShown(const VssWriterComponent& component) { return component.isTopLevel || component.isSelectable; }

struct Identity {
    GUID instance{};
    GUID id{};
    std::wstring name;
    platform::VSS_USAGE_TYPE usage = platform::VSS_UT_UNDEFINED;
    platform::VSS_SOURCE_TYPE source = platform::VSS_ST_UNDEFINED;
};

// A success code other than 0 also comes back as 0, so callers test for a negative value alone.
int32_t readIdentity(const std::shared_ptr<platform::VssExamineWriterMetadata>& metadata, Identity& identity)
{
    int32_t hr = metadata->getIdentity(identity.instance, identity.id, identity.name, identity.usage, identity.source);
    if (hr < 0)
        return logComFailure("wMetadata->GetIdentity( &instance, &id, &name, &usage, &dataSource)", hr);
    return 0;
}

} // namespace

// The outputs are assigned after GetIdentity succeeded, so on failure they keep the caller's
// values. A non-transacted database gives false for isTransactedDatabase.
int32_t getWriterIdentity(const std::shared_ptr<platform::VssExamineWriterMetadata>& metadata, std::string& name,
                          std::string& writerId, bool& isUserData, bool& isTransactedDatabase)
{
    Identity identity;
    int32_t hr = readIdentity(metadata, identity);
    if (hr < 0)
        return hr;
    name = vssText(identity.name);
    writerId = platform::guidText(identity.id);
    isUserData = identity.usage == platform::VSS_UT_USERDATA;
    isTransactedDatabase = identity.source == platform::VSS_ST_TRANSACTEDDB;
    return 0;
}

// A full load also satisfies a later light request, while a full request after a light load still
// goes through. loadState changes at the very end, so a failed attempt does not count as loaded
// and the next call tries again.
int32_t VssWriterMetadata::load(std::shared_ptr<platform::VssExamineWriterMetadata> metadata, bool full)
{
    // The caller's reference goes with `metadata` at every return.
    if (loadState == 2 || (loadState == 1 && !full))
        return 0;
    int32_t hr = 0;
    if (loadState == 0 && (hr = loadHeader(metadata)) < 0)
        return hr;
    uint32_t includeCount = 0, excludeCount = 0, componentCount = 0;
    hr = metadata->getFileCounts(includeCount, excludeCount, componentCount);
    if (hr < 0)
        return logComFailure("wMetadata->GetFileCounts( &nIncludeFiles, &nExcludeFiles, &nComponents)", hr);
    LOG_DEBUG("VSS Writer Name: %s nIncludeFiles %d nComponents %d\n", writerName, includeCount, componentCount);
    if ((hr = loadComponents(metadata, full, componentCount)) < 0)
        return hr;
    if (full) {
        for (uint32_t i = 0; i < excludeCount; ++i) {
            std::shared_ptr<platform::VssWMFiledesc> fileDesc;
            hr = metadata->getExcludeFile(i, fileDesc);
            if (hr < 0)
                return logComFailure("wMetadata->GetExcludeFile(i, &wMFDesc)", hr);
            VssFileDescriptor descriptor;
            descriptor.load(fileDesc, writerName == VssWriterNames::kSqlServerWriter);
            excludeFiles.push_back(descriptor);
        }
        // Folding comes first because markDuplicateCaptions skips hidden components, and folding
        // decides which ones are hidden.
        foldSubComponents();
        markDuplicateCaptions();
    }
    // Stored once nothing can fail any more: getWriterDocument takes a held interface as the sign
    // that a load succeeded.
    metadata_ = std::move(metadata);
    loadState = full ? 2 : 1;
    return 0;
}

// Fields are assigned, not appended to, so a call repeated after a failure overwrites what the
// first one left.
int32_t VssWriterMetadata::loadHeader(const std::shared_ptr<platform::VssExamineWriterMetadata>& metadata)
{
    Identity identity;
    int32_t hr = readIdentity(metadata, identity);
    if (hr < 0)
        return hr;
    writerId = platform::guidText(identity.id);
    instanceId = platform::guidText(identity.instance);
    writerName = vssText(identity.name);
    isUserData = identity.usage == platform::VSS_UT_USERDATA;
    isDatabase =
        identity.source == platform::VSS_ST_TRANSACTEDDB || identity.source == platform::VSS_ST_NONTRANSACTEDDB;
    isTransactedDatabase = identity.source == platform::VSS_ST_TRANSACTEDDB;

    // GetRestoreMethod fills these together; the service, the user procedure and the mapping count
    // are not kept.
    int32_t method = 0;
    std::wstring service, userProcedure;
    platform::VSS_WRITERRESTORE_ENUM conditions = platform::VSS_WRE_UNDEFINED;
    bool reboot = false;
    uint32_t mappings = 0;
    hr = metadata->getRestoreMethod(method, service, userProcedure, conditions, reboot, mappings);
    if (hr < 0)
        return logComFailure("wMetadata->GetRestoreMethod( &restoreMethod, &service, &userProcedure, "
                             "&restoreConditions, &rebootRequiredAfterRestore, &numMappings)",
                             hr);
    restoreMethod = method;
    writerRestore = conditions;
    rebootRequiredAfterRestore = reboot;
    // An undefined condition still counts as taking part; VSS_WRE_NEVER alone rules the writer
    // out.
    participatesInRestore = conditions != platform::VSS_WRE_NEVER;
    hr = metadata->getBackupSchema(backupSchema);
    if (hr < 0)
        return logComFailure("wMetadata->GetBackupSchema(&supportedBackupOperations)", hr);
    return 0;
}

// With wanted names, the enumeration stops once each of them was met: a writer such as SQL Server's lists every
// database of the instance, and a job wants a few.
int32_t VssWriterMetadata::loadComponents(const std::shared_ptr<platform::VssExamineWriterMetadata>& metadata,
                                          bool full, uint32_t componentCount)
{
    // A copy to cross names off, so that wantedComponents stays whole as the filter for
    // component.load.
    ComponentNameSet stillWanted = wantedComponents;
    for (uint32_t j = 0; j < componentCount; ++j) {
        std::shared_ptr<platform::VssWMComponent> wmComponent;
        int32_t hr = metadata->getComponent(j, wmComponent);
        if (hr < 0)
            return logComFailure("wMetadata->GetComponent(i, &wMComp)", hr);
        VssWriterComponent component;
        // Non-zero covers a failing HRESULT as well as S_FALSE for an unwanted name, so a
        // component that cannot be read is left out and the writer still loads.
        if (component.load(wmComponent, full, writerName, wantedComponents) != 0)
            continue;
        component.appendDependencyWriterIds(dependencyWriterIds);
        components.push_back(component);
        if (!wantedComponents.empty()) {
            // The set folds case, so "sales" crosses off "Sales". With A and B wanted and the
            // writer listing A, C, B, D, C is refused, B empties the set and D is not fetched.
            stillWanted.erase(component.name);
            if (stillWanted.empty())
                break;
        }
    }
    return 0;
}

// Hands the volumes and files of non-selectable components up to their ancestors. With "A" and a
// non-selectable "A\B", "A\B" loses isTopLevel and "A" gains its volumes and files; a selectable
// "A\B" stays top-level and "A" gains nothing from it.
void VssWriterMetadata::foldSubComponents()
{
    for (VssWriterComponent& k : components) {
        k.isTopLevel = true;
        if (k.isSelectable)
            continue;
        for (VssWriterComponent& l : components) {
            // The search goes on after a match, so a component below "A\B" reaches both "A\B" and
            // "A". An ancestor's path is a proper prefix, so l and k differ and the lists being
            // read do not grow meanwhile.
            if (!l.isAncestorOf(k))
                continue;
            k.isTopLevel = false;
            for (const std::string& volume : k.volumes)
                l.addVolume(volume);
            for (const VssFileDescriptor& file : k.files)
                l.addFileDescriptor(l.files, file);
        }
    }
    // A separate loop, because isShown needs the isTopLevel flags of all components settled.
    for (VssWriterComponent& i : components) {
        if (!isShown(i))
            continue;
        for (const VssWriterComponent& k : components)
            if (!isShown(k) && i.isAncestorOf(k))
                for (const std::string& volume : k.volumes)
                    i.addVolume(volume);
    }
}

// Marks shown components whose labels are equal, case included. For labels X, Y, X, X the first
// pass marks the first, third and fourth and logs two pairs.
void VssWriterMetadata::markDuplicateCaptions()
{
    // Starting at 1 and looking back with g - 1 keeps the unsigned index from wrapping when the
    // list is empty.
    for (size_t g = 1; g < components.size(); ++g) {
        VssWriterComponent& h = components[g - 1];
        // A component already marked was matched by an earlier one, whose pass also marked the
        // later components with that label; going on would log the same group again.
        if (!isShown(h) || h.hasDuplicateCaption)
            continue;
        for (size_t i = g; i < components.size(); ++i) {
            VssWriterComponent& other = components[i];
            if (!isShown(other) || labelOf(other) != labelOf(h))
                continue;
            LOG_INFO("Found multiple components with same name. VSS Write Name: %s comp %s (fullpath %s) newcomp %s "
                     "(fullpath %s)\n",
                     writerName, labelOf(h), h.fullPath, labelOf(other), other.fullPath);
            h.hasDuplicateCaption = true;
            other.hasDuplicateCaption = true;
        }
    }
}

// Passes on writerName, which loadHeader fills, so load comes before this. When a call fails
// midway, the components read so far stay in backupComponents.
int32_t VssWriterMetadata::loadBackupComponents(const std::shared_ptr<platform::VssWriterComponents>& writerComponents)
{
    uint32_t count = 0;
    int32_t hr = writerComponents->getComponentCount(count);
    if (hr < 0)
        return logComFailure("writerComponents->GetComponentCount(&nComponents)", hr);
    for (uint32_t i = 0; i < count; ++i) {
        std::shared_ptr<platform::VssComponent> component;
        hr = writerComponents->getComponent(i, component);
        if (hr < 0)
            return logComFailure("writerComponents->GetComponent(i, &wMComp)", hr);
        VssWriterComponent loaded;
        loaded.loadFromBackupComponent(component, writerName);
        backupComponents.push_back(loaded);
    }
    return 0;
}

// The file counts mean something after a full load, since a light one does not read the files.
// After folding, a file of a sub-component can be counted for its ancestors too.
void VssWriterMetadata::logStatistics() const
{
    LOG_INFO("Affected file list statistics for VSS writer: %s\n", writerName);
    for (const VssWriterComponent& component : components)
        LOG_INFO("VSS writer: %s Component: %s logicalPath: %s Caption: %s Files#: %u Databases#: %u "
                 "DatabaseLogs#: %u affectedLogicalVolumes#: %d\n",
                 writerName, component.name, component.logicalPath, component.caption,
                 static_cast<uint32_t>(component.files.size()), static_cast<uint32_t>(component.databaseFiles.size()),
                 static_cast<uint32_t>(component.logFiles.size()), static_cast<int32_t>(component.volumes.size()));
}

// `document` is written on success alone; a SaveAsXML failure is returned without a log entry.
int32_t VssWriterMetadata::getWriterDocument(std::string& document) const
{
    LOG_INFO("Capturing writer document for vss writer %s\n", writerName);
    if (!metadata_)
        return platform::E_UNEXPECTED;
    std::wstring xml;
    int32_t hr = metadata_->saveAsXml(xml);
    if (hr >= 0)
        document = vssText(xml);
    return hr;
}
