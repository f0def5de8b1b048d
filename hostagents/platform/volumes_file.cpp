#include "hostagents/platform/volumes_file.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>

namespace platform {

namespace {

// The table is asked for on every path the copy engine maps, so its text is kept while the file stays the same:
// same file, size and times. A file changed in place within the time stamps' granularity would keep its times, so a
// file changed in the last seconds is always read again.
struct VolumesFileCache {
    std::mutex mutex;
    struct stat key {};
    std::shared_ptr<const VolumesFileText> last;
};

bool sameFile(const struct stat& a, const struct stat& b)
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

} // namespace

std::shared_ptr<const VolumesFileText> volumesFileText()
{
    static VolumesFileCache* cache = new VolumesFileCache; // never destroyed: paths are mapped until the very end
    auto file = std::make_shared<VolumesFileText>();
    file->path = platformPath("volumes.xml");
    struct stat st {};
    if (::stat(file->path.c_str(), &st) != 0)
        return file;
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (cache->last && cache->last->path == file->path && sameFile(cache->key, st))
            return cache->last;
    }
    if (!readWholeFile(file->path, file->text))
        file->text.clear();
    if (settled(st)) {
        std::lock_guard<std::mutex> lock(cache->mutex);
        cache->key = st;
        cache->last = file;
    }
    return file;
}

std::vector<std::string> readVolumeElements() { return parseVolumeElements(volumesFileText()->text); }

std::vector<std::string> parseVolumeElements(const std::string& xml)
{
    std::vector<std::string> elements;
    size_t pos = 0;
    while ((pos = xml.find("<volume", pos)) != std::string::npos) {
        size_t end = xml.find('>', pos);
        if (end == std::string::npos)
            break;
        std::string element = xml.substr(pos + 7, end - pos - 7);
        pos = end;
        if (!element.empty() && !std::isspace(static_cast<unsigned char>(element[0])) && element[0] != '/')
            continue; // <volumes>
        elements.push_back(element);
    }
    return elements;
}

std::string volumeAttribute(const std::string& element, const std::string& name)
{
    size_t pos = 0;
    while ((pos = element.find(name, pos)) != std::string::npos) {
        bool boundary = pos == 0 || std::isspace(static_cast<unsigned char>(element[pos - 1]));
        size_t eq = pos + name.size();
        while (eq < element.size() && std::isspace(static_cast<unsigned char>(element[eq])))
            ++eq;
        if (boundary && eq < element.size() && element[eq] == '=') {
            size_t q = eq + 1;
            while (q < element.size() && std::isspace(static_cast<unsigned char>(element[q])))
                ++q;
            if (q < element.size() && (element[q] == '"' || element[q] == '\'')) {
                size_t end = element.find(element[q], q + 1);
                if (end != std::string::npos)
                    return element.substr(q + 1, end - q - 1);
            }
        }
        pos += name.size();
    }
    return {};
}

bool appendVolumeElement(const std::string& attributes)
{
    std::string path = platformPath("volumes.xml");
    std::string xml;
    if (!readWholeFile(path, xml)) {
        if (errno != ENOENT)
            return false;
        xml = "<volumes>\n</volumes>\n";
    }
    size_t end = xml.rfind("</volumes>");
    if (end == std::string::npos)
        return false;
    xml.insert(end, "  <volume " + attributes + "/>\n");
    return writeFileAtomically(path, xml) == 0;
}

std::string volumeAttributeText(const std::string& element, const std::string& name)
{
    const std::string text = volumeAttribute(element, name);
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : entities) {
            size_t length = std::char_traits<char>::length(entity);
            if (text.compare(i, length, entity) == 0) {
                out += c;
                i += length;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

namespace {

std::string escapedAttribute(const std::string& value)
{
    std::string out;
    for (char c : value) {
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

std::string bracedGuid(const std::string& guid) { return !guid.empty() && guid[0] == '{' ? guid : "{" + guid + "}"; }

} // namespace

bool setVolumeAttribute(const std::string& guid, const std::string& name, const std::string& value)
{
    std::string path = platformPath("volumes.xml");
    std::string xml;
    if (!readWholeFile(path, xml))
        return false;
    size_t pos = 0;
    while ((pos = xml.find("<volume", pos)) != std::string::npos) {
        size_t end = xml.find('>', pos);
        if (end == std::string::npos)
            return false;
        size_t start = pos + 7;
        std::string element = xml.substr(start, end - start);
        pos = end;
        if (element.empty() || !std::isspace(static_cast<unsigned char>(element[0])))
            continue;
        std::string own = volumeAttribute(element, "guid");
        if (own.empty() || ::strcasecmp(bracedGuid(own).c_str(), bracedGuid(guid).c_str()) != 0)
            continue;
        std::string attribute = name + "=\"" + escapedAttribute(value) + "\"";
        // The old value, found as volumeAttribute finds it, is replaced in place.
        size_t at = 0;
        bool replaced = false;
        while (!replaced && (at = element.find(name, at)) != std::string::npos) {
            size_t eq = at + name.size();
            if ((at == 0 || std::isspace(static_cast<unsigned char>(element[at - 1]))) && eq < element.size() &&
                element[eq] == '=' && eq + 1 < element.size() && (element[eq + 1] == '"' || element[eq + 1] == '\'')) {
                size_t close = element.find(element[eq + 1], eq + 2);
                if (close == std::string::npos)
                    return false;
                element.replace(at, close + 1 - at, attribute);
                replaced = true;
            }
            at = eq;
        }
        if (!replaced) {
            bool selfClosing = !element.empty() && element.back() == '/';
            if (selfClosing)
                element.pop_back();
            while (!element.empty() && std::isspace(static_cast<unsigned char>(element.back())))
                element.pop_back();
            element += " " + attribute + (selfClosing ? "/" : "");
        }
        xml.replace(start, end - start, element);
        return writeFileAtomically(path, xml) == 0;
    }
    return false;
}

bool removeVolumeElements(const std::string& name, const std::string& value)
{
    std::string path = platformPath("volumes.xml");
    std::string xml;
    if (!readWholeFile(path, xml))
        return errno == ENOENT;
    bool removed = false;
    size_t pos = 0;
    while ((pos = xml.find("<volume", pos)) != std::string::npos) {
        size_t end = xml.find('>', pos);
        if (end == std::string::npos)
            return false;
        std::string element = xml.substr(pos + 7, end - pos - 7);
        if (element.empty() || !std::isspace(static_cast<unsigned char>(element[0])) ||
            volumeAttribute(element, name) != value) {
            pos = end;
            continue;
        }
        // The element goes with the indentation before it and the line end after it.
        size_t from = pos;
        while (from > 0 && (xml[from - 1] == ' ' || xml[from - 1] == '\t'))
            --from;
        size_t to = end + 1;
        if (to < xml.size() && xml[to] == '\n')
            ++to;
        xml.erase(from, to - from);
        pos = from;
        removed = true;
    }
    return !removed || writeFileAtomically(path, xml) == 0;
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
    for (const std::string& element : readVolumeElements()) {
        std::string own = volumeAttribute(element, "guid");
        if (!own.empty() && ::strcasecmp(bracedGuid(own).c_str(), bracedGuid(guid).c_str()) == 0)
            return element;
    }
    return std::nullopt;
}

} // namespace platform
