/*
 * Maps a NAS volume to and from two layouts of the "volume" element. In the child form the
 * junction path and parent volume are child elements with hyphenated names; in the attribute form
 * they are attributes with other spellings, so an element must be read by the method that matches
 * its form.
 */
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"

#include "hostagents/zurozira/common/xml_command.h"

namespace {

// The text of the first child of that name, when there is one; the appliance writes "null" for no value.
void readChildText(const XmlCommand& element, const char* childName, std::string& out)
{
    // Without such a child `out` keeps its old value, unlike a missing attribute, which reads as
    // empty.
    for (const XmlCommand* child = element.firstChild; child; child = child->nextSibling) {
        if (child->name == childName) {
            out = child->text == "null" ? std::string() : child->text;
            return;
        }
    }
}

} // namespace

XmlCommand* NASVolumeMap::writeVolume() const
{
    auto* element = new XmlCommand("volume");
    element->setAttribute("name", name_);
    element->setAttribute("uuid", uuid_);
    // Children come out in the reverse order of adding: "parent-volume" first.
    element->addChild(new XmlCommand("junction-path", junctionPath_));
    element->addChild(new XmlCommand("parent-volume", parentVolume_));
    return element;
}

XmlCommand* NASVolumeMap::writeVolumeV2() const
{
    auto* element = new XmlCommand("volume");
    element->setAttribute("name", name_);
    element->setAttribute("uuid", uuid_);
    element->setAttribute("mountpoint", mountPoint_);
    element->setAttribute("junctionPath", junctionPath_);
    element->setAttribute("parentVolume", parentVolume_);
    element->setAttribute("relativePath", relativePath_);
    element->setAttribute("exportPath", exportPath_);
    return element;
}

int NASVolumeMap::readVolume(const XmlCommand* element)
{
    // Checked before the first assignment, so a null or foreign element leaves the whole record
    // unchanged.
    if (!element || element->name != "volume")
        return 1;
    name_ = element->getAttribute("name");
    uuid_ = element->getAttribute("uuid");
    readChildText(*element, "junction-path", junctionPath_);
    readChildText(*element, "parent-volume", parentVolume_);
    // These two are attributes even in the child form; writeVolume does not write them, so they do
    // not survive a round trip through it.
    relativePath_ = element->getAttribute("relativePath");
    mountPoint_ = element->getAttribute("mountpoint");
    return 0;
}

int NASVolumeMap::readVolumeV2(const XmlCommand* element)
{
    if (!element || element->name != "volume")
        return 1;
    name_ = element->getAttribute("name");
    uuid_ = element->getAttribute("uuid");
    mountPoint_ = element->getAttribute("mountpoint");
    junctionPath_ = element->getAttribute("junctionPath");
    // Taken as it stands: a "null" here stays the four-letter text, while readVolume would turn it
    // into an empty one.
    parentVolume_ = element->getAttribute("parentVolume");
    relativePath_ = element->getAttribute("relativePath");
    exportPath_ = element->getAttribute("exportPath");
    return 0;
}
