#pragma once
// The handlers of the three browse commands. The file-list stream with its ZIP data is not in this build: its
// handler fails the command with kErrorUnsupportedCommand and sends nothing, so the appliance never takes an empty
// stream for the files it chose.
#include "hostagents/zurozira/flr/browse_handler_base.h"
#include "hostagents/zurozira/flr/restore_file_browse_get_dir_info_handler.h"
#include "hostagents/zurozira/flr/restore_file_browse_get_summary_handler.h"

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

class RestoreFileBrowseSendFileHandler : public UnavailableBrowseHandler {
public:
    RestoreFileBrowseSendFileHandler(VolumeSets volumeSets, MevEngineMessenger* messenger, FLRService& service)
        : UnavailableBrowseHandler("sendfilelist", std::move(volumeSets), messenger, service)
    {}

    // The browse path of a path on this host: the first drive (in the order of drivesInOrder) whose mount point
    // begins the path byte for byte, followed by the rest of the path; empty when none does.
    std::string mapToBrowsePath(const std::string& path) const;
};
