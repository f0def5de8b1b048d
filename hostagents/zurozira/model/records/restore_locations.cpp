/*
 * Builds the map from source path to target path out of XML children or direct calls, and looks
 * targets up without regard to case. Reading passes each child through a helper that normalises
 * the target folder and then through addLocation, which drops empty sources and keeps the first
 * target. The flags record which kinds of children were accepted, not how many entries the map
 * holds.
 */
#include "hostagents/zurozira/model/records/restore_locations.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

namespace {

std::string asFolder(std::string path)
{
    // "D:" becomes "D:\", while an empty folder stays empty, so a joined file name does not gain a
    // leading separator.
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    return path;
}

// A file name is joined to its target folder: one with a separator or a ".." component could reach outside it.
bool staysInFolder(const std::string& name) { return name.find_first_of("\\/") == std::string::npos && name != ".."; }

} // namespace

RestoreLocations::RestoreLocations(const XmlCommand* element)
{
    if (!element || element->name != "restore-locations")
        return;
    useSourceLocation_ = element->getBoolAttribute("usesourcelocation");
    if (useSourceLocation_)
        return;
    for (const XmlCommand* child = element->firstChild; child; child = child->nextSibling) {
        if (child->name == "volume")
            readVolume(*child);
        else if (child->name == "file")
            readFile(*child);
    }
}

void RestoreLocations::readVolume(const XmlCommand& child)
{
    // Set before the source is looked at, so a volume without a source still counts here though it
    // adds no entry.
    hasVolumes_ = true;
    addLocation(child.getAttribute("source"), asFolder(child.getAttribute("target")));
}

void RestoreLocations::readFile(const XmlCommand& child)
{
    std::string name = child.getAttribute("name");
    std::string source = child.getAttribute("source");
    if (!staysInFolder(name)) {
        LOG_WARN("RestoreLocations: file location %s in %s skipped: its name leaves the target folder\n", name.c_str(),
                 source.c_str());
        return;
    }
    hasFiles_ = true;
    addLocation(source + "\\" + name, asFolder(child.getAttribute("target")) + name);
}

void RestoreLocations::addLocation(const std::string& source, const std::string& target)
{
    if (!source.empty())
        locations_.emplace(source, target);
}

void RestoreLocations::removeLocation(const std::string& source)
{
    if (!source.empty())
        locations_.erase(source);
}

std::string RestoreLocations::getTarget(const std::string& path) const
{
    // The map orders its keys by case, so a plain find would miss "c:" for a stored "C:"; hence
    // the scan.
    for (const auto& [source, target] : locations_)
        if (equalsNoCase(source, path))
            return target;
    return std::string();
}

void RestoreLocations::setExplicitLocations()
{
    // The map is left as it is, so locations may be set before or after this call.
    hasVolumes_ = true;
    useSourceLocation_ = false;
}
