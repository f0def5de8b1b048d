#include "hostagents/platform/volumes_file.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/file_lock.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes_file_watch.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/xml_nodes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>

namespace platform {

namespace {

// The table is asked for on every path the copy engine maps, so its text is kept while the root's watch says the
// file is unchanged; without a watch, while it stays the same file, size and times. A file changed in place within
// the time stamps' granularity would keep its times, so without a watch a file changed in the last seconds is always
// read again.
struct VolumesFileCache {
    std::mutex mutex;
    struct stat key {};
    std::string root;
    uint64_t generation = 0; // the watch's, when it vouched for last
    std::shared_ptr<const VolumesFileText> last;
};

bool sameVolumesFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool settled(const struct stat& st)
{
    constexpr time_t kGranularitySeconds = 2;
    time_t now = ::time(nullptr);
    return st.st_mtim.tv_sec + kGranularitySeconds < now && st.st_ctim.tv_sec + kGranularitySeconds < now;
}

struct VolumesDocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using VolumesXmlDocument = std::unique_ptr<xmlDoc, VolumesDocumentFree>;

const xmlChar* xml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
std::string xmlValueText(const xmlChar* value) { return value ? reinterpret_cast<const char*>(value) : std::string(); }

// The file's own document: no network, no DTD loaded, nothing printed. Blanks between elements are dropped so that
// a document written back is laid out afresh, one element a line.
VolumesXmlDocument parseDocument(const std::string& content, std::string* problem)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); }); // libxml2 sets itself up once, before threads share it
    xmlResetLastError();
    VolumesXmlDocument document(
        xmlReadMemory(content.data(), static_cast<int>(content.size()), "volumes.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS));
    if (!document || !xmlDocGetRootElement(document.get())) {
        if (problem) {
            const xmlError* error = xmlGetLastError();
            std::string message = error && error->message ? error->message : "no root element";
            while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
                message.pop_back();
            *problem = "volumes.xml line " + std::to_string(error ? error->line : 1) + ": " + message;
        }
        return nullptr;
    }
    return document;
}

bool isVolumeElement(const xmlNode* node)
{
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, xml("volume"));
}

// Every <volume> element below the root, in document order; what lies inside one is not looked at (an element
// removed with its contents leaves nothing of them behind in the list).
void collectVolumeNodes(xmlNode* parent, std::vector<xmlNode*>& nodes)
{
    for (xmlNode* node = parent->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (isVolumeElement(node))
            nodes.push_back(node);
        else
            collectVolumeNodes(node, nodes);
    }
}

std::vector<std::pair<std::string, std::string>> attributesOf(xmlNode* node)
{
    std::vector<std::pair<std::string, std::string>> attributes;
    for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
        xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
        attributes.emplace_back(xmlValueText(attribute->name), xmlValueText(value));
        xmlFree(value);
    }
    return attributes;
}

} // namespace

// An attribute value as the element texts hold it: what XML would not keep as it is (markup, quotes, and the line
// ends and tabs that attribute normalisation would turn into blanks) is written as a reference.
std::string escapedAttribute(const std::string& value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

void appendUtf8Char(std::string& out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The value with the references of escapedAttribute (and the other predefined ones) undone.
std::string unescapedAttribute(const std::string& value)
{
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < value.size();) {
        if (value[i] != '&') {
            out += value[i++];
            continue;
        }
        bool replaced = false;
        for (const auto& [entity, c] : entities) {
            size_t length = std::char_traits<char>::length(entity);
            if (value.compare(i, length, entity) == 0) {
                out += c;
                i += length;
                replaced = true;
                break;
            }
        }
        size_t end = value.find(';', i);
        if (!replaced && value.compare(i, 2, "&#") == 0 && end != std::string::npos && end - i <= 10) {
            bool hex = i + 2 < end && (value[i + 2] == 'x' || value[i + 2] == 'X');
            std::string digits = value.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2));
            if (!digits.empty() &&
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos) {
                unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
                if (code > 0 && code <= 0x10FFFF) {
                    appendUtf8Char(out, code);
                    i = end + 1;
                    replaced = true;
                }
            }
        }
        if (!replaced)
            out += value[i++];
    }
    return out;
}

std::string bracedVolumeGuid(const std::string& guid)
{
    return !guid.empty() && guid[0] == '{' ? guid : "{" + guid + "}";
}

bool sameGuid(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && ::strcasecmp(bracedVolumeGuid(a).c_str(), bracedVolumeGuid(b).c_str()) == 0;
}

std::string valueOf(const std::vector<std::pair<std::string, std::string>>& attributes, const char* name)
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return value;
    return {};
}

// What places an entry that has no guid: its letter, else its folder, else its mount point, else its partition.
// Empty when it names none of them.
std::string placementKey(const std::vector<std::pair<std::string, std::string>>& attributes)
{
    std::string letter = valueOf(attributes, "letter");
    if (!letter.empty())
        return "letter=" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))));
    for (const char* name : {"folder", "mountpoint"}) {
        std::string value = valueOf(attributes, name);
        if (!value.empty())
            return std::string(name) + "=" + value;
    }
    std::string disk = valueOf(attributes, "disk"), offset = valueOf(attributes, "offset");
    if (!disk.empty() && !offset.empty())
        return "disk=" + disk + ",offset=" + offset;
    return {};
}

// A name-based GUID (SHA-1, version 5) of the key: the same entry gets the same GUID in every process and run.
std::string derivedGuid(const std::string& key)
{
    static const unsigned char kNamespace[16] = {0x5a, 0x0c, 0x1d, 0x2e, 0x3f, 0x40, 0x4b, 0x51,
                                                 0x9a, 0x6c, 0x7d, 0x8e, 0x9f, 0xa0, 0xb1, 0xc2};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool hashed = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, kNamespace, sizeof kNamespace) == 1 &&
                  EVP_DigestUpdate(context, key.data(), key.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest, &length) == 1 && length >= 16;
    EVP_MD_CTX_free(context);
    if (!hashed)
        return {};
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    GUID guid{};
    guid.Data1 = (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) | digest[3];
    guid.Data2 = static_cast<uint16_t>((digest[4] << 8) | digest[5]);
    guid.Data3 = static_cast<uint16_t>((digest[6] << 8) | digest[7]);
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = digest[8 + i];
    return guidText(guid);
}

// The <volume> elements of a document with the GUID each one goes by: its own, else the one derived from what
// places it. An entry without a guid that places nothing, or places what an earlier one without a guid placed, or
// whose derived GUID another entry has, is refused and named in `problems`.
struct VolumeNode {
    xmlNode* node = nullptr;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string guid;
    bool guidDerived = false;
};

std::vector<VolumeNode> volumeNodesOf(xmlDoc* document, std::vector<std::string>* problems)
{
    std::vector<xmlNode*> nodes;
    collectVolumeNodes(xmlDocGetRootElement(document), nodes);
    std::vector<VolumeNode> volumes;
    std::vector<std::string> ownGuids;
    for (xmlNode* node : nodes) {
        VolumeNode volume;
        volume.node = node;
        volume.attributes = attributesOf(node);
        volume.guid = valueOf(volume.attributes, "guid");
        if (!volume.guid.empty())
            ownGuids.push_back(volume.guid);
        volumes.push_back(std::move(volume));
    }
    std::map<std::string, long> placedAt; // placement key to the line of the entry that took it
    std::vector<VolumeNode> kept;
    for (VolumeNode& volume : volumes) {
        if (volume.guid.empty()) {
            const long line = xmlGetLineNo(volume.node);
            const std::string key = placementKey(volume.attributes);
            std::string refusal;
            if (key.empty()) {
                refusal = "a volume without a guid names no letter, folder, mount point or partition";
            } else if (placedAt.count(key)) {
                refusal = "a volume without a guid places what line " + std::to_string(placedAt[key]) +
                          " places (" + key + ")";
            } else {
                placedAt[key] = line;
                volume.guid = derivedGuid(key);
                volume.guidDerived = true;
                for (const std::string& own : ownGuids)
                    if (sameGuid(own, volume.guid))
                        refusal = "a volume without a guid goes by " + own + ", which another volume has";
                if (volume.guid.empty())
                    refusal = "no guid could be made for a volume without one";
            }
            if (!refusal.empty()) {
                if (problems)
                    problems->push_back("volumes.xml line " + std::to_string(line) + ": " + refusal);
                continue;
            }
        }
        kept.push_back(std::move(volume));
    }
    return kept;
}

std::string elementText(const VolumeNode& volume)
{
    std::string element;
    for (const auto& [name, value] : volume.attributes)
        element += " " + name + "=\"" + escapedAttribute(value) + "\"";
    if (volume.guidDerived)
        element += " guid=\"" + volume.guid + "\"";
    return element;
}

struct ParsedElements {
    std::vector<std::string> elements;
    std::vector<std::string> problems;
};

ParsedElements parseElements(const std::string& content)
{
    ParsedElements parsed;
    if (content.empty())
        return parsed;
    std::string problem;
    VolumesXmlDocument document = parseDocument(content, &problem);
    if (!document) {
        parsed.problems.push_back(problem);
        return parsed;
    }
    for (const VolumeNode& volume : volumeNodesOf(document.get(), &parsed.problems))
        parsed.elements.push_back(elementText(volume));
    return parsed;
}

// The last text parsed and what it gave: every volume call of a path lookup asks for the same text again.
std::shared_ptr<const ParsedElements> parsedElementsOf(const std::string& content)
{
    struct Cache {
        std::mutex mutex;
        std::string text;
        std::shared_ptr<const ParsedElements> parsed;
    };
    static Cache* cache = new Cache; // never destroyed: paths are mapped until the very end
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (cache->parsed && cache->text == content)
            return cache->parsed;
    }
    auto parsed = std::make_shared<const ParsedElements>(parseElements(content));
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->text = content;
    cache->parsed = parsed;
    return parsed;
}

std::mutex& writeMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Reads the file, lets `change` alter its document and writes the document back atomically when `change` says it
// changed something, all under the lock that every process takes for it. A missing file is started as an empty
// <volumes> when `startMissing`, else left missing. False, with nothing written, when the lock cannot be taken, the
// file cannot be read or parsed or written, or when `change` fails.
template <typename Change>
bool rewriteVolumesFile(bool startMissing, Change change)
{
    std::lock_guard<std::mutex> lock(writeMutex());
    // The agent and the tools it runs (the diskpart stand-in) change the file too: from the read to the write, the
    // change is the only one in any process.
    ExclusiveFileLock everyProcess(platformPath("volumes.xml.lock"));
    if (!everyProcess.held())
        return false;
    const std::string path = platformPath("volumes.xml");
    std::string content;
    VolumesXmlDocument document;
    if (readWholeFile(path, content)) {
        document = parseDocument(content, nullptr);
        if (!document)
            return false;
    } else if (errno != ENOENT) {
        return false;
    } else if (startMissing) {
        document.reset(xmlNewDoc(xml("1.0")));
        xmlDocSetRootElement(document.get(), xmlNewDocNode(document.get(), nullptr, xml("volumes"), nullptr));
    } else {
        bool changed = false;
        return change(nullptr, changed);
    }
    bool changed = false;
    if (!change(document.get(), changed))
        return false;
    if (!changed)
        return true;
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer)
        return false;
    bool saved = false;
    if (xmlSaveCtxt* save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_FORMAT | XML_SAVE_NO_DECL)) {
        saved = xmlSaveDoc(save, document.get()) >= 0;
        saved = xmlSaveClose(save) >= 0 && saved;
    }
    std::string out = saved ? xmlValueText(xmlBufferContent(buffer)) : std::string();
    xmlBufferFree(buffer);
    return saved && writeFileHoldingLock(everyProcess, path, out) == 0;
}

// Copies the attributes of element text (already escaped, as appendVolumeElement takes it) onto a new <volume> node;
// null when the text is no well-formed attribute list.
xmlNode* volumeNodeFromText(xmlDoc* document, const std::string& attributes)
{
    std::string wrapped = "<volume " + attributes + "/>";
    VolumesXmlDocument parsed = parseDocument(wrapped, nullptr);
    if (!parsed)
        return nullptr;
    xmlNode* node = xmlNewDocNode(document, nullptr, xml("volume"), nullptr);
    for (const auto& [name, value] : attributesOf(xmlDocGetRootElement(parsed.get())))
        xmlNewProp(node, xml(name.c_str()), xml(value.c_str()));
    return node;
}

} // namespace

std::shared_ptr<const VolumesFileText> volumesFileText()
{
    static VolumesFileCache* cache = new VolumesFileCache; // never destroyed: paths are mapped until the very end
    // Every path mapped asks: while the watch vouches for the file, that costs no call for the file at all.
    const std::string& root = currentPlatformRoot();
    const uint64_t generation = volumesFileGeneration(root);
    if (generation != 0) {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (cache->last && cache->root == root && cache->generation == generation)
            return cache->last;
    }
    std::string path = root + "/volumes.xml";
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    if (present && generation == 0) {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (cache->last && cache->last->path == path && sameVolumesFile(cache->key, st))
            return cache->last;
    }
    auto file = std::make_shared<VolumesFileText>();
    file->path = std::move(path);
    // A file that could not be read (no descriptor left, a moment's refusal) is read again at the next question.
    const bool read = !present || readWholeFile(file->path, file->text);
    if (!read)
        file->text.clear();
    // Without the watch, a file changed in the last seconds may change again within its time stamps' granularity.
    if (read && (generation != 0 || (present && settled(st)))) {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (generation == 0 || generation >= cache->generation) {
            cache->key = st;
            cache->root = root;
            cache->generation = generation;
            cache->last = file;
        }
    }
    return file;
}

std::vector<std::string> readVolumeElements() { return parseVolumeElements(volumesFileText()->text); }

std::vector<std::string> parseVolumeElements(const std::string& xml) { return parsedElementsOf(xml)->elements; }

std::vector<std::string> volumesFileProblems() { return parsedElementsOf(volumesFileText()->text)->problems; }

std::string volumeAttribute(const std::string& element, const std::string& name)
{
    // The element texts are made here: names without blanks, each value in quotes with no quote of its own inside.
    size_t pos = 0;
    while (pos < element.size()) {
        while (pos < element.size() && std::isspace(static_cast<unsigned char>(element[pos])))
            ++pos;
        size_t eq = element.find('=', pos);
        if (eq == std::string::npos || eq + 1 >= element.size())
            return {};
        std::string key = element.substr(pos, eq - pos);
        while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
            key.pop_back();
        size_t open = eq + 1;
        while (open < element.size() && std::isspace(static_cast<unsigned char>(element[open])))
            ++open;
        if (open >= element.size() || (element[open] != '"' && element[open] != '\''))
            return {};
        size_t close = element.find(element[open], open + 1);
        if (close == std::string::npos)
            return {};
        if (key == name)
            return unescapedAttribute(element.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return {};
}

std::string volumeAttributeText(const std::string& element, const std::string& name)
{
    return volumeAttribute(element, name);
}

bool appendVolumeElement(const std::string& attributes)
{
    return rewriteVolumesFile(true, [&](xmlDoc* document, bool& changed) {
        xmlNode* root = xmlDocGetRootElement(document);
        if (!xmlStrEqual(root->name, xml("volumes")))
            return false;
        xmlNode* node = volumeNodeFromText(document, attributes);
        if (!node)
            return false;
        xmlAddChild(root, node);
        changed = true;
        return true;
    });
}

bool setVolumeAttribute(const std::string& guid, const std::string& name, const std::string& value)
{
    if (!isXmlAttributeText(value))
        return false;
    return rewriteVolumesFile(false, [&](xmlDoc* document, bool& changed) {
        if (!document)
            return false;
        for (const VolumeNode& volume : volumeNodesOf(document, nullptr)) {
            if (!sameGuid(volume.guid, guid))
                continue;
            // A GUID that the entry only went by becomes its own before anything else of it changes.
            if (volume.guidDerived)
                xmlSetProp(volume.node, xml("guid"), xml(volume.guid.c_str()));
            xmlSetProp(volume.node, xml(name.c_str()), xml(value.c_str()));
            changed = true;
            return true;
        }
        return false;
    });
}

bool removeVolumeElements(const std::string& name, const std::string& value)
{
    return rewriteVolumesFile(false, [&](xmlDoc* document, bool& changed) {
        if (!document)
            return true;
        for (const VolumeNode& volume : volumeNodesOf(document, nullptr)) {
            bool matches = name == "guid" ? sameGuid(volume.guid, value) : valueOf(volume.attributes, name.c_str()) == value;
            if (!matches)
                continue;
            xmlUnlinkNode(volume.node);
            xmlFreeNode(volume.node);
            changed = true;
        }
        return true;
    });
}

std::string guidOfVolumePath(const std::wstring& guidPath)
{
    std::string text = toUtf8(guidPath);
    size_t open = text.find('{');
    size_t close = text.find('}', open == std::string::npos ? 0 : open);
    return open == std::string::npos || close == std::string::npos ? std::string()
                                                                   : text.substr(open, close - open + 1);
}

std::optional<std::string> volumeElementOfGuid(const std::string& guid)
{
    if (guid.empty())
        return std::nullopt;
    for (const std::string& element : readVolumeElements())
        if (sameGuid(volumeAttribute(element, "guid"), guid))
            return element;
    return std::nullopt;
}

} // namespace platform
