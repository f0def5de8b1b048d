/*
 * Answers a getdirinfo command in two steps. execute reads the options and either fills the drive
 * map or collects the folder's entries in listing_; takeResponse then sorts what was collected,
 * cuts the asked range out of it and turns it into XML. showTopLevel_, set by parseOptions,
 * decides which of the two replies is built, so execute has to come first. Building a folder reply
 * empties listing_, so each such reply needs an execute of its own.
 */
#include "hostagents/zurozira/flr/restore_file_browse_get_dir_info_handler.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/browse_listing_order.h"
#include "hostagents/zurozira/flr/flr_service.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <utility>

namespace {

using flr_browse::BrowseEntry;
using flr_browse::EntryKind;

constexpr const char* kDirInfoOp = "getdirinfo";
// The image's own bookkeeping folder, never shown to the appliance (a folder of another case is the user's).
constexpr const wchar_t* kHiddenFolder = L".talvoro";

// XML 1.0 holds no control character but tab, line feed and carriage return, and the reply drops those two: a name
// with any of them could not reach the appliance as it is, nor come back in a later command.
bool fitsReply(const std::wstring& name)
{
    // U+FFFE and U+FFFF lie outside the XML 1.0 characters too. A name with a tab in it fails
    // (0x09 is below 0x20), while one with a blank (0x20) passes.
    return std::none_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x20 || c == 0xFFFE || c == 0xFFFF; });
}

// Shared by the folder reply and the drive reply. For a folder, numEntries is the end of the range
// answered, which need not be the number of entry elements that follow.
std::unique_ptr<XmlCommand> replyElement(int numEntries, int totalEntries)
{
    auto reply = std::make_unique<XmlCommand>("restore-file", true);
    reply->setAttribute("op", kDirInfoOp);
    reply->setIntAttribute("numentries", numEntries);
    reply->setIntAttribute("totalentries", totalEntries);
    reply->setAttribute("value", "OK");
    return reply;
}

// Children are linked at the head of the list: added last to first, they come out in order.
void addInOrder(XmlCommand& parent, std::vector<std::unique_ptr<XmlCommand>>& children)
{
    // For children a, b, c the loop links c, then b, then a at the head, which reads a, b, c.
    // release leaves null pointers in the vector, so its elements cannot be used afterwards. An
    // empty vector still gives an entries element.
    auto entries = std::make_unique<XmlCommand>("entries", true);
    for (auto child = children.rbegin(); child != children.rend(); ++child)
        entries->addChild(child->release());
    parent.addChild(entries.release());
}

// Clamps instead of cutting off bits: 5000000000 becomes 2147483647, where a bare cast would give
// an unrelated number.
int intOf(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX)); }

} // namespace

RestoreFileBrowseGetDirInfoHandler::RestoreFileBrowseGetDirInfoHandler(VolumeSets volumeSets,
                                                                       MevEngineMessenger* messenger,
                                                                       FLRService& service)
    : BrowseHandlerBase(kDirInfoOp, std::move(volumeSets), messenger, service)
{}

std::string RestoreFileBrowseGetDirInfoHandler::formatLastWrite(uint64_t fileTime)
{
    // File times count units of 100 nanoseconds. A time before 1970 wraps in the unsigned
    // subtraction, and the cast brings it back as a negative number: one unit before 1970 gives
    // -1, and -((1 + 9999999) / 10000000) is second -1, where a plain division would give 0.
    const int64_t since1970 = static_cast<int64_t>(fileTime - flr_browse::kFileTimeOf1970);
    // Whole seconds, toward the past for times before 1970.
    const time_t seconds =
        static_cast<time_t>(since1970 >= 0 ? since1970 / 10000000 : -((-since1970 + 9999999) / 10000000));
    // localtime_r fills a struct of the caller's own; the shared one of localtime could be
    // overwritten by another handler's thread.
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr)
        return std::string();
    char text[128];
    // strftime returns 0 when the text does not fit, which makes the result empty instead of
    // exposing unspecified characters.
    const size_t length = std::strftime(text, sizeof text, "%A, %B %d, %Y %I:%M:%S %p", &local);
    return std::string(text, length);
}

int RestoreFileBrowseGetDirInfoHandler::parseOptions(XmlCommand* request)
{
    // Set first, so that a request without pathname, or with an unknown drive, returns 0 with the
    // drive list chosen. Only a path mapped to a volume clears it below.
    showTopLevel_ = true;
    std::string pathname;
    if (request == nullptr || !request->lookupAttribute("pathname", pathname))
        return 0;
    switch (mapToVolumePath(pathname, folder_)) {
    case Mapping::Refused: return -1;
    case Mapping::UnknownDrive: return 0;
    case Mapping::Mapped: break;
    }
    showTopLevel_ = false;
    browsePath_ = pathname;
    sortKey_ = request->getAttribute("sort", "name");
    // Read as atoi reads them (leading blanks, a sign, the digits up to anything else; none give 0), held to int.
    startEntry_ = intOf(request->getLongAttribute("startentry"));
    // An empty maxentries asks for as much as a listing can hold, while "0" is taken as a number
    // and gives a reply without entries.
    maxEntries_ =
        request->getAttribute("maxentries").empty() ? kMostEntries : intOf(request->getLongAttribute("maxentries"));
    return 0;
}

int RestoreFileBrowseGetDirInfoHandler::execute(XmlCommand* request)
{
    if (const int code = parseOptions(request))
        return code;
    if (showTopLevel_)
        return buildDriveMap(mountPoints_);
    if (const int code = checkFolder(browsePath_, folder_))
        return code;
    listing_.clear();
    const bool listed = flr_browse::listVolumeFolder(folder_.root, folder_.path, [this](const BrowseEntry& entry) {
        if (entry.kind == EntryKind::Other || (entry.kind == EntryKind::Folder && entry.name == kHiddenFolder))
            return true;
        if (!fitsReply(entry.name)) {
            LOG_WARN("RestoreFileBrowseGetDirInfoHandler: %s holds a control character and cannot be listed\n",
                     platform::toUtf8(entry.path));
            return true;
        }
        // Entries skipped above do not count towards the limit. The callback asks to stop at the
        // 5000th kept entry, before any sorting, so a larger folder shows the entries met first,
        // not the first ones by sort key.
        listing_.push_back(entry);
        return listing_.size() < static_cast<size_t>(kMostEntries);
    });
    if (!listed) {
        const SystemError error;
        LOG_WARN("Error when enumerating directory %s: %s\n", platform::toUtf8(folder_.path), error);
        // Drops what was collected before the failure, so that part of a folder does not stay
        // behind as if it were the whole.
        listing_.clear();
        return -1;
    }
    return 0;
}

std::unique_ptr<XmlCommand> RestoreFileBrowseGetDirInfoHandler::takeResponse() { return buildResponse(); }

std::unique_ptr<XmlCommand> RestoreFileBrowseGetDirInfoHandler::buildResponse()
{
    if (showTopLevel_)
        return buildTopLevelResponse();
    const std::string key = sortKey_;
    std::sort(listing_.begin(), listing_.end(), [&key](const BrowseEntry& a, const BrowseEntry& b) {
        return flr_browse::compareListingEntries(a, b, key);
    });
    const int total = static_cast<int>(listing_.size());
    // maxEntries_ is an end position in the sorted listing, not a page length: with 400 entries,
    // startentry 100 and maxentries 150, the reply holds entries 100 to 149 and numentries says
    // 150. A negative maxentries means up to the last entry. A negative startentry, or one at or
    // past the end, gives no entries.
    const int end = maxEntries_ < 0 ? total : std::min(maxEntries_, total);
    std::unique_ptr<XmlCommand> reply = replyElement(end, total);
    std::vector<std::unique_ptr<XmlCommand>> entries;
    for (int i = startEntry_; i >= 0 && i < end; ++i) {
        const BrowseEntry& entry = listing_[static_cast<size_t>(i)];
        auto element = std::make_unique<XmlCommand>("entry", true);
        element->setAttribute("name", platform::toUtf8(entry.name));
        element->setAttribute("type", entry.kind == EntryKind::Folder ? "folder" : "file");
        element->setAttribute("dlm", formatLastWrite(entry.lastWriteTime));
        element->setUInt64Attribute("size", entry.kind == EntryKind::File ? entry.size : 0);
        entries.push_back(std::move(element));
    }
    addInOrder(*reply, entries);
    listing_.clear();
    return reply;
}

std::unique_ptr<XmlCommand> RestoreFileBrowseGetDirInfoHandler::buildTopLevelResponse()
{
    const int found = static_cast<int>(mountPoints_.size());
    std::unique_ptr<XmlCommand> reply = replyElement(found, found);
    std::vector<std::unique_ptr<XmlCommand>> entries;
    for (const auto& drive : drivesInOrder()) {
        auto element = std::make_unique<XmlCommand>("entry", true);
        element->setAttribute("name", drive.first);
        element->setAttribute("type", "folder");
        entries.push_back(std::move(element));
    }
    addInOrder(*reply, entries);
    return reply;
}
