#pragma once
// The handlers of the three browse commands, and a handler for a command this build cannot process: it fails the
// command with kErrorUnsupportedCommand and sends nothing.
#include "hostagents/zurozira/flr/browse_handler_base.h"
#include "hostagents/zurozira/flr/restore_file_browse_get_dir_info_handler.h"
#include "hostagents/zurozira/flr/restore_file_browse_get_summary_handler.h"
#include "hostagents/zurozira/flr/restore_file_browse_send_file_handler.h"

#include <cstdint>
#include <string>
#include <utility>

class UnavailableBrowseHandler : public BrowseHandlerBase {
public:
    // "Talvoro Connector: Encountered unsupported command".
    static constexpr int32_t kErrorUnsupportedCommand = 5002;

    UnavailableBrowseHandler(const char* name, VolumeSets volumeSets, MevEngineMessenger* messenger,
                             FLRService& service)
        : BrowseHandlerBase(name, std::move(volumeSets), messenger, service)
    {}

    // Logs that the command is not available and leaves the reason as the service's error text.
    int execute(XmlCommand* request) override;
};
