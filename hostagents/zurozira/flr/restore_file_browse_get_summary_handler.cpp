/*
 * Sums up the tree below one folder of a mounted volume and reports the three totals. execute maps
 * and checks the requested name, summarizeDirectory walks the tree and adds to the counters, and
 * takeResponse turns them into a reply once summed_ says that the walk succeeded. Every failure in
 * execute goes through failed, which leaves the service's error text behind.
 */
#include "hostagents/zurozira/flr/restore_file_browse_get_summary_handler.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/browse_entries.h"
#include "hostagents/zurozira/flr/flr_service.h"

#include <set>
#include <utility>
#include <vector>

namespace {

using flr_browse::BrowseEntry;
using flr_browse::EntryKind;
using flr_browse::FolderIdentity;

constexpr const char* kSummaryOp = "getsummary";
constexpr const char* kSummary = "RestoreFileBrowseGetSummaryHandler";
// What a folder adds to the total size.
constexpr uint64_t kFolderSize = 1024;

} // namespace

RestoreFileBrowseGetSummaryHandler::RestoreFileBrowseGetSummaryHandler(VolumeSets volumeSets,
                                                                       MevEngineMessenger* messenger,
                                                                       FLRService& service)
    : BrowseHandlerBase(kSummaryOp, std::move(volumeSets), messenger, service)
{}

int RestoreFileBrowseGetSummaryHandler::parseOptions(XmlCommand* request)
{
    if (request != nullptr && request->lookupAttribute("name", name_))
        return 0;
    LOG_INFO(" %s\n", std::string("Cannot find attribute name in restore-file command ") + kSummaryOp);
    return 1;
}

// Takes the code only to pass it back, so that execute can set the error text and leave in one
// statement. The text is the same for 1 and -1.
int RestoreFileBrowseGetSummaryHandler::failed(int code)
{
    service().setErrorMsg(std::string("Failed to process options for restore-browse command ") + kSummaryOp);
    return code;
}

int RestoreFileBrowseGetSummaryHandler::execute(XmlCommand* request)
{
    if (parseOptions(request) != 0)
        return failed(1);
    VolumePath folder;
    // An unknown drive names no folder: summing up whatever an empty path would be taken for (the agent's
    // current folder) would answer for something the appliance never asked about.
    if (mapToVolumePath(name_, folder) != Mapping::Mapped || checkFolder(name_, folder) != 0)
        return failed(-1);
    if (!summarizeDirectory(folder)) {
        const SystemError error;
        LOG_WARN("Error when enumerating directory %s: %s\n", platform::toUtf8(folder.path), error);
        return failed(-1);
    }
    // Set after a completed walk. Until then takeResponse returns null, so counters half filled by
    // a failed walk do not reach the appliance.
    summed_ = true;
    return 0;
}

// The top folder itself is not counted. With two files of 10 and 20 bytes and one empty subfolder
// below it, the result is 2 files, 1 subfolder and 10 + 20 + 1024 = 1054 bytes.
bool RestoreFileBrowseGetSummaryHandler::summarizeDirectory(const VolumePath& top)
{
    std::set<FolderIdentity> walked;
    FolderIdentity identity;
    if (!flr_browse::folderIdentity(top.path, identity))
        return false;
    // The top folder is marked before the walk starts, so a link back to it counts as a subfolder
    // but is not queued again.
    walked.insert(identity);
    // One folder listed at a time, the folders still to walk kept here rather than on the stack: a deep tree
    // needs no deep recursion.
    std::vector<std::wstring> pending{top.path};
    while (!pending.empty()) {
        // Moved out rather than kept as a reference: the callback adds to pending, which may move
        // its elements in memory.
        const std::wstring folder = std::move(pending.back());
        pending.pop_back();
        const bool listed = flr_browse::listVolumeFolder(top.root, folder, [&](const BrowseEntry& entry) {
            if (entry.kind == EntryKind::File) {
                totalSize_ += entry.size;
                ++numFiles_;
            } else if (entry.kind == EntryKind::Folder) {
                totalSize_ += kFolderSize;
                ++numSubfolders_;
                // The folder is counted by now; its identity decides whether it is queued as well.
                // Two entries that lead to one folder add 2 subfolders and 2048 bytes, but its
                // content once.
                FolderIdentity below;
                if (!flr_browse::folderIdentity(entry.path, below)) {
                    const SystemError error;
                    LOG_WARN("%s: Folder %s cannot be opened, its content is not counted: %s\n", kSummary,
                             platform::toUtf8(entry.path), error);
                } else if (walked.insert(below).second) {
                    pending.push_back(entry.path);
                } else {
                    LOG_INFO("%s: Folder %s was walked already\n", kSummary, platform::toUtf8(entry.path));
                }
            }
            return true;
        });
        if (listed)
            continue;
        // Failing here keeps a top folder that cannot be listed from looking like an empty one.
        // Further down, the walk goes on.
        if (folder == top.path)
            return false;
        const SystemError error;
        LOG_WARN("%s: Folder %s cannot be listed, its content is not counted: %s\n", kSummary, platform::toUtf8(folder),
                 error);
    }
    return true;
}

std::unique_ptr<XmlCommand> RestoreFileBrowseGetSummaryHandler::takeResponse()
{
    if (!summed_)
        return nullptr;
    summed_ = false;
    auto reply = std::make_unique<XmlCommand>("restore-file", true);
    reply->setUInt64Attribute("numsubfolders", numSubfolders_);
    reply->setUInt64Attribute("numfiles", numFiles_);
    reply->setUInt64Attribute("totalsize", totalSize_);
    reply->setAttribute("op", kSummaryOp);
    reply->setAttribute("value", "OK");
    return reply;
}
