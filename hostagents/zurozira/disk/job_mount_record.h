#pragma once
// The disk manager's record of each job's mount targets: the folders and drive letters handed out to the job, and
// on each the volume the job mounted there. What a job mounted is recorded before the mount is made and kept in
// tmpdata (one file per job, JobMountRecord::kFolder), so that a job that ends with the agent leaves no mount
// behind: the next start undoes every mount that was never reported to the appliance, and keeps the reported ones
// recorded, so that their hold lasts until their own unmount.
#include <list>
#include <string>
#include <vector>

// One target of a job: a folder or a drive root ("F:\") as the job was given or mounted it.
struct JobMountTarget {
    std::string path;
    // The volume (its GUID path) the job mounted on the target; empty while the target is only handed out.
    std::string volume;
    // The backup image whose mount this is (a restore's mount of an image), empty for any other mount.
    std::string image;
    // The appliance was told of the mount: it stays until an unmount of it, across restarts too.
    bool reported = false;
    // The target was handed out to the job (a free folder, a staging folder, a drive letter given to its volume);
    // one that was only mounted on goes from the record with its unmount.
    bool handedOut = false;

    static JobMountTarget handedOutAt(const std::string& path) { return {path, "", "", false, true}; }
    bool isMount() const { return !volume.empty(); }
};

struct JobMountRecord {
    std::list<JobMountTarget> targets;
    // The image a running restore job mounts or unmounts: no other job mounts it meanwhile. It goes with the job.
    std::string claimedImage;

    static constexpr const char* kFolder = "job_mounts";
    static constexpr int kVolumeHeldByAnotherJob = 5470; // "Mounting an already mounted filesystem"
    static constexpr int kTargetHeldByAnotherJob = 5201; // "The requested mount point is not available"
};

// The mounts of the image (its backup name) that the jobs' records in tmpdata name, as the files hold them (read
// only; the start asks it before it undoes the unreported ones).
std::vector<JobMountTarget> recordedMountsOfImage(const std::string& image);

// Paths and volume names as the Windows calls give them: without letter case, and with or without their trailing
// backslash.
bool isSameMountPath(const std::string& a, const std::string& b);
