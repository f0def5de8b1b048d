/*
 * Keeps a database's version, credentials and log mode as plain strings, whose accessors all
 * return 0. The element writer lets the application produce its text first and then extends that
 * text with version and log mode; the credentials stay out of it.
 */
#include "hostagents/zurozira/model/database.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/model/log_seq.h"
#include "hostagents/zurozira/model/model_xml.h"

#include <memory>

int Database::saveAsXml(std::string& out)
{
    std::string text;
    Application::saveAsXml(text);
    // The application hands over text, not an element, so it is parsed again before attributes can
    // be added. A result without an element name counts as unreadable.
    std::unique_ptr<XmlCommand> element(XmlCommand::create(text));
    if (!element || element->name.empty())
        return 1;
    model_xml::setWhenAbsent(*element, "version", version_);
    model_xml::setWhenAbsent(*element, "logmode", logMode_);
    out = element->toDocument();
    return 0;
}

int Database::getCredentials(std::string& user, std::string& password) const
{
    user = user_;
    password = password_;
    return 0;
}

int Database::getVersion(std::string& out) const
{
    out = version_;
    return 0;
}

int Database::setCredentials(const std::string& user, const std::string& password)
{
    user_ = user;
    password_ = password;
    return 0;
}

int Database::setVersion(const std::string& value)
{
    version_ = value;
    return 0;
}

int Database::setLogMode(const std::string& value)
{
    logMode_ = value;
    return 0;
}

int Database::getLogMode(std::string& out) const
{
    out = logMode_;
    return 0;
}

int Database::logSequenceToXml(const LogSeq& sequence, std::string& out)
{
    XmlCommand element("LogSequence");
    // Without a thread, the sequence is described by its two times alone.
    if (!sequence.thread.empty()) {
        element.setAttribute("Thread", sequence.thread);
        element.setAttribute("beginLSN", sequence.beginLSN);
        element.setAttribute("endLSN", sequence.endLSN);
    }
    element.setUInt64Attribute("beginPIT", sequence.beginPIT);
    element.setUInt64Attribute("endPIT", sequence.endPIT);
    out = element.toDocument();
    return 0;
}
