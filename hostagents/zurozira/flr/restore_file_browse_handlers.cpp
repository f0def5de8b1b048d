/*
 * Fails a browse command without reading its request, so a null one ends the same way; log and
 * service get the same text.
 */
#include "hostagents/zurozira/flr/restore_file_browse_handlers.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/flr_service.h"

int UnavailableBrowseHandler::execute(XmlCommand*)
{
    const std::string text =
        "Cannot process command " + getName() + " for restore-file request: browsing is not available in this build";
    LOG_WARN("RestoreFileBrowseCommandHandler: %s", text);
    service().setErrorMsg(text);
    return kErrorUnsupportedCommand;
}
