/*
 * Holds a backup path with its file specification and flags, and converts them to and from one
 * "FilesetDesc" element. Reading works directly on the object's fields, so a failed read can leave
 * it partly changed.
 */
#include "hostagents/zurozira/model/fileset_desc.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

void FilesetDesc::set(const std::string& fullPath, const std::string& spec, bool recursive, bool wholePartition)
{
    fullPath_ = fullPath;
    spec_ = spec;
    recursive_ = recursive;
    wholePartition_ = wholePartition;
}

void FilesetDesc::get(std::string& fullPath, std::string& spec) const
{
    fullPath = fullPath_;
    spec = spec_;
}

int FilesetDesc::toXml(std::string& out) const
{
    XmlCommand element("FilesetDesc");
    element.setAttribute("fullpath", fullPath_);
    element.setAttribute("spec", spec_);
    element.setAttribute("mntspec", mntSpec_);
    element.setBoolAttribute("recursive", recursive_);
    element.setBoolAttribute("wholepartition", wholePartition_);
    out = element.toDocument();
    return 0;
}

int FilesetDesc::fromXml(const std::string& text)
{
    XmlCommand element;
    // Empty text is not parsed; the element then stays nameless and fails the name check below.
    if (!text.empty())
        element.parse(text);
    if (element.name != "FilesetDesc") {
        // These two texts are older than the component readers' and differ from them in their endings.
        LOG_WARN("RestoreVolumeSet: Cannot find %s xml element in the metadata %s, returning EINVALn", "FilesetDesc",
                 text.c_str());
        return -22;
    }
    // Sets the field only when the attribute exists, so a missing one leaves the old value.
    auto required = [&](const char* attributeName, std::string& field) {
        std::string value;
        if (!element.lookupAttribute(attributeName, value)) {
            LOG_WARN("RestoreVolumeSet: Cannot find %s xml attribute in the metadata %s, returning EINVAL\n",
                     attributeName, text.c_str());
            return false;
        }
        field = value;
        return true;
    };
    // The first failure stops the reading: without "fullpath" nothing changes, while without
    // "spec" the new path is already in place.
    if (!required("fullpath", fullPath_) || !required("spec", spec_))
        return -22;
    // Without this attribute the present mount specification stays, and no warning is logged.
    std::string mntSpec;
    if (element.lookupAttribute("mntspec", mntSpec))
        mntSpec_ = mntSpec;
    return 0;
}
