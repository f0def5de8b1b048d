/*
 * Mounts NFS and SMB shares named in an XML request, test-mounts them, or checks an unmount
 * request. Mounting and testing share the request reader, which checks the prefix and every
 * share's mount properties before the first mount, and the static mount and unmount helpers with
 * their retries. A mount takes a mount point first, then mounts, then records the share; the
 * record is what the reply lists and what a later failure uses to undo the work. The test keeps no
 * such record, because it unmounts and releases each share before it turns to the next. Retries
 * sleep on the calling thread, so a failing share holds it for seconds.
 */
#include "hostagents/zurozira/storage/nas_mount_states.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/secret_names.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/mount_path_rules.h"
#include "hostagents/zurozira/disk/mount_point_folders.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nfs_mount_req.h"
#include "hostagents/zurozira/jobs/backup/records/smb_mount_req.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"
#include "rux/common/utils/encoding.h"

namespace {

// Compared with the result of an SMB mount, to add a hint about the user's rights to the error
// text.
constexpr int kNasAccessDenied = 5;
// A disk manager that could not be made answers every call with this.
constexpr int kNasNoDiskManager = -1;

// Every choice of protocol here is NFS or else: a share of any other type is handled as SMB.
bool isNfsShare(const NasMountReq& share) { return share.getType() == StorageMgmtNames::kNfs; }

// The prefix names a folder under the mount root ("nasapp_<prefix>__mountpoint_..."): letters, digits, "_" and
// "-" keep it one plain name there.
bool isMountPrefix(const std::string& prefix)
{
    // An empty prefix passes this loop, so the caller tests for that itself. "db_1-a" passes,
    // while "a\b" and "a.b" are refused at their third and second requirement of a plain
    // character.
    for (const char c : prefix) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '_' && c != '-')
            return false;
    }
    return true;
}

// The first mount property of the share whose value cannot go into its protocol's option text, or none.
std::string refusedMountProp(const NasMountReq& share)
{
    // The properties are read into a throwaway request just to find a refused one; the steps read
    // them again into the request they mount with. A read that reports no problem gives an empty
    // name.
    if (isNfsShare(share)) {
        NFSMountReq request;
        return request.readMountProps(share) ? request.getRefusedProp() : std::string();
    }
    SMBMountReq request;
    return request.readMountProps(share) ? request.getRefusedProp() : std::string();
}

// Folders made for a mount point, deepest first, each only when it is empty.
void removeMadeFolders(const std::vector<std::string>& made)
{
    // Folders are listed parent first, so they are removed from the back: for "D:\a" and "D:\a\b"
    // the inner one goes first, as a folder that still holds something cannot be removed. A
    // removal that fails is passed over and the folder stays.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        platform::removeDirectoryW(toWString(*folder));
}

// The folder a request names as a share's mount point must be a plain folder below a drive, and, when it exists,
// an empty one that is no mount point or link: a share mounted there hides nothing and is not reached through
// another place. Missing folders are made from the drive down and listed in `made`; 0, or kErrorNoMountPoint with
// nothing left made.
int prepareClientMountPoint(const std::string& path, std::vector<std::string>& made)
{
    // The path's form is judged before any folder is made, so a refused path leaves the disk as it
    // was.
    if (!isDriveFolderPath(path) || !isPlainMountPath(path)) {
        LOG_WARN("%s: client mount point %s refused: it must be a folder below a drive, without \".\" or \"..\" "
                 "parts and without links on the way, err %d",
                 "NasMount::mountNas", path, NasMount::kErrorNoMountPoint);
        return NasMount::kErrorNoMountPoint;
    }
    const uint32_t attributes = platform::getFileAttributesW(toWString(path));
    if (attributes != platform::INVALID_FILE_ATTRIBUTES) {
        const bool plainFolder = (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                 (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        // The folder's contents are looked at only once it is known to be a real directory and no
        // reparse point.
        if (!plainFolder || !isEmptyFolder(path)) {
            LOG_WARN("%s: client mount point %s refused: it exists and is no empty folder, err %d",
                     "NasMount::mountNas", path, NasMount::kErrorNoMountPoint);
            return NasMount::kErrorNoMountPoint;
        }
        LOG_WARN("%s: Failed to create mountpoint. Error code: %d", "NasMount::mountNas", 0);
        // Nothing is added to the list for a folder that was already there, so undoing the mount
        // does not remove it through that list.
        return 0;
    }
    // "X:\" is there; each folder after it is made when missing.
    for (size_t at = 3;;) {
        // Each round takes the path up to the next backslash. For "D:\data\nas" the search from 3
        // finds 7 and gives "D:\data"; the search from 8 finds none, so substr takes the whole
        // path and the loop ends after it.
        const size_t next = path.find('\\', at);
        const std::string folder = path.substr(0, next);
        if (platform::getFileAttributesW(toWString(folder)) == platform::INVALID_FILE_ATTRIBUTES) {
            if (!platform::createDirectoryW(toWString(folder))) {
                // Read before the logging and the removals, since those may make system calls that
                // overwrite the last error.
                const uint32_t error = platform::getLastError();
                LOG_WARN("%s: Failed to create mountpoint. Error code: %d", "NasMount::mountNas", error);
                removeMadeFolders(made);
                made.clear();
                return NasMount::kErrorNoMountPoint;
            }
            // Only folders made by this call are listed; parents that already existed are left out
            // and so survive the undo.
            made.push_back(folder);
        }
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    // Mode 755 where modes exist; here that is a folder that is not read-only.
    platform::setFileAttributesW(toWString(path), platform::FILE_ATTRIBUTE_NORMAL);
    return 0;
}

} // namespace

NasMount::NasMount(StorageMgmtController& controller)
    : StorageMgmtState(controller, 7, "NasMount: Sending XML response to the client: %s ")
{}

// Used by both NasMount and NasMountTest, and the order of checks decides the code when several
// things are wrong: empty text, then prefix, then each share in turn, then the lack of shares. On
// failure the list may still hold the shares read so far, so callers must go by the code.
int NasMount::readShares(const std::string& requestText, const char* who, std::string& prefix,
                         std::vector<NasMountReq>& shares)
{
    LOG_INFO("%s: mount NAS share", who);
    shares.clear();
    if (requestText.empty()) {
        LOG_INFO("%s: the request is empty, err %d", who, kErrorUnparsable);
        return kErrorUnparsable;
    }
    XmlCommand request;
    request.parse(requestText);
    prefix = request.getAttribute(StorageMgmtNames::kPrefix);
    if (prefix.empty() || !isMountPrefix(prefix)) {
        LOG_WARN("%s: the prefix \"%s\" is missing or holds more than letters, digits, \"_\" and \"-\", err %d", who,
                 prefix, kErrorMissingPrefix);
        return kErrorMissingPrefix;
    }
    // Only direct children of the request are looked at, and elements of other names are skipped
    // without an error.
    for (const XmlCommand* child = request.firstChild; child; child = child->nextSibling) {
        if (child->name != StorageMgmtNames::kNasShare)
            continue;
        NasMountReq share;
        if (share.readXml(child) != 0) {
            LOG_WARN("%s: a nas-share cannot be read, err %d", who, kErrorInvalidShare);
            return kErrorInvalidShare;
        }
        // A value that would add options of its own, or a size that cannot be one, refuses the whole request
        // before anything is mounted.
        const std::string refused = refusedMountProp(share);
        // The whole request ends at the first share that is refused, so a good share listed before
        // it is not mounted either.
        if (!refused.empty()) {
            LOG_WARN("%s: share %s:%s refused: its mount property %s holds a value that no mount option can, err %d",
                     who, share.getServerName(), share.getSharePath(), refused, kErrorInvalidShare);
            return kErrorInvalidShare;
        }
        shares.push_back(share);
    }
    if (shares.empty()) {
        LOG_WARN("%s: the request names no share, err %d", who, kErrorMissingShares);
        return kErrorMissingShares;
    }
    return 0;
}

int NasMount::mountNfsShare(const NFSMountReq& request, const std::string& mountPoint)
{
    OsdepVdsManager* manager = getVdsManager();
    // A missing disk manager gives the same answer as one without NFS support, and neither costs a
    // wait.
    if (manager == nullptr || !manager->supportsNfsMount()) {
        LOG_WARN("%s: this host mounts no NFS share, err %d", "NasMount::mountNFS", kNotSupported);
        return kNotSupported;
    }
    const std::string options = request.getMountOptionsStr();
    int result = 0;
    // The pause follows every failed attempt, the last one included: a first attempt that works
    // costs no wait, three failures cost 15 seconds. The caller gets the result of the last
    // attempt.
    for (int attempt = 1; attempt <= kMountAttempts; ++attempt) {
        std::string text;
        result = manager->mountNfsShare(request.getSharePath(), request.getServerName(), options, mountPoint, text);
        if (result == 0)
            break;
        LOG_WARN("%s: attempt %d to mount %s failed - %d", "NasMount::mountNFS", attempt, mountPoint, result);
        platform::sleepMs(kRetryWaitMs);
    }
    return result;
}

int NasMount::mountSmbShare(const SMBMountReq& request, const std::string& mountPoint, const char* who,
                            bool waitAfterFailure)
{
    OsdepVdsManager* manager = getVdsManager();
    if (manager == nullptr || !manager->supportsSmbMount()) {
        LOG_WARN("%s: this host mounts no SMB share, err %d", who, kNotSupported);
        return kNotSupported;
    }
    const std::string options = request.getMountOptionsStr();
    // Opaque options are passed through the mask before they reach the log; the full option text
    // and the password go only to the disk manager.
    if (!request.getOpaqueOptions().empty())
        LOG_INFO("%s: Opaque options %s", who, maskMountOptions(request.getOpaqueOptions()));
    int result = 0;
    for (int attempt = 1; attempt <= kMountAttempts; ++attempt) {
        // With the flag off, the pause comes before every attempt, so even a mount that works at
        // once takes 5 seconds. With it on, the first attempt starts immediately and only failures
        // are followed by a pause. Three failures cost 15 seconds either way.
        if (!waitAfterFailure)
            platform::sleepMs(kRetryWaitMs);
        std::string text;
        result = manager->mountSmbShare(request.getSharePath(), request.getServerName(), request.getUserName(),
                                        request.getPassword(), options, mountPoint, text);
        if (result == 0)
            break;
        LOG_WARN("%s: attempt %d to mount %s failed - %d", who, attempt, mountPoint, result);
        if (waitAfterFailure)
            platform::sleepMs(kRetryWaitMs);
    }
    return result;
}

int NasMount::unmountShare(const std::string& type, const std::string& mountPoint)
{
    OsdepVdsManager* manager = getVdsManager();
    if (manager == nullptr)
        return kNasNoDiskManager;
    // The type must be the one the share was mounted with, as anything but NFS goes to the SMB
    // unmount.
    return type == StorageMgmtNames::kNfs ? manager->unmountNfsShare(mountPoint) : manager->unmountSmbShare(mountPoint);
}

int NasMount::mountPointFor(const NasMountReq& share, std::string& mountPoint, std::vector<std::string>& madeFolders)
{
    mountPoint = share.getClientMountPoint();
    // A folder named by the request wins. Only this way can fill madeFolders; for a folder from
    // the disk manager the list stays empty and the release alone gives it up.
    if (!mountPoint.empty())
        return prepareClientMountPoint(mountPoint, madeFolders);
    OsdepVdsManager* manager = getVdsManager();
    // For the prefix "db1" the disk manager is asked for a free folder with "nasapp_db1_". A
    // missing manager and a failed search both end as 5207.
    if (manager == nullptr || manager->getNextFreeMountPoint("nasapp_" + prefix_ + "_", mountPoint) != 0) {
        LOG_WARN("%s: Failed to get free mountpoint", "NasMount::mountNas");
        return kErrorNoMountPoint;
    }
    return 0;
}

void NasMount::giveUp(const std::string& mountPoint, const std::vector<std::string>& madeFolders)
{
    // The disk manager goes first, and the folders made here are removed afterwards. Without a
    // manager the release is skipped, but the folders are still removed.
    if (OsdepVdsManager* manager = getVdsManager())
        manager->releaseMountPoint(mountPoint, false, std::string(), std::string());
    // The release leaves the parents it did not make; those made here go too.
    removeMadeFolders(madeFolders);
}

int NasMount::step()
{
    // Cleared before the request is read, so a run that fails early has no mounts of a previous
    // run to list or undo.
    mounted_.clear();
    int code = readShares(storageController().getRequestText(), "NasMount", prefix_, shares_);
    if (code != 0)
        return code;
    for (const NasMountReq& share : shares_) {
        std::string mountPoint;
        std::vector<std::string> madeFolders;
        code = mountPointFor(share, mountPoint, madeFolders);
        // Nothing of this share needs undoing yet, since a failed preparation has already removed
        // the folders it made. The break, rather than a return, leads to the undoing of the shares
        // mounted before.
        if (code != 0)
            break;
        int result = 0;
        if (isNfsShare(share)) {
            NFSMountReq request;
            // The result is not looked at because readShares has already refused any share with a
            // bad property.
            request.readMountProps(share);
            LOG_INFO("%s: Mounting %s:%s at %s", "NasMount::mountNas", share.getServerName(), share.getSharePath(),
                     mountPoint);
            result = mountNfsShare(request, mountPoint);
            if (result != 0)
                LOG_WARN("%s: Failed to mount NFS share", "NasMount::mountNas");
        } else {
            SMBMountReq request;
            request.readMountProps(share);
            LOG_INFO("%s: Mounting //%s/%s at %s", "NasMount::mountNas", share.getServerName(), share.getSharePath(),
                     mountPoint);
            result = mountSmbShare(request, mountPoint, "NasMount::mountSMB", false);
            if (result != 0) {
                LOG_WARN("%s: Failed to mount SMB share", "NasMount::mountNas");
                // Kept on the controller because step returns only a number; addReplyContent picks
                // the text up and appends it to the message of the code.
                std::string text = "Error: " + SystemError(result).message();
                if (result == kNasAccessDenied)
                    text += ".  The specified user, " + share.getUserName() +
                            ", may not have sufficient privileges to mount the share or the credentials may be invalid";
                storageController().setErrorMsg(text);
            }
        }
        // The failing share is not in mounted_ yet, so its mount point is given up here; the loop
        // further down covers only the shares that were recorded.
        if (result != 0) {
            giveUp(mountPoint, madeFolders);
            // The disk manager's own result is replaced by 5208 for the reply; it remains in the
            // log and, for SMB, in the error text set above.
            code = kErrorMountFailed;
            break;
        }
        // Recorded only after the mount worked. It keeps the mount point actually used and the
        // type, which the undo needs to choose the right unmount.
        Mounted done;
        done.reply.setServerName(share.getServerName());
        done.reply.setSharePath(share.getSharePath());
        done.reply.setId(share.getId());
        done.reply.setMountPoint(mountPoint);
        done.reply.setShareType(share.getType());
        done.madeFolders = madeFolders;
        mounted_.push_back(done);
    }
    // If shares A and B are mounted and C fails, C has been given up already, and A and then B are
    // unmounted and given up here. The unmount must come before the release, because the folder
    // can go only once nothing is mounted on it. An unmount's result is not looked at, so one
    // failure does not stop the rest.
    if (code != 0) {
        // Nothing of a failed request stays mounted, and its reply names no mount.
        for (const Mounted& done : mounted_) {
            unmountShare(done.reply.getShareType(), done.reply.getMountPoint());
            giveUp(done.reply.getMountPoint(), done.madeFolders);
        }
        mounted_.clear();
    }
    return code;
}

void NasMount::addReplyContent(XmlCommand& reply, int code)
{
    reply.setIntAttribute("errorcode", code);
    if (code != 0) {
        std::string message = getErrorMessage(code);
        // In the steps here, only a failed SMB mount sets this text. When it is empty, the message
        // is that of the code alone.
        const std::string jobMessage = storageController().getErrorMsg();
        if (!jobMessage.empty())
            message += ".  " + jobMessage;
        reply.setAttribute(StorageMgmtNames::kMessage, message);
        return;
    }
    for (const Mounted& done : mounted_)
        reply.addChild(XmlCommand::create(done.reply.writeXml()));
}

NasMountTest::NasMountTest(StorageMgmtController& controller)
    : StorageMgmtState(controller, 8, "NasMountTest: Sending XML response to the client: %s ")
{}

int NasMountTest::step()
{
    // The same reading and the same codes as for a real mount, so a request refused here would be
    // refused there too.
    if (const int read = NasMount::readShares(storageController().getRequestText(), "NasMountTest", prefix_, shares_);
        read != 0)
        return read;
    OsdepVdsManager* manager = getVdsManager();
    if (manager == nullptr)
        return kNasNoDiskManager;
    for (const NasMountReq& share : shares_) {
        std::string mountPoint;
        // The test asks the disk manager for a folder each time, even when the share names a
        // client mount point, so the requested folder is not touched or checked.
        if (manager->getNextFreeMountPoint("nasapp_" + prefix_ + "_", mountPoint) != 0) {
            LOG_WARN("%s: Failed to get free mountpoint", "NasMountTest::mountNas");
            return NasMount::kErrorNoMountPoint;
        }
        int result = 0;
        if (isNfsShare(share)) {
            NFSMountReq request;
            request.readMountProps(share);
            LOG_INFO("%s: Mounting %s:%s at %s", "NasMountTest::mountNas", share.getServerName(),
                     share.getSharePath(), mountPoint);
            // Two checks come before the NFS mount: the host's NAS client, then the share's server
            // name. If either fails, the mount is not tried and its retries and pauses are saved,
            // but the step still answers 5208.
            result = manager->checkNasClient();
            if (result == 0)
                result = manager->checkNasMountPoint(share.getServerName());
            if (result == 0)
                result = NasMount::mountNfsShare(request, mountPoint);
            if (result != 0)
                LOG_WARN("%s: Failed to mount NFS share", "NasMountTest::mountNas");
        } else {
            SMBMountReq request;
            request.readMountProps(share);
            LOG_INFO("%s: Mounting //%s/%s at %s", "NasMountTest::mountNas", share.getServerName(),
                     share.getSharePath(), mountPoint);
            // The flag moves the pause behind a failed attempt, so testing a working share is not
            // slowed down.
            result = NasMount::mountSmbShare(request, mountPoint, "NasMountTest::mountSMB", true);
            if (result != 0)
                LOG_WARN("%s: Failed to mount SMB share", "NasMountTest::mountNas");
        }
        // Nothing is mounted in this case, so the folder is released without an unmount.
        if (result != 0) {
            manager->releaseMountPoint(mountPoint, false, std::string(), std::string());
            return NasMount::kErrorMountFailed;
        }
        // The result is held back until the share is unmounted and its folder released; returning
        // on it at once would leave the mount behind.
        const int tested = manager->testNasIo(mountPoint);
        NasMount::unmountShare(share.getType(), mountPoint);
        // The test's folder has served its purpose, whatever the test gave.
        manager->releaseMountPoint(mountPoint, false, std::string(), std::string());
        if (tested != 0) {
            LOG_WARN("%s: Failed to run IO test", "NasMountTest::mountNas");
            // The test's code is returned unchanged, unlike a mount failure, which becomes 5208.
            // Shares after this one are not tested.
            return tested;
        }
    }
    return 0;
}

void NasMountTest::addReplyContent(XmlCommand& reply, int code)
{
    // Unlike the reply of NasMount, this adds no "errorcode" attribute and no text from the
    // controller.
    if (code != 0)
        reply.setAttribute(StorageMgmtNames::kMessage, getErrorMessage(code));
}

NasUnmount::NasUnmount(StorageMgmtController& controller)
    : StorageMgmtState(controller, 9, "NasUnmount: Sending XML response to the client: %s ")
{}

int NasUnmount::step()
{
    LOG_INFO("NasUnmount: unmount NAS share");
    shares_.clear();
    const std::string text = storageController().getRequestText();
    if (text.empty()) {
        LOG_INFO("%s: the request is empty, err %d", "NasUnmount", NasMount::kErrorUnparsable);
        return NasMount::kErrorUnparsable;
    }
    XmlCommand request;
    request.parse(text);
    // The prefix is only tested for being present, since no folder name is built from it in this
    // step.
    const std::string prefix = request.getAttribute(StorageMgmtNames::kPrefix);
    const std::string snapName = request.getAttribute(StorageMgmtNames::kSnapName);
    for (const XmlCommand* child = request.firstChild; child; child = child->nextSibling) {
        if (child->name != StorageMgmtNames::kNasShare)
            continue;
        NasMountReq share;
        // A single share that cannot be read refuses the request, even when a prefix or snapshot
        // name is given. Mount properties are not checked here, as nothing is mounted with them.
        if (share.readXml(child) != 0) {
            LOG_WARN("%s: a nas-share cannot be read, err %d", "NasUnmount", NasMount::kErrorInvalidShare);
            return NasMount::kErrorInvalidShare;
        }
        shares_.push_back(share);
    }
    // The whole chain of "or" is the condition. A snapshot name alone gives 0, and so does a
    // single share without a prefix; only a request with none of the three gives 5204.
    return !prefix.empty() || !snapName.empty() || !shares_.empty() ? 0 : NasMount::kErrorMissingPrefix;
}
