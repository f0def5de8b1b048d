#pragma once
// Who holds what on this host, for whom: the one record of each job's holds. What a job mounted (the folders and
// drive letters handed out to it, and on each the volume it mounted there), the mapped LUNs its mounts or
// pass-through disks claim, and the machines its mounts made. Each hold is written to the job's record in tmpdata
// (one file per job, JobMountRecord::kFolder) before the act it allows, and before the reply that reports it; the
// disk manager's table is a cache of those records, rebuilt from them at the start. So a job that ends with the
// agent leaves nothing behind: the next start undoes every mount (and machine) that was never reported to the
// appliance, and holds the reported ones again, so that their hold lasts until their own unmount.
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
    // A mount of a job of an earlier run that was never reported and that the start could not undo (a process
    // still used it): it stays on the record, so that the next start tries again, but it holds nothing. A job of
    // this run that needs its volume or its mount point tries the undo first. Not written: every start finds it
    // unreported again.
    bool leftover = false;

    static JobMountTarget handedOutAt(const std::string& path) { return {path, "", "", false, true, false}; }
    bool isMount() const { return !volume.empty(); }
    // What holds the path and the volume against every other job.
    bool holds() const { return isMount() && !leftover; }
};

// A mapped LUN that a job's mount or pass-through disk holds. The LUN identifier is kept as the request named it
// and matched without letter case.
struct JobLunClaim {
    enum class Use { Mounting, Mounted, PassThrough };
    std::string lun;
    Use use = Use::Mounting;
    // The machine the job made or gave the LUN to, once there is one: its unmount or removal is the holder's own.
    std::string machine;
    bool reported = false;
};

// A machine that a job's mount or clone made, on the record before it is made: the uuid is empty until Hyper-V gave
// it one.
struct JobMachine {
    std::string name;
    std::string uuid;
    bool reported = false;
};

struct JobMountRecord {
    std::list<JobMountTarget> targets;
    std::vector<JobLunClaim> luns;
    std::vector<JobMachine> machines;
    // The image a running restore job mounts or unmounts: no other job mounts it meanwhile. It goes with the job.
    std::string claimedImage;

    // Nothing of the job is held or written any more: its entry goes.
    bool holdsNothing() const { return targets.empty() && luns.empty() && machines.empty() && claimedImage.empty(); }

    static constexpr const char* kFolder = "job_mounts";
    static constexpr int kVolumeHeldByAnotherJob = 5470; // "Mounting an already mounted filesystem"
    static constexpr int kTargetHeldByAnotherJob = 5201; // "The requested mount point is not available"
};

// What the records read at the start say of the mounts of a backup image (by its backup name).
enum class ImageMounts { None, Unreported, Reported };

// Paths and volume names as the Windows calls give them: without letter case, and with or without their trailing
// backslash.
bool isSameMountPath(const std::string& a, const std::string& b);
