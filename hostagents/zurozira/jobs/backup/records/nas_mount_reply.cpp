/*
 * Carries the result of a mount between the record and a "nas-mount" document: writing builds a
 * temporary element and returns its text, reading takes a parsed element and leaves the share type
 * as it was.
 */
#include "hostagents/zurozira/jobs/backup/records/nas_mount_reply.h"

#include "hostagents/zurozira/common/xml_command.h"

std::string NasMountReply::writeXml() const
{
    XmlCommand element("nas-mount");
    element.setAttribute("servername", serverName_);
    element.setAttribute("sharepath", sharePath_);
    element.setAttribute("id", id_);
    element.setAttribute("mountpoint", mountPoint_);
    return element.toXml(false);
}

int NasMountReply::readXml(const XmlCommand* element)
{
    if (!element || element->name != "nas-mount")
        return 1;
    serverName_ = element->getAttribute("servername");
    sharePath_ = element->getAttribute("sharepath");
    id_ = element->getAttribute("id");
    mountPoint_ = element->getAttribute("mountpoint");
    return 0;
}
