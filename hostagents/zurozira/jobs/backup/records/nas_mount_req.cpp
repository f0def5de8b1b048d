/*
 * Turns a "nas-share" element into a mount request and back, and derives from it the address of
 * the share. Reading stops at the first required value that is missing or empty, so a caller must
 * check the result before using the record. NFSMountReq takes the finished request and interprets
 * its properties.
 */
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/job_hooks.h"

namespace {

// Reads a required attribute into `out`; an empty one is reported to the job status.
bool readRequired(const XmlCommand& element, const char* name, std::string& out, const char* missingText)
{
    // Assigned before the check, so a missing attribute also clears the value the field held.
    out = element.getAttribute(name);
    if (!out.empty())
        return true;
    job_hooks::statusLine(RuxLogLevel::WARN, missingText);
    return false;
}

} // namespace

int NasMountReq::readXml(const XmlCommand* element)
{
    if (!element || element->name != "nas-share")
        return 1;
    // The chain stops at the first failure, so just one missing attribute is logged and the fields
    // after it keep their old values.
    if (!readRequired(*element, "servername", serverName_, "NasMountReq: serverName attr missing") ||
        !readRequired(*element, "sharepath", sharePath_, "NasMountReq: sharePath attr missing") ||
        !readRequired(*element, "type", shareType_, "NasMountReq: shareType attr missing"))
        return 1;
    userName_ = element->getAttribute("username");
    password_ = element->getAttribute("password");
    id_ = element->getAttribute("id");
    clientMountPoint_ = element->getAttribute("clientmountpoint");
    for (const XmlCommand* child = element->firstChild; child; child = child->nextSibling) {
        if (child->name != "nas-mount-prop")
            continue;
        NasMountProp prop;
        if (!readRequired(*child, "propName", prop.propName, "NasMountReq: prop name attr missing") ||
            !readRequired(*child, "propValue", prop.propValue, "NasMountReq: prop value attr missing"))
            return 1;
        // Appended to the properties already held; a second read into the same record adds to the
        // list instead of replacing it.
        mountProps_.push_back(prop);
    }
    return 0;
}

XmlCommand* NasMountReq::writeXml() const
{
    auto* element = new XmlCommand("nas-share");
    element->setAttribute("servername", serverName_);
    element->setAttribute("sharepath", sharePath_);
    element->setAttribute("username", userName_);
    element->setAttribute("password", password_);
    element->setAttribute("id", id_);
    element->setAttribute("clientmountpoint", clientMountPoint_);
    element->setAttribute("type", shareType_);
    for (const NasMountProp& prop : mountProps_)
        element->addChild(prop.writeXml());
    return element;
}

std::string NasMountReq::getShareSpec() const
{
    if (shareType_ == "nfs")
        return serverName_ + ":" + sharePath_;
    if (shareType_ != "cifs")
        return std::string();
    std::string spec = "//" + serverName_;
    // Exactly one slash should join the two parts: server "nas1" and path "/vol/a" give
    // "//nas1/vol/a", and so does server "nas1/".
    if (spec.back() != '/')
        spec += '/';
    if (!sharePath_.empty() && sharePath_[0] == '/')
        spec.append(sharePath_, 1, std::string::npos);
    else
        spec += sharePath_;
    return spec;
}
