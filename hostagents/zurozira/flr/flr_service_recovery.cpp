// The recovery side of the file-level restore service: reading the recoverfiles request and the job's mounted
// volumes, running the recovery and answering it.
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/flr_method_requests.h"
#include "hostagents/zurozira/flr/flr_recovery_paths.h"
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"

#include <strings.h>

#include <algorithm>
#include <exception>

namespace {

constexpr const char* kEntryName = "FLRService::initializeFileLevelRecovery";
constexpr const char* kRecoverFiles = "recoverfiles";
// Application types are compared exactly, with case, unlike the names of the request's elements.
constexpr const char* kTypeVm = "VMBackup";
constexpr const char* kTypeFileSystem = "FileSystem";
constexpr const char* kTypeCifs = "CIFS";

} // namespace

int FLRService::initializeFileLevelRecovery(const std::vector<std::string>& volumes, const std::string& request,
                                            ACE_Future<ExecutionContext>& started, MevEngineMessenger* messenger)
{
    // Both early returns come before any member is changed, so a refused request leaves the
    // service's earlier state as it was.
    if (request.empty()) {
        LOG_WARN("%s: Failed to deserialize %s", kEntryName, kRecoverFiles);
        return kErrorUnreadableRequest;
    }
    XmlCommand parsed;
    parsed.parse(request);
    // Case does not matter here: "RecoverFiles" is accepted as well.
    if (strcasecmp(parsed.name.c_str(), kRecoverFiles) != 0) {
        LOG_WARN("%s: Expected %s but xml node is %s", kEntryName, kRecoverFiles, parsed.name);
        return kErrorUnreadableRequest;
    }
    // The failure replies of the volumes' checks go out on the session's messenger.
    messenger_ = messenger;
    // Has to come before the volumes: it empties the mount point containers they fill and sets the
    // application type and target folder that readMountedVolume decides by.
    readRecoveryRequest(parsed);
    for (const std::string& volume : volumes) {
        // The first volume that fails ends the call with nothing queued. What earlier volumes
        // added stays until the next request clears it.
        if (const int code = readMountedVolume(volume))
            return code;
    }
    return queueRequest(new InitializeFileRecovery_MO(*this, started));
}

void FLRService::readRecoveryRequest(const XmlCommand& request)
{
    // Volumes add to these containers one by one, so leftovers of an earlier request would mix
    // with the new ones.
    mountPointMap_.clear();
    mountedMountPoints_.clear();
    // For example "D:/out//" becomes "D:\out".
    targetDir_ = flr_paths::normalised(platform::fromUtf8(request.getAttribute("targetdir")));
    // Skip wins when both attributes are set; with neither, an existing target leads to a rename.
    if (request.getBoolAttribute("skip"))
        conflictMode_ = kConflictSkip;
    else if (request.getBoolAttribute("overwrite"))
        conflictMode_ = kConflictOverwrite;
    else
        conflictMode_ = kConflictRename;
    applicationType_ = request.getAttribute("type");
    // Without a target folder the files go back to their original location, so the directories are
    // kept even if keepdirectory is false.
    keepDirectory_ = targetDir_.empty() || request.getBoolAttribute("keepdirectory");
    recoveryEntries_.clear();
    // Children are matched by name without regard to case, in document order.
    for (const XmlCommand* child = request.firstChild; child != nullptr; child = child->nextSibling) {
        if (strcasecmp(child->name.c_str(), "entry") != 0)
            continue;
        std::wstring name = platform::fromUtf8(child->getAttribute("name"));
        // Only the direction of the separators changes: "C:/a/b" becomes "C:\a\b". Repeated
        // entries are kept as they come, and the target name is stored untouched.
        std::replace(name.begin(), name.end(), L'/', L'\\');
        recoveryEntries_.push_back(RecoveryEntry{name, child->getAttribute("targetname"),
                                                 child->getBoolAttribute("isdirectory")});
    }
}

int FLRService::readMountedVolume(const std::string& text)
{
    // An empty volume text is passed over and does not fail the request.
    if (text.empty())
        return 0;
    XmlCommand volume;
    volume.parse(text);
    // The plural attribute is preferred; the singular one serves only when it is missing or empty.
    std::string mountPoint = volume.getAttribute("mountedmountpoints");
    if (mountPoint.empty())
        mountPoint = volume.getAttribute("mountedmountpoint");
    if (mountPoint.empty()) {
        LOG_WARN("%s: No mount points or drive letters available for a mounted volume", kEntryName);
        return kErrorUnreadableRequest;
    }
    // Takes the first of a comma-separated list: "E:\,F:\" gives "E:\". Without a comma, find
    // returns npos and substr keeps the whole text.
    mountPoint = mountPoint.substr(0, mountPoint.find(','));

    if (applicationType_ == kTypeVm) {
        LOG_INFO("%s: Processing mounted volumes for VM applications", kEntryName);
        // For a virtual machine only the mounted side is known here;
        // getBackupToMountedMapForVMImage pairs it with the backed-up volumes later.
        mountedMountPoints_.push_back(mountPoint);
        return 0;
    }
    if (applicationType_ == kTypeCifs && targetDir_.empty()) {
        LOG_WARN("%s: CIFS applications cannot be recovered to their original location", kEntryName);
        // Nothing will be queued for this request, so no later step would answer the appliance;
        // the failed reply goes out here, on the caller's thread.
        sendXmlResponse(messenger_, kErrorCifsInPlace);
        return kErrorCifsInPlace;
    }
    if (applicationType_ != kTypeFileSystem && applicationType_ != kTypeCifs) {
        LOG_WARN("%s: Unsupported application type %s. Cannot process mounted volumes for this application",
                 kEntryName, applicationType_);
        const std::string text = "Application type " + applicationType_ + " is not supported";
        // Set as warning and as error, so the reply carries the text in both warningmessage and
        // errormessage.
        setWarningMsg(text);
        setErrorMsg(text);
        sendXmlResponse(messenger_, kErrorUnsupportedApplication);
        return kErrorUnsupportedApplication;
    }
    LOG_INFO("%s: Processing mounted volumes for Filesystem applications", kEntryName);
    // A later volume of the same backed-up mount point takes its place.
    mountPointMap_[volume.getAttribute("backedupmountpoint")] = volume.getAttribute("mountedmountpoint");
    return 0;
}

int FLRService::initializeFileRecovery_Impl()
{
    LOG_INFO("Processing file list for recovery to target dir %s", platform::toUtf8(targetDir_));
    int code = 0;
    try {
        code = doRecovery();
    } catch (const std::exception& error) {
        // An exception is turned into a code so that the reply below is still sent; its text
        // reaches the appliance as errormessage.
        LOG_WARN("%s: Exception during recovery: %s", "FLRService::initializeFileRecovery_Impl",
                 std::string(error.what()));
        setErrorMsg(std::string("Exception during recovery: ") + error.what());
        code = kErrorRecoveryException;
    }
    // Sent for success and failure alike. The send's result is not used: the outcome of the
    // request is the recovery's own code.
    sendXmlResponse(messenger_, code);
    return code;
}

bool FLRService::buildRecoveryVolumeMap(std::map<std::string, std::string>& map)
{
    if (applicationType_ == kTypeVm)
        return getBackupToMountedMapForVMImage(map);
    if (applicationType_ == kTypeFileSystem || applicationType_ == kTypeCifs) {
        // The map was already filled volume by volume while the request was read, so a copy is
        // enough; only virtual machine images need matching.
        map = mountPointMap_;
        return true;
    }
    return false;
}

int FLRService::sendXmlResponse(MevEngineMessenger* messenger, int code)
{
    XmlCommand reply(kRecoverFiles);
    const std::string warning = getWarningMsg();
    if (code == 0) {
        reply.setAttribute("value", "OK");
    } else {
        reply.setAttribute("value", "failed");
        reply.setIntAttribute("errorcode", code);
        // Two texts can go with a failure: message comes from the error table by code,
        // errormessage from the service and only when one is set.
        reply.setAttribute("message", getErrorMessage(code));
        const std::string error = getErrorMsg();
        if (!error.empty())
            reply.setAttribute("errormessage", error);
    }
    if (!warning.empty())
        reply.setAttribute("warningmessage", warning);
    LOG_INFO("FLRService::sendXmlResponse: Sending recoverfiles response %s", reply.toXml(true));
    return sendDocument(messenger, reply);
}
