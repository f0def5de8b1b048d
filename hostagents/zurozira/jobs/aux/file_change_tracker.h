#pragma once
// The copy engine's view of the change tracker, the client of the activity-monitor service: which files are
// tracked, which of a file's change bitmaps an incremental copy may use, the bitmap itself (with the bitmaps other
// cluster nodes recorded for the file merged in), and the end of a file's tracking. The process-wide tracker is made
// on first use; a test may install another.
#include "hostagents/platform/guid.h"
#include "hostagents/zurozira/jobs/aux/change_bitmap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One bitmap of a tracked file as the service lists it.
struct BitmapEntry {
    uint32_t size = 0;         // the bytes the service streams for it, header and bits
    uint64_t creationTime = 0; // FILETIME
    uint64_t bitmapId = 0;
};

// Every virtual function is defined in this header, so that code that only holds a tracker (the application
// services, below this library) needs nothing of the library to call one.
class FileChangeTracker {
public:
    virtual ~FileChangeTracker() = default;

    // Fills the tracker's cache of tracked files and their bitmaps, once; false when the service cannot be
    // reached.
    virtual bool queryTrackedFiles() = 0;
    // Whether the cache holds the path (compared with only A to Z folded); a path not there is "not tracked".
    virtual bool isTracked(const std::wstring& path) = 0;
    // The bitmap to use given the previous backup's time (seconds since 1970): the oldest of two or more, unless it
    // is newer than that backup. On false, reason (when the cache could be filled) says why: "no bitmaps",
    // "no active bitmaps" or "bitmap is too new".
    virtual bool selectBitmap(const std::wstring& path, BitmapEntry& entry, int64_t lastBackupTime,
                              const char*& reason) = 0;
    // The whole bitmap, header and bits; null when it is not available or not well formed.
    virtual std::shared_ptr<ChangeBitmap> getChangedBlocks(const std::wstring& path, const BitmapEntry& entry) = 0;
    // Asks the service to stop tracking the file; it is "not tracked" at the next backup.
    virtual bool stopTracking(const std::wstring& path) = 0;
    // Starts tracking the file with a new bitmap (also for a file already tracked); the bitmap's id, 0 on failure.
    // Once the service is reached, fileSize and blockSize (when given) are set before it is asked; volumeGuid and
    // fileId (when given) only on success. A malformed BlockSizesForCBT setting throws std::bad_cast.
    virtual uint64_t startTracking(const std::wstring& path, GUID* volumeGuid, uint64_t* fileId, uint64_t* fileSize,
                                   uint32_t* blockSize) = 0;
    // Index 0 deletes every bitmap of the file but the newest, index 1 the newest (with one bitmap left, tracking
    // stops); other indexes do nothing. False when the service cannot be reached or a deletion of the newest fails.
    virtual bool deleteBitmaps(const std::wstring& path, int index) = 0;
    // Asks the service to bring the bitmaps up to the time (a FILETIME).
    virtual bool synchronizeBitmaps(uint64_t fileTime) = 0;

    // The "\\?\Volume{GUID}" name of the volume that holds the path; empty when it lies on none.
    virtual std::wstring getVolumeGuid(const std::wstring& /*path*/) { return std::wstring(); }

    // Starts tracking a file that another cluster node tracks, under that node's file id and sizes. A volume
    // signature (getVolumeSignature's text on that node) names the volume here when a volume of this host carries
    // it; otherwise, and when it is empty, the volume GUID given is used. The bitmap's id, 0 on failure (also for a
    // signature that is not hexadecimal text, before the service is asked).
    virtual uint64_t startTrackingById(const std::wstring& /*path*/, const GUID& /*volumeGuid*/,
                                       const std::string& /*volumeSignature*/, uint64_t /*fileId*/,
                                       uint64_t /*fileSize*/, uint32_t /*blockSize*/)
    {
        return 0;
    }
    // What names the volume across the cluster's nodes: its mounted-device data as lower-case hexadecimal text;
    // empty for a cluster-shared volume or a volume without such data.
    virtual std::string getVolumeSignature(const GUID& /*volumeGuid*/) { return std::string(); }

    // Takes the folder where the backup left the other nodes' bitmaps (a copy job's bitmap-dir option) and notes the
    // bitmap files in it, so that every later getChangedBlocks merges them in; false when the folder does not exist
    // or holds none. The cache of tracked files is filled afresh afterwards.
    virtual bool initialize(const std::wstring& /*bitmapDirectory*/) { return false; }
    // Stores, in the folder, the bitmap text (compressToBase64's) that the node sent for the tracked file. True when
    // the bitmap's file was written; on false a file the node's text could not be stored for is left empty, so that
    // the merge knows the node's changes are missing. A node name that is not a plain file name is refused.
    virtual bool writeRemoteBitmap(const std::wstring& /*directory*/, const std::string& /*node*/,
                                   const std::wstring& /*path*/, const std::string& /*bitmapText*/)
    {
        return false;
    }
    // Leaves the empty file that marks a node that gave no bitmap for the tracked file; false when nothing was
    // written (a file that is not tracked here has no bitmap to merge into).
    virtual bool writeEmptyRemoteBitmap(const std::wstring& /*directory*/, const std::string& /*node*/,
                                        const std::wstring& /*path*/)
    {
        return false;
    }
};

// The process-wide tracker.
FileChangeTracker& getFileChangeTracker();
// Replaces the process-wide tracker (null: a new default one on next use). For tests.
void setFileChangeTracker(std::unique_ptr<FileChangeTracker> tracker);
