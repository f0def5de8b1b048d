/*
 * Turns a "discover" reply into plain lists that tests can compare, and gives them an application
 * whose element holds a password. The reader walks two levels below the root and ignores anything
 * deeper.
 */
#include "hostagents/zurozira/jobs/aux/testing/discover_reply.h"

#include "hostagents/zurozira/common/xml_command.h"

namespace aux_testing {

DiscoverReply readDiscoverReply(const std::string& text)
{
    DiscoverReply reply;
    XmlCommand root;
    root.parse(text);
    reply.name = root.name;
    reply.attributes = root.attributes;
    // Each child's name is recorded, known or not, so a test can check the order of the sections
    // too.
    for (const XmlCommand* child = root.firstChild; child; child = child->nextSibling) {
        reply.children.push_back(child->name);
        if (child->name == "host")
            reply.hosts.push_back(child->attributes);
        for (const XmlCommand* item = child->firstChild; item; item = item->nextSibling) {
            if (child->name == "hostagents" && item->name == "agent")
                reply.agents.push_back(item->attributes);
            if (child->name == "applications" && item->name == "application")
                reply.applications.push_back(item->getAttribute("name"));
        }
    }
    return reply;
}

CredentialApplication::CredentialApplication(const std::string& name, const std::string& password)
    : Application(name, name, "SqlInstance", "SQL Server instance", ""), password_(password)
{}

int CredentialApplication::saveAsXml(std::string& out)
{
    std::string base;
    if (Application::saveAsXml(base) != 0)
        return -1;
    // The base class gives only text, so it is parsed again to add the attribute. On a failure of
    // the base, out is left untouched.
    XmlCommand element;
    element.parse(base);
    element.setAttribute("password", password_);
    out = element.toDocument();
    return 0;
}

} // namespace aux_testing
