#pragma once
// getdirinfo: one page of a folder of the mounted image, sorted as the appliance asks, or, without a folder of a
// known drive, the drive names of the mounted volumes. The listing and its sort key are the handler's own, so two
// jobs listing at once never mix their entries.
#include "hostagents/zurozira/flr/browse_entries.h"
#include "hostagents/zurozira/flr/browse_handler_base.h"

#include <cstdint>
#include <string>
#include <vector>

class RestoreFileBrowseGetDirInfoHandler : public BrowseHandlerBase {
public:
    // A listing keeps at most this many entries, whatever the folder holds and whatever the page asks.
    static constexpr int kMostEntries = 5000;

    RestoreFileBrowseGetDirInfoHandler(VolumeSets volumeSets, MevEngineMessenger* messenger, FLRService& service);

    // Reads pathname, sort, startentry and maxentries; 0, or -1 when pathname could leave its volume (logged).
    virtual int parseOptions(XmlCommand* request);
    // Lists the folder, or builds the drive map for the top level: 0; -1 for a folder that cannot be listed or
    // leaves its volume; 1 (with the service's error text) when no volume is mounted; or a volume scan's code.
    int execute(XmlCommand* request) override;
    // The reply of a successful execute.
    std::unique_ptr<XmlCommand> takeResponse() override;

    std::unique_ptr<XmlCommand> buildResponse();
    std::unique_ptr<XmlCommand> buildTopLevelResponse();

    // The last write time in local time as the reply shows it ("Friday, December 11, 2026 03:04:05 PM"); empty
    // when it cannot be formatted.
    static std::string formatLastWrite(uint64_t fileTime);

private:
    VolumePath folder_;
    std::string browsePath_;
    bool showTopLevel_ = true;
    std::vector<std::string> mountPoints_;
    int startEntry_ = 0;
    int maxEntries_ = kMostEntries;
    std::string sortKey_ = "name";
    std::vector<flr_browse::BrowseEntry> listing_;
};
