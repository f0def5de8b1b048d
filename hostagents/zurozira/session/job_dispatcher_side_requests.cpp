// The requests that the dispatcher answers itself: hello, reconnect, cancel, uninstall and the connector
// configuration. Until this agent carries them, each is refused with an "unsupported command" report, so the
// appliance never takes a request that was not carried out for one that was.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/session/job_dispatcher.h"
#include "hostagents/zurozira/session/session_log.h"

namespace {

void refuse(const char* what)
{
    sessionLog(SessionLogLevel::WARN, "JobDispatcher - %s is not supported by this agent", what);
}

} // namespace

int JobDispatcher::processHelloRequest()
{
    refuse("hello-connector");
    return sendErrorReport(kErrorUnknownCommand, "Unknown command");
}

int JobDispatcher::processReconnectRequest(const std::string&, SessionContext*& oldSession)
{
    oldSession = nullptr;
    refuse("reconnect-start");
    sendErrorReport(kErrorUnknownCommand, "Unknown command");
    return -1;
}

int JobDispatcher::handleReconnect(const std::string& text)
{
    SessionContext* oldSession = nullptr;
    processReconnectRequest(text, oldSession);
    return 0;
}

int JobDispatcher::processCancelRequest(const std::string&)
{
    refuse("job-cancel");
    sendErrorReport(kErrorUnknownCommand, "Unknown command");
    return 0;
}

int JobDispatcher::processUninstallRequest(XmlCommand&)
{
    refuse("uninstall-connector");
    sendErrorReport(kErrorUnknownCommand, "Unknown command");
    return -1;
}

int JobDispatcher::processConnectorConfigurationRequest(std::string text)
{
    return sendResponse(connConfigOperations(text));
}

int JobDispatcher::connConfigOperations(const std::string&)
{
    refuse("connectorconfiguration");
    return kErrorUnknownCommand;
}

int JobDispatcher::sendResponse(int code)
{
    return sendErrorReport(code, "Unknown command");
}
