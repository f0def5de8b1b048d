#include "hostagents/zurozira/flr/restore_file_browse_handlers.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/flr_service.h"

#include <utility>

UnavailableBrowseHandler::UnavailableBrowseHandler(const char* name, VolumeSets volumeSets,
                                                   MevEngineMessenger* messenger, FLRService& service)
    : name_(name), volumeSets_(std::move(volumeSets)), messenger_(messenger), service_(service)
{}

int UnavailableBrowseHandler::execute(XmlCommand*)
{
    const std::string text = std::string("Cannot process command ") + name_ +
                             " for restore-file request: browsing is not available in this build";
    LOG_WARN("RestoreFileBrowseCommandHandler: %s", text);
    service_.setErrorMsg(text);
    return kErrorUnsupportedCommand;
}

std::unique_ptr<XmlCommand> UnavailableBrowseHandler::takeResponse() { return nullptr; }
