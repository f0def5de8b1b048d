/*
 * Converts the description of a NAS export between records and a tree of XmlCommand elements. An
 * ExportVolume holds rules, a rule holds clients, users and groups, and these hold their
 * properties or access modes; reading and writing both descend that nesting, each record handling
 * its own element and passing the children on. A readXml given null or an element of another name
 * leaves its record unchanged, and only ExportVolume reports this to the caller. Two further
 * methods join the export path and check its subdirectory.
 */
#include "hostagents/zurozira/storage/export_volume.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/nas_export_names.h"

namespace {

// The null test comes first, so the readXml methods can be handed a missing element.
bool isExportElement(const XmlCommand* element, const char* name) { return element && element->name == name; }

// Reads each child of the element with the given name into a new record appended to the list.
template <typename Record>
void readExportChildren(const XmlCommand& element, const char* childName, std::vector<Record>& records)
{
    // Children of other names are passed over, so one element can mix several kinds and be scanned
    // once for each. Records are appended without clearing the list: reading twice into the same
    // record keeps the entries of the first read.
    for (const XmlCommand* child = element.firstChild; child; child = child->nextSibling) {
        if (child->name != childName)
            continue;
        Record record;
        record.readXml(child);
        records.push_back(record);
    }
}

// Adds the element of each record in list order (so they come out last first); a record without one adds none.
template <typename Record>
void addExportChildren(XmlCommand& element, const std::vector<Record>& records)
{
    for (const Record& record : records)
        element.addChild(record.writeXml());
}

} // namespace

void ExportProp::readXml(const XmlCommand* element)
{
    if (!isExportElement(element, NasExportNames::kExportProp))
        return;
    name = element->getAttribute(NasExportNames::kName);
    value = element->getAttribute(NasExportNames::kValue);
}

// Returns null for a property named as the mount point, which ExportClient writes as an attribute
// of its own. Callers must therefore expect null here; the other writeXml methods in this group of
// records return a new element.
XmlCommand* ExportProp::writeXml() const
{
    if (name == NasExportNames::kMountPoint)
        return nullptr;
    auto* element = new XmlCommand(NasExportNames::kExportProp);
    element->setAttribute(NasExportNames::kName, name);
    element->setAttribute(NasExportNames::kValue, value);
    return element;
}

void ExportAccess::readXml(const XmlCommand* element)
{
    if (isExportElement(element, NasExportNames::kAccess))
        mode = element->getAttribute(NasExportNames::kMode);
}

XmlCommand* ExportAccess::writeXml() const
{
    auto* element = new XmlCommand(NasExportNames::kAccess);
    element->setAttribute(NasExportNames::kMode, mode);
    return element;
}

// The name and uuid are overwritten, while the accesses are added to those already held.
void ExportUser::readXml(const XmlCommand* element)
{
    if (!isExportElement(element, NasExportNames::kUser))
        return;
    name = element->getAttribute(NasExportNames::kName);
    uuid = element->getAttribute(NasExportNames::kUuid);
    readExportChildren(*element, NasExportNames::kAccess, accesses);
}

XmlCommand* ExportUser::writeXml() const
{
    auto* element = new XmlCommand(NasExportNames::kUser);
    element->setAttribute(NasExportNames::kName, name);
    element->setAttribute(NasExportNames::kUuid, uuid);
    addExportChildren(*element, accesses);
    return element;
}

void ExportGroup::readXml(const XmlCommand* element)
{
    if (!isExportElement(element, NasExportNames::kGroup))
        return;
    name = element->getAttribute(NasExportNames::kName);
    readExportChildren(*element, NasExportNames::kAccess, accesses);
}

XmlCommand* ExportGroup::writeXml() const
{
    auto* element = new XmlCommand(NasExportNames::kGroup);
    element->setAttribute(NasExportNames::kName, name);
    addExportChildren(*element, accesses);
    return element;
}

// Attributes are read first, then the children in two passes, because properties and mount
// properties sit side by side under the client and go to separate lists.
void ExportClient::readXml(const XmlCommand* element)
{
    if (!isExportElement(element, NasExportNames::kClient))
        return;
    name = element->getAttribute(NasExportNames::kName);
    negate = element->getAttribute(NasExportNames::kNegate);
    id = element->getAttribute(NasExportNames::kId);
    mountPoint = element->getAttribute(NasExportNames::kMountPoint);
    mountPrefix = element->getAttribute(NasExportNames::kMountPrefix);
    // Every child is tried as either kind; what reads without a name was of the other kind, or is of no use.
    for (const XmlCommand* child = element->firstChild; child; child = child->nextSibling) {
        // A fresh record for each child matters: readXml leaves it untouched on a foreign element,
        // so its name stays empty and the test below drops it.
        ExportProp property;
        property.readXml(child);
        if (!property.name.empty())
            properties.push_back(property);
    }
    for (const XmlCommand* child = element->firstChild; child; child = child->nextSibling) {
        NasMountProp property;
        property.readXml(child);
        if (!property.propName.empty())
            mountProperties.push_back(property);
    }
}

XmlCommand* ExportClient::writeXml() const
{
    auto* element = new XmlCommand(NasExportNames::kClient);
    element->setAttribute(NasExportNames::kName, name);
    element->setAttribute(NasExportNames::kNegate, negate);
    element->setAttribute(NasExportNames::kId, id);
    element->setAttribute(NasExportNames::kMountPoint, mountPoint);
    element->setAttribute(NasExportNames::kMountPrefix, mountPrefix);
    // Both lists become direct children of the client, with no wrapper element around either;
    // readXml tells them apart again by trying each child as both kinds.
    addExportChildren(*element, properties);
    addExportChildren(*element, mountProperties);
    return element;
}

void ExportRule::readXml(const XmlCommand* element)
{
    if (!isExportElement(element, NasExportNames::kExportRule))
        return;
    protocol = element->getAttribute(NasExportNames::kProtocol);
    exportedName = element->getAttribute(NasExportNames::kExportedName);
    // Three scans over the same children, one for each element name, so the order in which
    // clients, users and groups are mixed does not matter.
    readExportChildren(*element, NasExportNames::kClient, clients);
    readExportChildren(*element, NasExportNames::kUser, users);
    readExportChildren(*element, NasExportNames::kGroup, groups);
}

XmlCommand* ExportRule::writeXml() const
{
    auto* element = new XmlCommand(NasExportNames::kExportRule);
    element->setAttribute(NasExportNames::kProtocol, protocol);
    element->setAttribute(NasExportNames::kExportedName, exportedName);
    // Later additions come out ahead of earlier ones, so groups stand first in the element, then
    // users, then clients.
    addExportChildren(*element, clients);
    addExportChildren(*element, users);
    addExportChildren(*element, groups);
    return element;
}

// Returns 0 when the element was read and 1 when it is null or has another name; in the second
// case no field has been changed.
int ExportVolume::readXml(const XmlCommand* element)
{
    if (!isExportElement(element, NasExportNames::kExportVolume))
        return 1;
    // The one attribute read with an explicit fallback, kFalse; the others use the plain form of
    // getAttribute.
    allVolumes = element->getAttribute(NasExportNames::kAllVolumes, NasExportNames::kFalse);
    objectId = element->getAttribute(NasExportNames::kObjectId);
    objectIdType = element->getAttribute(NasExportNames::kObjectIdType);
    mountPoint = element->getAttribute(NasExportNames::kMountPoint);
    subdirPath = element->getAttribute(NasExportNames::kSubdirPath);
    for (const XmlCommand* child = element->firstChild; child; child = child->nextSibling) {
        ExportRule rule;
        rule.readXml(child);
        rules.push_back(rule);
    }
    return 0;
}

XmlCommand* ExportVolume::writeXml() const
{
    auto* element = new XmlCommand(NasExportNames::kExportVolume);
    element->setAttribute(NasExportNames::kAllVolumes, allVolumes);
    element->setAttribute(NasExportNames::kObjectId, objectId);
    element->setAttribute(NasExportNames::kObjectIdType, objectIdType);
    element->setAttribute(NasExportNames::kMountPoint, mountPoint);
    element->setAttribute(NasExportNames::kSubdirPath, subdirPath);
    addExportChildren(*element, rules);
    return element;
}

// With mountPoint /vol1 and subdirPath data the result is /vol1/data; with an empty subdirPath it
// is /vol1, without a trailing slash. The parts are joined as plain text, and ".." is looked for
// only in isSubdirBelowMountPoint.
std::string ExportVolume::getExportPath() const
{
    return subdirPath.empty() ? mountPoint : mountPoint + "/" + subdirPath;
}

// Cuts the subdirectory at slashes and backslashes and refuses it when a whole part equals "..".
// For a/../b the parts begin at 0 and 2, and the second one gives false; a..b is a single part and
// passes. The test is on the text alone, with no look at the file system.
bool ExportVolume::isSubdirBelowMountPoint() const
{
    size_t start = 0;
    // The bound includes the size itself, so an empty path or one ending in a separator gets a
    // last, empty part. Comparing at that position is allowed; beyond it std::string::compare
    // would throw.
    while (start <= subdirPath.size()) {
        const size_t end = subdirPath.find_first_of("/\\", start);
        const size_t stop = end == std::string::npos ? subdirPath.size() : end;
        if (subdirPath.compare(start, stop - start, "..") == 0)
            return false;
        // Steps over the separator. After the last part stop equals the size, so start moves past
        // it and the loop ends.
        start = stop + 1;
    }
    return true;
}
