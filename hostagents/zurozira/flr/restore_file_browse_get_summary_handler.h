#pragma once
// getsummary: how many folders and files lie below a folder of the mounted image and their size (each folder
// counted as 1024 bytes), so that the appliance can show what restoring the folder would bring back. It counts the
// tree that getdirinfo lists: a link counts as what it points to while that stays on the volume, and no folder is
// walked twice, so a link that leads back up ends rather than walking for ever.
#include "hostagents/zurozira/flr/browse_handler_base.h"

#include <cstdint>
#include <string>

class RestoreFileBrowseGetSummaryHandler : public BrowseHandlerBase {
public:
    RestoreFileBrowseGetSummaryHandler(VolumeSets volumeSets, MevEngineMessenger* messenger, FLRService& service);

    // Reads name: 0, or 1 when it is missing (logged).
    int parseOptions(XmlCommand* request);
    // Sums up the folder named: 0; 1 when the command has no name; -1 for a name of no known drive, one that could
    // leave its volume, or a folder that cannot be listed. A failure leaves its text as the service's error text.
    int execute(XmlCommand* request) override;
    std::unique_ptr<XmlCommand> takeResponse() override;

    // Walks the folder's tree, adding to the counters; false when the folder itself cannot be listed. A folder
    // below it that cannot be listed is counted without its content, with a WARN line.
    bool summarizeDirectory(const VolumePath& folder);

    uint64_t getNumSubfolders() const { return numSubfolders_; }
    uint64_t getNumFiles() const { return numFiles_; }
    uint64_t getTotalSize() const { return totalSize_; }

private:
    int failed(int code);

    std::string name_;
    uint64_t numSubfolders_ = 0;
    uint64_t numFiles_ = 0;
    uint64_t totalSize_ = 0;
    bool summed_ = false;
};
