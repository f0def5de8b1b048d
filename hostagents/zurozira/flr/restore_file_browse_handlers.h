#pragma once
// The handlers of the three browse commands. The listings, the summary and the file-list stream with its ZIP data
// are not in this build: each handler fails its command with kErrorUnsupportedCommand and sends nothing, so the
// appliance never takes an empty answer for a listing of the image.
#include "hostagents/zurozira/flr/restore_file_browse_command_handler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FLRService;
class MevEngineMessenger;
class RestoreVolumeSet;

// What the three share until each does its own work.
class UnavailableBrowseHandler : public RestoreFileBrowseCommandHandler {
public:
    // "Talvoro Connector: Encountered unsupported command".
    static constexpr int32_t kErrorUnsupportedCommand = 5002;

    using VolumeSets = std::vector<std::shared_ptr<RestoreVolumeSet>>;

    // The job's volume sets, where the mounted image is found; the session's messenger (not owned) and the
    // service that runs the handler (not owned, it outlives the handler).
    UnavailableBrowseHandler(const char* name, VolumeSets volumeSets, MevEngineMessenger* messenger,
                             FLRService& service);

    std::string getName() const override { return name_; }
    // Logs that the command is not available and leaves the reason as the service's error text.
    int execute(XmlCommand* request) override;
    // None: a command that failed has no reply.
    std::unique_ptr<XmlCommand> takeResponse() override;

private:
    const char* name_;
    VolumeSets volumeSets_;
    MevEngineMessenger* messenger_;
    FLRService& service_;
};

class RestoreFileBrowseGetDirInfoHandler : public UnavailableBrowseHandler {
public:
    RestoreFileBrowseGetDirInfoHandler(VolumeSets volumeSets, MevEngineMessenger* messenger, FLRService& service)
        : UnavailableBrowseHandler("getdirinfo", std::move(volumeSets), messenger, service)
    {}
};

class RestoreFileBrowseGetSummaryHandler : public UnavailableBrowseHandler {
public:
    RestoreFileBrowseGetSummaryHandler(VolumeSets volumeSets, MevEngineMessenger* messenger, FLRService& service)
        : UnavailableBrowseHandler("getsummary", std::move(volumeSets), messenger, service)
    {}
};

class RestoreFileBrowseSendFileHandler : public UnavailableBrowseHandler {
public:
    RestoreFileBrowseSendFileHandler(VolumeSets volumeSets, MevEngineMessenger* messenger, FLRService& service)
        : UnavailableBrowseHandler("sendfilelist", std::move(volumeSets), messenger, service)
    {}
};
