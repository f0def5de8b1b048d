#pragma once
// The folder of a job below tmpdata (tmpdata\<job name>): the configuration files the appliance sends with a
// request and what the job makes beside them (volume maps, index files, device blobs, a catalog scan's results).
// None of it is of use once the job has ended, so the job's end removes the folder, whatever its outcome, and
// start-up removes the folders that jobs of an agent that was stopped without ending them (killed, power lost) left
// behind. A mount that the appliance was told of is the one job whose folder stays (keep): a remount after a reboot
// reads its received files again.
//
// A mark file in the folder tells a job's folder from what else tmpdata holds (the agent's records, the files saved
// directly in tmpdata): only marked folders are ever removed. A folder that stood there unmarked before the job
// claimed it is not the job's to remove. A kept folder carries a mark of its own, which neither a job's end nor the
// start removes, but the clean-up of old folders does once no saved mount names it any more.
#include <cstdint>
#include <string>

class JobFolder {
public:
    // The mark file's name inside the folder.
    static constexpr const char* kMarkName = ".job-folder";
    // The mark that backup jobs of earlier versions of the agent left: such a folder is a job's folder too.
    static constexpr const char* kBackupJobMarkName = ".backup-job";
    // The mark of a folder that outlives its job (keep()).
    static constexpr const char* kKeptMarkName = ".kept-job-folder";
    static constexpr uint32_t kFolderMode = 0700;

    // Claims the folder for a job that runs from now on: a missing folder is made (private to the agent) with its
    // mark. Several jobs of one name (the appliance started it again before the first ended) share the folder,
    // which goes when the last of them ends. A name that is not one plain name claims nothing.
    explicit JobFolder(const std::string& jobName);
    // Ends the claim (release()).
    ~JobFolder();
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;

    // Ends the claim once; the last claim of a marked folder removes it with everything in it.
    void release();
    // The folder outlives the job (and every job sharing it): its job mark gives way to the kept mark, and no end or
    // start-up removes it afterwards. A folder that holds nothing else goes at once: nothing would ever read it.
    void keep();
    // Whether the folder is a marked job folder, which the job's end removes.
    bool isMarked() const { return marked_; }
    const std::string& path() const { return path_; }

    // At start-up, before any job can run: removes every marked folder of tmpdata that no running job claims,
    // with an INFO line each. Files and unmarked folders of tmpdata stay as they are.
    static void removeLeftovers();
    // Whether the folder itself (no link) stands at the path and bears one of the agent's marks of a job's folder,
    // kept or not: the only folders of tmpdata that anything but the job's own end may remove.
    static bool isMarkedFolder(const std::string& folder);

private:
    std::string jobName_;
    std::string path_;
    bool claimed_ = false;
    bool marked_ = false;
};
