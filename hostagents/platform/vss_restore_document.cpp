/*
 * Turns a backup-components document into writers with their components, and keeps the log of
 * restore calls. The parser is strict: one unexpected element, missing attribute or malformed id
 * refuses the whole document and leaves the caller's list as it was. The log is read and rewritten
 * whole for each call, under a mutex that the parser does not need.
 */
#include "hostagents/platform/vss_restore_document.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <cstdio>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// Lets unique_ptr free the parsed tree on the parser's early returns as well.
struct RestoreDocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

bool documentAttribute(xmlNode* node, const char* name, std::string& value)
{
    // xmlGetProp returns an allocated copy that has to go back through xmlFree. Null means that
    // the attribute is missing; an empty attribute counts as found, with empty text.
    xmlChar* raw = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!raw)
        return false;
    value = reinterpret_cast<const char*>(raw);
    xmlFree(raw);
    return true;
}

bool isElementName(xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string escaped(const std::wstring& text)
{
    std::string out;
    for (char c : toUtf8(text)) {
        // char may be signed, and then the bytes of non-ASCII UTF-8 would be negative and pass for
        // control characters. A tab becomes %09 and a percent sign %25.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '%' || u < 0x20 || u == 0x7f) {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", u);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

std::mutex logMutex;

} // namespace

bool parseVssBackupDocument(const std::wstring& xml, std::vector<VssDocumentWriter>& writers)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    const std::string text = toUtf8(xml);
    if (text.empty())
        return false;
    std::unique_ptr<xmlDoc, RestoreDocumentFree> document(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "backup-components.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    if (!root || !isElementName(root, "BACKUP_COMPONENTS"))
        return false;
    std::vector<VssDocumentWriter> found;
    for (xmlNode* node = root->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (isElementName(node, "SNAPSHOT"))
            continue;
        if (!isElementName(node, "COMPONENT"))
            return false;
        std::string instance, writer, type, logicalPath, name;
        GUID instanceId{}, writerId{};
        if (!documentAttribute(node, "instanceId", instance) || !documentAttribute(node, "writerId", writer) ||
            !documentAttribute(node, "componentType", type) || !documentAttribute(node, "logicalPath", logicalPath) ||
            !documentAttribute(node, "componentName", name) ||
            clsidFromString(fromUtf8(instance), instanceId) != S_OK ||
            clsidFromString(fromUtf8(writer), writerId) != S_OK || (type != "1" && type != "2"))
            return false;
        // Looked up afresh for each component, since push_back may move the elements and leave an
        // older pointer dangling. Components of one writer come together even when another
        // writer's stand between them.
        VssDocumentWriter* owner = nullptr;
        for (VssDocumentWriter& existing : found)
            if (existing.instanceId == instanceId && existing.writerId == writerId)
                owner = &existing;
        if (!owner) {
            found.push_back({instanceId, writerId, {}});
            owner = &found.back();
        }
        // The type is "1" or "2" by now, so std::stoi cannot throw.
        owner->components.push_back({std::stoi(type), fromUtf8(logicalPath), fromUtf8(name)});
    }
    writers = std::move(found);
    return true;
}

int recordVssRestoreCall(const std::vector<std::wstring>& fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i == 0 ? "" : "\t") + escaped(fields[i]);
    line += "\n";
    // The lock spans the read and the write: two calls that read the same content would each write
    // it back with their own line, and one line would be lost.
    std::lock_guard<std::mutex> hold(logMutex);
    const std::string path = platformPath("vss/restore.log");
    std::string content;
    readWholeFile(path, content);
    if (int error = makeDirectories(platformPath("vss"), 0755))
        return error;
    return writeFileAtomically(path, content + line);
}

} // namespace platform
