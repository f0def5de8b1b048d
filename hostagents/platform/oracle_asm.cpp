/*
 * Turns the ASM instance's XML file into an AsmInstanceState and back. Reading parses the whole
 * file and builds groups and disks from the elements below the root; writing rebuilds the whole
 * text from the state, so XML comments, and elements or attributes that the state has no field
 * for, do not survive a change. Reading takes no lock itself: a change must hold one
 * AsmInstanceLock from readAsmInstance through writeAsmInstance, or it could overwrite what
 * another process wrote in between.
 */
#include "hostagents/platform/oracle_asm.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/xml_nodes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::string asmFile() { return platformPath("oracle") + "/" + kAsmSid + ".xml"; }

// The fallback serves only a missing attribute; one that is present but empty keeps its own text.
std::string attributeOr(xmlNode* node, const char* name, const std::string& fallback)
{
    return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) ? xmlAttributeText(node, name) : fallback;
}

AsmDisk readDisk(xmlNode* node)
{
    AsmDisk disk;
    disk.path = xmlAttributeText(node, "path");
    disk.name = xmlAttributeText(node, "name");
    // The fallbacks are the members' own initial values, so the defaults are set in the struct
    // alone.
    disk.headerStatus = attributeOr(node, "header_status", disk.headerStatus);
    disk.state = attributeOr(node, "state", disk.state);
    // strtoull gives 0 for text that does not begin with a number.
    disk.osMb = std::strtoull(xmlAttributeText(node, "os_mb").c_str(), nullptr, 10);
    return disk;
}

AsmDiskgroup readDiskgroup(xmlNode* node)
{
    AsmDiskgroup group;
    group.name = xmlAttributeText(node, "name");
    group.state = attributeOr(node, "state", group.state);
    group.inUse = xmlAttributeText(node, "inuse") == "true";
    group.rebalance = std::atoi(xmlAttributeText(node, "rebalance").c_str());
    const std::string clients = xmlAttributeText(node, "clients");
    // Empty parts are dropped: "a,,b" gives "a", skips the empty part at index 2, then gives "b"
    // from index 3. min turns npos into the text's size, so the last part ends there and begin
    // moves past the end, which stops the loop.
    for (size_t begin = 0; begin < clients.size();) {
        const size_t comma = std::min(clients.find(',', begin), clients.size());
        if (comma > begin)
            group.clients.push_back(clients.substr(begin, comma - begin));
        begin = comma + 1;
    }
    for (xmlNode* child = node->children; child; child = child->next) {
        if (isXmlElement(child, "disk")) {
            group.disks.push_back(readDisk(child));
        } else if (isXmlElement(child, "folder")) {
            group.folders.push_back(xmlAttributeText(child, "path"));
        }
    }
    return group;
}

} // namespace

AsmInstanceLock::AsmInstanceLock() : ExclusiveFileLock(platformPath("oracle") + "/" + kAsmSid + ".lock", 0600, 0700) {}

bool readAsmInstance(AsmInstanceState& state, std::string& error)
{
    std::string content;
    if (!readWholeFile(asmFile(), content)) {
        error = "no file for the ASM instance";
        return false;
    }
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    XmlDocumentPtr document(xmlReadMemory(content.data(), static_cast<int>(content.size()), "asm.xml", nullptr,
                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // A document that does not parse leaves root null, so it gets the same error as one with
    // another root element.
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    if (!root || !isXmlElement(root, "asm")) {
        error = "the file of the ASM instance is no asm document";
        return false;
    }
    // Reset only once the root is known to be right, so a failed read leaves the caller's state as
    // it was. The reset also restores the defaults used as fallbacks below and drops groups and
    // disks of an earlier read, to which push_back would otherwise add.
    state = AsmInstanceState();
    state.version = attributeOr(root, "version", state.version);
    state.owner = xmlAttributeText(root, "owner");
    state.status = attributeOr(root, "status", state.status);
    state.asmDiskgroups = xmlAttributeText(root, "asm_diskgroups");
    for (xmlNode* node = root->children; node; node = node->next) {
        if (isXmlElement(node, "diskgroup"))
            state.diskgroups.push_back(readDiskgroup(node));
        else if (isXmlElement(node, "disk"))
            state.disks.push_back(readDisk(node));
    }
    return true;
}

int writeAsmInstance(const AsmInstanceLock& lock, const AsmInstanceState& state)
{
    auto attribute = [](const char* name, const std::string& value) {
        return std::string(" ") + name + "=\"" + escapedAttribute(value) + "\"";
    };
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<asm" + attribute("version", state.version) +
                       attribute("owner", state.owner) + attribute("status", state.status) +
                       attribute("asm_diskgroups", state.asmDiskgroups) + ">\n";
    // Gives no indentation, as the same element stands at two depths: in a group and directly
    // below the root.
    auto diskElement = [&attribute](const AsmDisk& disk) {
        return "<disk" + attribute("path", disk.path) + attribute("name", disk.name) +
               attribute("header_status", disk.headerStatus) + attribute("state", disk.state) +
               attribute("os_mb", std::to_string(disk.osMb)) + "/>\n";
    };
    for (const AsmDiskgroup& group : state.diskgroups) {
        std::string clients;
        // Joins what readDiskgroup splits; a client name with a comma in it would come back as two
        // clients.
        for (const std::string& client : group.clients)
            clients += (clients.empty() ? "" : ",") + client;
        text += "  <diskgroup" + attribute("name", group.name) + attribute("state", group.state) +
                attribute("inuse", group.inUse ? "true" : "false") +
                attribute("rebalance", std::to_string(group.rebalance)) +
                (clients.empty() ? "" : attribute("clients", clients)) + ">\n";
        for (const AsmDisk& disk : group.disks)
            text += "    " + diskElement(disk);
        for (const std::string& folder : group.folders)
            text += "    <folder" + attribute("path", folder) + "/>\n";
        text += "  </diskgroup>\n";
    }
    for (const AsmDisk& disk : state.disks)
        text += "  " + diskElement(disk);
    text += "</asm>\n";
    if (int err = makeDirectories(platformPath("oracle"), 0700))
        return err;
    return writeFileHoldingLock(lock, asmFile(), text, 0600);
}

} // namespace platform
