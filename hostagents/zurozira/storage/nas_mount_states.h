#pragma once
// The NAS mount requests of storage management, each carried out on the session thread through the disk manager:
// "nasmount" mounts the request's NFS and SMB shares and answers where each one is mounted, "nasmounttest" mounts
// each share at a new folder, tests its I/O and unmounts it again, "nasunmount" checks its request.
//
// A share is read with its mount properties before anything is mounted; a share whose protocol the disk manager
// does not mount fails at once. A failed "nasmount" leaves nothing mounted and no folder it made.
#include "hostagents/zurozira/jobs/backup/records/nas_mount_reply.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <string>
#include <vector>

class NFSMountReq;
class SMBMountReq;

class NasMount : public StorageMgmtState {
public:
    static constexpr int kErrorUnparsable = 5001;
    static constexpr int kErrorMissingPrefix = 5204;
    static constexpr int kErrorMissingShares = 5205;
    static constexpr int kErrorInvalidShare = 5206;
    static constexpr int kErrorNoMountPoint = 5207;
    static constexpr int kErrorMountFailed = 5208;
    // What a mount of a protocol that the disk manager does not mount answers (ERROR_NOT_SUPPORTED).
    static constexpr int kNotSupported = 50;
    // The pause between mount attempts.
    static constexpr int kRetryWaitMs = 5000;
    static constexpr int kMountAttempts = 3;

    explicit NasMount(StorageMgmtController& controller);

    // The request's prefix and shares (reading them is the first part of the step), in request order; 0 or the
    // code that ends the request (5001, 5204, 5206, 5205). `who` names the state in the log.
    static int readShares(const std::string& requestText, const char* who, std::string& prefix,
                          std::vector<NasMountReq>& shares);
    // The share's mount up to three times on the disk manager, as its protocol does: NFS waits after each failed
    // attempt, SMB before each attempt (or after each failed one with waitAfterFailure). 50 at once, without an
    // attempt, for a protocol this disk manager does not mount.
    static int mountNfsShare(const NFSMountReq& request, const std::string& mountPoint);
    static int mountSmbShare(const SMBMountReq& request, const std::string& mountPoint, const char* who,
                             bool waitAfterFailure);
    // The unmount of a mounted share by its type.
    static int unmountShare(const std::string& type, const std::string& mountPoint);

protected:
    int step() override;
    // "errorcode" always; on failure the code's "message" with the job's error message after it, on success one
    // "nas-mount" per mounted share, last mounted first.
    void addReplyContent(XmlCommand& reply, int code) override;

private:
    // One mounted share, and the folders that were made for it (removed again when it is undone).
    struct Mounted {
        NasMountReply reply;
        std::vector<std::string> madeFolders;
    };

    // The share's mount point: its client mount point, checked and made with its parents, else a new folder of
    // the disk manager's. 0 or kErrorNoMountPoint.
    int mountPointFor(const NasMountReq& share, std::string& mountPoint, std::vector<std::string>& madeFolders);
    // Gives up a mount point of this request: the disk manager's release, then the folders made for it.
    static void giveUp(const std::string& mountPoint, const std::vector<std::string>& madeFolders);

    std::string prefix_;
    std::vector<NasMountReq> shares_;
    std::vector<Mounted> mounted_;
};

class NasMountTest : public StorageMgmtState {
public:
    explicit NasMountTest(StorageMgmtController& controller);

protected:
    // Every share at a new folder: mount, I/O test, unmount, release; the first failure ends the step with 5208
    // (mount) or the test's code.
    int step() override;
    // On failure the code's "message".
    void addReplyContent(XmlCommand& reply, int code) override;

private:
    std::string prefix_;
    std::vector<NasMountReq> shares_;
};

class NasUnmount : public StorageMgmtState {
public:
    explicit NasUnmount(StorageMgmtController& controller);

protected:
    // Reads the request: 0 when it names a prefix, a snapshot or a share, else 5204; nothing is unmounted here.
    int step() override;

private:
    std::vector<NasMountReq> shares_;
};
