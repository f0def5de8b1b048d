#pragma once
// The service of one restore job's file-level restore: browsing the mounted image (the start of browsing and the
// browse commands) and recovering files from it to a folder of the host. The job's file-level restore state makes
// one per job, starts its thread, calls one entry operation at a time on the session thread and waits for its
// outcome; the work and every reply to the appliance run on the service's own thread.
//
// Each entry operation answers 0 when its request was queued, else a code; the outcome arrives through the future
// given (an ExecutionResult failed with the code, or successful).
#include "hostagents/zurozira/services/base_service.h"

#include <ace/Future.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ExecutionContext;
class MevEngineMessenger;
class RestoreFileBrowseCommandHandler;
class RestoreVolumeSet;
class XmlCommand;

class FLRService : public BaseService {
public:
    // The operation types the service is made for (the restore job's numbers).
    static constexpr int32_t kOperationRestoreFile = 4;
    static constexpr int32_t kOperationRecoverFiles = 5;

    // What an existing target becomes in a recovery.
    static constexpr int32_t kConflictOverwrite = 0;
    static constexpr int32_t kConflictRename = 1;
    static constexpr int32_t kConflictSkip = 2;

    // A request without a mounted mount point for a volume, or not a recoverfiles request.
    static constexpr int32_t kErrorUnreadableRequest = 1;
    static constexpr int32_t kErrorInvalidLocation = 5587;
    static constexpr int32_t kErrorNotAllRecovered = 5588;
    static constexpr int32_t kErrorTargetFull = 5589;
    static constexpr int32_t kErrorRecoveryException = 5590;
    static constexpr int32_t kErrorUnsupportedApplication = 5636;
    static constexpr int32_t kErrorCifsInPlace = 5637;

    // A request arrives within this long of the previous wait's start, or the loop looks at its stop flag again.
    static constexpr int kDequeueWaitSeconds = 10;

    using VolumeSets = std::vector<std::shared_ptr<RestoreVolumeSet>>;
    using OpenFiles = std::map<std::string, std::shared_ptr<std::iostream>>;

    struct RecoveryEntry {
        std::wstring name;
        std::string targetName;
        bool isDirectory = false;

        bool operator==(const RecoveryEntry& other) const
        {
            return name == other.name && targetName == other.targetName && isDirectory == other.isDirectory;
        }
    };

    // The job's session (not owned) and its operation type (kOperationRestoreFile or kOperationRecoverFiles).
    FLRService(SessionContext* session, int32_t operationType);
    ~FLRService() override;

    // The service thread: runs the queued requests one at a time until stopped; a request still queued then is
    // not run (its futures fail).
    int svc() override;
    // The thread has ended: the owner may delete the service.
    int close(u_long flags) override;
    // "FileLevelRestore".
    std::string getServiceType() const override;

    // Keeps the job's volume sets, a copy of its open configuration files and the messenger, and queues the start
    // of browsing: the reply restore-file-start "OK"; the outcome is the send's result. The metadata is not used.
    virtual int initializeFileLevelRestore(const std::string& applicationsMetadata, const VolumeSets& volumeSets,
                                           const OpenFiles& openFiles, ACE_Future<ExecutionContext>& started,
                                           MevEngineMessenger* messenger);
    // Reads the recoverfiles request and the job's mounted volumes (their serialised "vol" elements) at once:
    // kErrorUnreadableRequest when they cannot be used; for an application type that cannot be recovered (or a
    // CIFS share without a target folder) the failed recoverfiles reply goes out here and its code is answered.
    // Otherwise queues the recovery, whose outcome follows its recoverfiles reply.
    virtual int initializeFileLevelRecovery(const std::vector<std::string>& volumes, const std::string& request,
                                            ACE_Future<ExecutionContext>& started, MevEngineMessenger* messenger);
    // One browse command each (the command's text); the outcome is the handler's failure, or the send of its
    // reply (1 when it left none).
    virtual int restoreFileGetSummary(const std::string& command, ACE_Future<ExecutionContext>& started);
    virtual int restoreFileGetDirInfo(const std::string& command, ACE_Future<ExecutionContext>& started);
    virtual int restoreFileDownload(const std::string& command, ACE_Future<ExecutionContext>& started);
    virtual int32_t getOperationType() const { return operationType_; }

    // Copies the recovery entries from the mounted image: 0, kErrorInvalidLocation, kErrorNotAllRecovered or
    // kErrorTargetFull; it may throw.
    virtual int doRecovery();
    // One file, or one symbolic link as a link, to the target by the conflict mode; createParent makes the
    // target's missing folders. False leaves the failure's Windows error as the thread's last error.
    virtual bool copyFile(const std::wstring& source, const std::wstring& target, int32_t mode, bool createParent);
    virtual bool copySymlink(const std::wstring& source, const std::wstring& target, int32_t mode,
                             bool createParent);
    // A folder's tree below a new or existing target folder (the folder's own times, attributes and security are
    // not copied); each item that fails counts in the counters. False when the folder itself failed or the disk
    // became full.
    virtual bool copyDir(const std::wstring& source, const std::wstring& target, int32_t mode, uint32_t& failedFiles,
                         uint32_t& failedFolders);
    // Backed-up mount point or volume name to the mount point in the mounted image that holds its data; false when
    // the map could not be built (it is empty then).
    virtual bool buildRecoveryVolumeMap(std::map<std::string, std::string>& map);
    // The map of a mounted virtual machine image: the volumes of the scanner's report in the job's tmpdata folder
    // matched against the mounted volumes by their disk and partition details.
    virtual bool getBackupToMountedMapForVMImage(std::map<std::string, std::string>& map);

    // The work of the queued requests, on the service thread.
    virtual int initializeFileLevelRestore_Impl();
    virtual int initializeFileRecovery_Impl();
    virtual int processBrowseCommand(RestoreFileBrowseCommandHandler& handler, XmlCommand* command);

    // Sends the recoverfiles reply for the code: "OK", or "failed" with the error table's text and the service's
    // error text; the service's warning text with either. The send's result (-1 without a messenger).
    virtual int sendXmlResponse(MevEngineMessenger* messenger, int code);

    // What the recovery request said.
    int32_t getConflictMode() const { return conflictMode_; }
    bool getKeepDirectory() const { return keepDirectory_; }
    const std::wstring& getTargetDir() const { return targetDir_; }
    const std::string& getApplicationType() const { return applicationType_; }
    const std::vector<RecoveryEntry>& getRecoveryEntries() const { return recoveryEntries_; }
    // Backed-up mount point to mounted mount point (file-system and CIFS applications); while browsing, each
    // drive name of the browse commands ("drive_<n>\") to the mount point of its volume.
    const std::map<std::string, std::string>& getMountPointMap() const { return mountPointMap_; }
    // A drive name of the browse commands and its mount point, unless the name is there already (it keeps its
    // first); only on the service thread, which runs the browse commands one at a time.
    void addMountPoint(const std::string& driveName, const std::string& mountPoint)
    {
        mountPointMap_.emplace(driveName, mountPoint);
    }
    // The mount points of a mounted virtual machine image.
    const std::vector<std::string>& getMountedMountPoints() const { return mountedMountPoints_; }
    const VolumeSets& getVolumeSets() const { return volumeSets_; }
    const OpenFiles& getOpenFiles() const { return openFiles_; }

protected:
    enum class BrowseCommand { GetDirInfo, GetSummary, SendFileList };
    // The handler of the command, over the service's volume sets and messenger.
    virtual std::unique_ptr<RestoreFileBrowseCommandHandler> makeBrowseHandler(BrowseCommand command);

private:
    int queueBrowseCommand(BrowseCommand command, const std::string& text, ACE_Future<ExecutionContext>& started);
    // The reading steps of initializeFileLevelRecovery: the request, then each mounted volume (0 or the code to
    // answer).
    void readRecoveryRequest(const XmlCommand& request);
    int readMountedVolume(const std::string& volume);
    // A reply as a whole document, the link taken offline when it does not go; the send's result (-1 without a
    // messenger).
    static int sendDocument(MevEngineMessenger* messenger, const XmlCommand& reply);
    // The shared body of copyFile and copySymlink.
    bool copyItem(const std::wstring& source, const std::wstring& target, int32_t mode, bool createParent, bool link);
    // The error text of a target folder that could not be created (the last error says why).
    std::string targetFolderError(const std::wstring& target);

    int32_t operationType_;
    VolumeSets volumeSets_;
    OpenFiles openFiles_;
    MevEngineMessenger* messenger_ = nullptr;
    int32_t conflictMode_ = kConflictRename;
    bool keepDirectory_ = false;
    std::wstring targetDir_;
    std::string applicationType_;
    std::vector<RecoveryEntry> recoveryEntries_;
    std::map<std::string, std::string> mountPointMap_;
    std::vector<std::string> mountedMountPoints_;
};
