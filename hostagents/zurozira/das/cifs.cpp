/*
 * Turns an SMB share into its XML form. The base class writes the application element, which is
 * parsed again so that the account attributes can be added.
 */
#include "hostagents/zurozira/das/cifs.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/model/managed_entity.h"

CIFS::CIFS(const std::string& share, const std::string& user, const std::string& password)
    : NetworkShare(share, kType, user, password)
{}

CIFS::CIFS(const ManagedEntity& entity) : NetworkShare(entity.getName(), kType) {}

int CIFS::saveAsXml(std::string& out)
{
    std::string text;
    if (Application::saveAsXml(text) != 0 || text.empty())
        return 1;
    XmlCommand element;
    element.parse(text);
    // An empty name after parsing means the text held no usable element, so it counts as a failure
    // before anything is added.
    if (element.name.empty())
        return 1;
    // Empty values are left out of the document, so a share without credentials carries neither attribute.
    element.setAttribute("username", getUser());
    element.setAttribute("key", encryptString(getPassword()));
    std::string document = element.toDocument();
    if (document.empty())
        return 1;
    out = std::move(document);
    return 0;
}
