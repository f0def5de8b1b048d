/*
 * Turns a storage network port into XML and back. Writing picks the element by port type, reading
 * tries the two known elements in turn, and both directions go through one shared helper that
 * takes the element and attribute names as arguments. The two name fields therefore serve both
 * kinds: WWPN and WWNN for an HBA port, initiator name and portal address for an iSCSI adapter.
 * Reading settles whether the element is acceptable before it touches the record.
 */
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "rux/common/utils/string_utils.h"

std::string SanPortDetails::toXml() const
{
    if (portType_ == kHbaPort)
        return writeHbaPort();
    if (portType_ == kIscsiAdapter)
        return writeIscsiAdapter();
    return std::string();
}

std::string SanPortDetails::writeHbaPort() const { return write("HBAPort", "wwpn", "wwnn"); }

std::string SanPortDetails::writeIscsiAdapter() const { return write("IscsiAdapter", "initiatorName", "portalIP"); }

std::string SanPortDetails::write(const char* elementName, const char* portAttribute, const char* nodeAttribute) const
{
    XmlCommand element(elementName);
    element.setAttribute(portAttribute, portName_);
    element.setAttribute(nodeAttribute, nodeName_);
    // A status that was never reported is left out rather than guessed.
    if (status_ == 1)
        element.setAttribute("status", "online");
    else if (status_ == 0)
        element.setAttribute("status", "offline");
    // Written in either case, so a login state that was never reported goes out as "loggedoff".
    element.setAttribute("loginStatus", loggedIn_ ? "loggedin" : "loggedoff");
    return element.toXml(false);
}

int SanPortDetails::fromXml(const XmlCommand* element)
{
    if (!element)
        return 1;
    // A failed first attempt leaves the record untouched, so the second starts from the same
    // state.
    if (readHbaPort(element) == 0)
        return 0;
    return readIscsiAdapter(element) == 0 ? 0 : 1;
}

int SanPortDetails::readHbaPort(const XmlCommand* element)
{
    return read(element, "HBAPort", "wwpn", "wwnn", true, kHbaPort);
}

int SanPortDetails::readIscsiAdapter(const XmlCommand* element)
{
    // An adapter is named by its initiator alone; the portal may be unknown.
    return read(element, "IscsiAdapter", "initiatorName", "portalIP", false, kIscsiAdapter);
}

int SanPortDetails::read(const XmlCommand* element, const char* elementName, const char* portAttribute,
                         const char* nodeAttribute, bool nodeNameSuffices, int32_t portType)
{
    if (!element || element->name != elementName)
        return 1;
    std::string port = element->getAttribute(portAttribute);
    std::string node = element->getAttribute(nodeAttribute);
    // An HBA port is known by either world-wide name, an adapter only by its initiator name.
    if (port.empty() && (!nodeNameSuffices || node.empty()))
        return 1;
    // From here on nothing can fail. Status and login go back to their defaults first, so that a
    // reused record keeps no state from an earlier port.
    portType_ = portType;
    nodeName_ = node;
    portName_ = port;
    status_ = -1;
    loggedIn_ = false;
    std::string status = element->getAttribute("status");
    // Any text other than "online" counts as offline; an absent one leaves -1.
    if (!status.empty())
        status_ = equalsNoCase(status, "online") ? 1 : 0;
    std::string login = element->getAttribute("loginStatus");
    if (!login.empty())
        loggedIn_ = equalsNoCase(login, "loggedin");
    return 0;
}
