/*
 * Copies one name/value pair between the record and an XML element; NasMountReq adds the written
 * element to its own as a child, but reads its properties field by field because it refuses empty
 * ones.
 */
#include "hostagents/zurozira/jobs/backup/records/nas_mount_prop.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"

XmlCommand* NasMountProp::writeXml() const
{
    auto* element = new XmlCommand(StorageMgmtNames::kNasMountProp);
    element->setAttribute(StorageMgmtNames::kPropName, propName);
    element->setAttribute(StorageMgmtNames::kPropValue, propValue);
    return element;
}

void NasMountProp::readXml(const XmlCommand* element)
{
    if (!element || element->name != StorageMgmtNames::kNasMountProp)
        return;
    propName = element->getAttribute(StorageMgmtNames::kPropName);
    propValue = element->getAttribute(StorageMgmtNames::kPropValue);
}
