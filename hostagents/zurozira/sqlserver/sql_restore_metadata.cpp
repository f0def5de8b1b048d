// The backup components document a database restore hands to SQL Server's writer: only the components of the
// databases being restored, each pointed at the instance that takes them. The document is written by the XML
// library, so a value holding "<", "&" or a quote stays a value.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <libxml/xmlwriter.h>

#include <memory>

namespace {

constexpr const char* kSchema = "x-schema:#VssComponentMetadata";

struct WriterDeleter {
    void operator()(xmlTextWriter* writer) const { xmlFreeTextWriter(writer); }
};
struct BufferDeleter {
    void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* x(const std::string& text) { return x(text.c_str()); }

// Writes the attributes in the order given, each only when the source has a value for it; `xmlns` is always the
// component metadata schema. False when the library fails.
bool copyAttributes(xmlTextWriter* writer, const XmlCommand& source, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const std::string value = std::string(name) == "xmlns" ? kSchema : source.getAttribute(name);
        if (!value.empty() && xmlTextWriterWriteAttribute(writer, x(name), x(value)) < 0)
            return false;
    }
    return true;
}

// The application a component stands for: the first whose database name is the component's name and whose
// logical path (its full path without the leading backslash and the database) is the component's, unless empty.
const Application* matchingApplication(const XmlCommand& component, const AppService::ApplicationList& applications)
{
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application)
            continue;
        const std::string logicalPath = instancePathOfFullPath(application->getFullPath());
        if (!equalsNoCase(component.getAttribute("componentName"), getDatabaseName(application->getName())))
            continue;
        if (!logicalPath.empty() && !equalsNoCase(component.getAttribute("logicalPath"), logicalPath))
            continue;
        return application.get();
    }
    return nullptr;
}

// The whole new document for one WRITER_COMPONENTS element of the source; empty when the library fails.
std::string writeDocument(const XmlCommand& root, XmlCommand& writerComponents,
                          const AppService::ApplicationList& applications, const std::string& server)
{
    std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
    if (!buffer)
        return std::string();
    std::unique_ptr<xmlTextWriter, WriterDeleter> writer(xmlNewTextWriterMemory(buffer.get(), 0));
    if (!writer)
        return std::string();
    xmlTextWriter* w = writer.get();
    bool ok = xmlTextWriterStartElement(w, x("BACKUP_COMPONENTS")) >= 0 &&
              copyAttributes(w, root,
                             {"xmlns", "version", "bootableSystemStateBackup", "selectComponents", "backupType",
                              "partialFileSupport", "snapshotSetId"}) &&
              xmlTextWriterStartElement(w, x("WRITER_COMPONENTS")) >= 0 &&
              copyAttributes(w, writerComponents, {"xmlns", "instanceId", "writerId", "instanceName", "backupSchema"});
    for (XmlCommand* component = writerComponents.firstChild; ok && component; component = component->nextSibling) {
        const Application* application = matchingApplication(*component, applications);
        if (!application)
            continue;
        LOG_DEBUG("Generating medatadata for database %s, instance %s\n", getDatabaseName(application->getName()),
                  instancePathOfFullPath(application->getFullPath()));
        ok = xmlTextWriterStartElement(w, x("COMPONENT")) >= 0;
        if (ok && component->attributes.count("logicalPath"))
            ok = xmlTextWriterWriteAttribute(w, x("logicalPath"), x(server)) >= 0;
        for (const char* name : {"componentName", "componentType"})
            if (ok && component->attributes.count(name))
                ok = xmlTextWriterWriteAttribute(w, x(name), x(component->getAttribute(name))) >= 0;
        if (ok && component->firstChild)
            ok = xmlTextWriterStartElement(w, x("BACKUP_METADATA")) >= 0 &&
                 xmlTextWriterWriteAttribute(w, x("xmlns"), x("")) >= 0 &&
                 xmlTextWriterWriteAttribute(w, x("metadata"), x(component->firstChild->getAttribute("metadata"))) >=
                     0 &&
                 xmlTextWriterEndElement(w) >= 0;
        ok = ok && xmlTextWriterFullEndElement(w) >= 0;
    }
    ok = ok && xmlTextWriterFullEndElement(w) >= 0 && xmlTextWriterFullEndElement(w) >= 0 && xmlTextWriterFlush(w) >= 0;
    if (!ok)
        return std::string();
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<size_t>(xmlBufferLength(buffer.get())));
}

} // namespace

std::string SQLAppService::modifyBackupMetadata(const std::string& document, const ApplicationList& applications,
                                                const std::string& serverName)
{
    const std::string server = getServerName(serverName);
    LOG_TRACE("Modifying backup metadata document for use on this host. Target instance - %s\n", server);
    if (document.empty())
        return std::string();
    XmlCommand root("", true);
    root.parse(ansiToUtf8(document));
    std::string result;
    for (XmlCommand* child = root.firstChild; child; child = child->nextSibling)
        if (equalsNoCase(child->name, "WRITER_COMPONENTS"))
            result = writeDocument(root, *child, applications, server);
    return result;
}
