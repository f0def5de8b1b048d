#include "hostagents/zurozira/jobs/backup/records/nas_mount_prop.h"

#include "hostagents/zurozira/common/xml_command.h"

XmlCommand* NasMountProp::writeXml() const
{
    auto* element = new XmlCommand("nas-mount-prop");
    element->setAttribute("propName", propName);
    element->setAttribute("propValue", propValue);
    return element;
}
