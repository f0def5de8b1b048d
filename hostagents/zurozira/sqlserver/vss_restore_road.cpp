/*
 * Turns a saved SQL Server backup components document into one that fits the target instance, and
 * drives a VSS requestor through the restore of that database. rewriteBackupMetadata parses the
 * saved text into an XmlCommand tree, picks the matching component and has buildDocument make a
 * new tree with libxml2; an empty string stands for no usable document. restoreDatabase takes the
 * document text as a parameter and runs the requestor in a fixed order: initialize, prepare, copy
 * the files, complete. The file lists and path mapping in VssRestoreOptions must be filled before
 * restoreDatabase and addDatabaseComponents use them.
 */
#include "hostagents/zurozira/sqlserver/vss_restore_road.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/xml_nodes.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/vss_restore_files.h"
#include "hostagents/zurozira/vss/backup_application.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <libxml/tree.h>
#include <libxml/xmlstring.h>

#include <map>
#include <set>

namespace {

constexpr const char* kComponentsNamespace = "x-schema:#VssComponentMetadata";
constexpr const char* kDataFileType = "VSS Application Data File";
// Octal 0600: where POSIX modes apply, only the owner can read or write the modified document.
constexpr uint32_t kModifiedDocumentMode = 0600;

// The pointer lives only as long as the string. A literal passed here makes a temporary that lasts
// to the end of the full statement, which is enough because the libxml2 calls used copy what they
// are given.
const xmlChar* xmlText(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

void addAttribute(xmlNodePtr node, const std::string& name, const std::string& value)
{
    // xmlNewProp takes the value as raw text and escapes it when the tree is written out, so
    // callers must pass values unescaped.
    xmlNewProp(node, xmlText(name), xmlText(value));
}

// The saved element's attributes that have a value, in the given order.
void copyAttributes(xmlNodePtr node, const XmlCommand& saved, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const std::string value = saved.getAttribute(name);
        if (!value.empty())
            addAttribute(node, name, value);
    }
}

// The one-writer, one-component document, made by the XML library so that every value stays data whatever it
// holds. The saved namespaces are never copied: the document is read in the components' own namespace.
std::string buildDocument(const VssRestoreOptions& options, const XmlCommand& root, const XmlCommand& writer,
                          const XmlCommand& component)
{
    xmlDocPtr document = xmlNewDoc(xmlText("1.0"));
    xmlNodePtr top = xmlNewNode(nullptr, xmlText("BACKUP_COMPONENTS"));
    xmlDocSetRootElement(document, top);
    // Added as an ordinary attribute named xmlns, which a reader of the written text takes for the
    // default namespace of this element and its descendants.
    addAttribute(top, "xmlns", kComponentsNamespace);
    copyAttributes(top, root,
                   {"version", "bootableSystemStateBackup", "selectComponents", "backupType", "partialFileSupport",
                    "snapshotSetId"});
    xmlNodePtr writerNode = xmlNewChild(top, nullptr, xmlText("WRITER_COMPONENTS"), nullptr);
    copyAttributes(writerNode, writer, {"instanceId", "writerId", "instanceName", "backupSchema"});
    xmlNodePtr componentNode = xmlNewChild(writerNode, nullptr, xmlText("COMPONENT"), nullptr);
    std::string value;
    // The database comes back to the target instance, whatever instance the backup took it from.
    if (component.lookupAttribute("logicalPath", value) || component.isAttributeWritten("logicalPath"))
        addAttribute(componentNode, "logicalPath", options.sqlInstance);
    for (const char* name : {"componentName", "componentType"})
        if (component.lookupAttribute(name, value) || component.isAttributeWritten(name))
            addAttribute(componentNode, name, value);
    // Only the first child of the saved component counts, whatever its name, and only its metadata
    // attribute is kept.
    if (component.firstChild) {
        xmlNodePtr metadata = xmlNewChild(componentNode, nullptr, xmlText("BACKUP_METADATA"), nullptr);
        // An empty xmlns takes this element back out of the namespace declared on the root.
        addAttribute(metadata, "xmlns", "");
        addAttribute(metadata, "metadata", component.firstChild->getAttribute("metadata"));
    }
    // The text must be copied out before the buffer and the document are freed, since the buffer
    // owns its content. If the buffer or the dump fails, the result stays empty, just as when no
    // component matched.
    std::string text;
    if (xmlBufferPtr buffer = xmlBufferCreate()) {
        if (xmlNodeDump(buffer, document, top, 0, 0) >= 0)
            text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
        xmlBufferFree(buffer);
    }
    xmlFreeDoc(document);
    return text;
}

// The name must match in any case; the logical path decides only when a database path was given.
// With databaseName SALES and an empty databasePath, a component named sales matches whichever
// instance it was saved from.
bool componentMatches(const VssRestoreOptions& options, const XmlCommand& component)
{
    if (!equalsNoCase(component.getAttribute("componentName"), options.databaseName))
        return false;
    return options.databasePath.empty() || equalsNoCase(component.getAttribute("logicalPath"), options.databasePath);
}

// A path whose status cannot be obtained counts as absent, whatever the reason.
bool exists(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status);
}

} // namespace

std::string rewriteBackupMetadata(const VssRestoreOptions& options, const std::string& backupMetadataFile)
{
    std::string content;
    if (!platform::files().readFile(backupMetadataFile, content)) {
        LOG_ERROR("Failed to read the backup metadata file %s\n", backupMetadataFile);
        return std::string();
    }
    // Returning here also skips the instance check and the "-mod" file.
    if (options.useMetadata)
        return content;

    LOG_WARN("Modifying backup metadata document for use on this host\n");
    XmlCommand root;
    root.parse(content);
    std::string text;
    // The instance comes from the command line; text an attribute cannot carry would not come back as written.
    const bool validInstance = platform::isXmlAttributeText(options.sqlInstance);
    if (!validInstance)
        LOG_ERROR("The SQL Server instance name %s is not valid text\n", options.sqlInstance);
    // An invalid instance name starts the loop at null, so no document is built and the text stays
    // empty.
    for (const XmlCommand* writer = validInstance ? root.firstChild : nullptr; writer; writer = writer->nextSibling) {
        if (!equalsNoCase(writer->name, "WRITER_COMPONENTS"))
            continue;
        for (const XmlCommand* component = writer->firstChild; component; component = component->nextSibling) {
            if (!componentMatches(options, *component))
                continue;
            LOG_DEBUG("Generating medatadata for database %s, instance %s\n", options.databaseName,
                      options.sqlInstance);
            text = buildDocument(options, root, *writer, *component);
            // Leaves only the component loop: the first match within a writer wins, while a match
            // in a later writer replaces the text of an earlier one.
            break;
        }
    }
    // Written even when the text is empty; backup.xml gives backup.xml-mod. A failed write is only
    // a warning, because the caller gets the text itself as the return value.
    const std::string modified = backupMetadataFile + "-mod";
    if (!platform::files().writeFileAtomically(modified, text, kModifiedDocumentMode))
        LOG_WARN("Failed to write the modified backup metadata file %s\n", modified);
    if (options.debug) {
        LOG_DEBUG("Modified Backup Metadata\n");
        LOG_DEBUG("%s\n", text);
    }
    return text;
}

// Splits each metadata path at its last separator, of either kind: D:\data\sales.mdf gives the
// folder D:\data and the name sales.mdf.
void VssRestoreOptions::addDatabaseComponents(const std::shared_ptr<VssApplication>& application)
{
    auto logical = std::make_shared<LogicalComponent>(application->getName(), application->getDisplayName(),
                                                      application->getType(), std::string(), 0, 0);
    application->addLogicalComponent(logical);
    for (const std::string& file : metadataFiles) {
        const size_t at = file.find_last_of("\\/");
        // A path with no separator, with its last one at the very front, or with nothing after it
        // gives no folder and name pair, so it gets no physical component.
        if (at == std::string::npos || at == 0 || at + 1 == file.size())
            continue;
        const std::string folder = file.substr(0, at);
        const std::string name = file.substr(at + 1);
        auto fileSet = std::make_shared<FilesetDesc>(folder, name.c_str(), false, false);
        auto physical = std::make_shared<PhysicalComponent>(name, name, kDataFileType, std::string(), 0, 0, fileSet);
        logical->addPhysicalComponent(physical);
    }
}

// The first failing stage ends the restore with false, and the unique pointer then releases the
// requestor. A negative return from a requestor call means failure.
bool restoreDatabase(const VssRestoreOptions& options, const std::string& document,
                     const std::vector<std::shared_ptr<Application>>& applications,
                     const VssRequestorFactory& makeRequestor)
{
    LOG_DEBUG("Restoring database\n");
    std::set<std::string> treated;
    SQLAppService::setPermissionOnFiles(options.sourceFiles, treated);

    // Calling an empty std::function throws, so a missing factory is turned into the same null as
    // a factory that made nothing.
    std::unique_ptr<VssRequestor> requestor = makeRequestor ? makeRequestor() : nullptr;
    if (!requestor) {
        LOG_ERROR("Failed to create the VSS requestor\n");
        return false;
    }
    requestor->setBackupConfigXmlDoc(document);

    std::vector<BackupApplication> records;
    for (const std::shared_ptr<Application>& application : applications)
        if (application)
            records.push_back(backupApplicationOf(*application));
    LOG_DEBUG("Validating restore applications\n");
    if (requestor->initializeRestore(records, false) < 0) {
        LOG_ERROR("Failed to validate applications for restore\n");
        return false;
    }

    // Stays empty when the database keeps its name; otherwise it holds one entry, such as sales to
    // sales2.
    std::map<std::string, std::string> nameMapping;
    if (!options.newName.empty()) {
        LOG_DEBUG("Populating name mapping for new database name: %s\n", options.newName);
        nameMapping[options.databaseName] = options.newName;
    }
    // A working copy, since the options are const here. Without copyFiles it goes on unchanged,
    // pointing each metadata folder at the mounted folder that holds its files.
    std::map<std::string, std::string> pathMapping = options.pathMapping;
    if (options.copyFiles && !options.newLocation.empty()) {
        if (!exists(options.newLocation)) {
            LOG_DEBUG("Creating directories - %s\n", options.newLocation);
            createDirectories(options.newLocation);
        }
        // All folders collapse onto the new one: D:\data and E:\log both map to F:\new.
        for (auto& entry : pathMapping)
            entry.second = options.newLocation;
    } else if (options.copyFiles) {
        // The files go back where the writer metadata names them.
        for (const auto& entry : pathMapping)
            if (!exists(entry.first)) {
                LOG_DEBUG("Creating directories - %s\n", entry.first);
                createDirectories(entry.first);
            }
        // Cleared only after the loop has used its keys; the mapped values are mounted folders,
        // not where the copied files end up.
        pathMapping.clear();
    }

    LOG_DEBUG("Preparing applications for restore\n");
    if (requestor->prepareRestore(options.recover, records, nameMapping, pathMapping, false) < 0) {
        LOG_ERROR("Failed to prepare applications for restore\n");
        // Existing targets are only reported as a possible cause. Nothing has been copied yet, and
        // completeRestore is not called.
        for (const std::string& target : options.targetFiles)
            if (exists(target))
                LOG_ERROR("Target file: %s exists. This may be causing the failure\n", target);
        return false;
    }

    // False both when no copy was asked for and when the copy failed. The check after
    // completeRestore tells the two apart, so a restore without copyFiles can still succeed.
    const bool copied = options.copyFiles && copyDatabaseFiles(options.sourceFiles, options.targetFiles);
    if (requestor->completeRestore(copied) < 0) {
        LOG_ERROR("Failed to mark restore complete\n");
        return false;
    }
    if (options.copyFiles && !copied) {
        LOG_ERROR("The database files were not copied; the writer was told that no file was restored\n");
        return false;
    }
    LOG_DEBUG("Finished restore processing\n");
    return true;
}
