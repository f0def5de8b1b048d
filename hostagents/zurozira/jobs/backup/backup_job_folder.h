#pragma once
// The folder of a backup job below tmpdata (tmpdata\<job name>): the configuration files the appliance sends with
// the request, the syncers' volume map and index files, device blobs. All of it has gone to the appliance by the
// time the job ends, so nothing in it outlives the job: the job's end removes the folder, whatever its outcome,
// and start-up removes the folders that backup jobs of an agent that was stopped without ending them (killed,
// power lost) left behind.
//
// A mark file in the folder tells a backup job's folder from the folders other jobs keep under their job names
// (a mount job's received files stay for a remount after a reboot) and from the files saved directly in tmpdata:
// only marked folders are ever removed. A folder that stood there unmarked before the job claimed it is not the
// job's to remove; the job then removes only the files it received itself.
#include <cstdint>
#include <string>

class BackupJobFolder {
public:
    // The mark file's name inside the folder.
    static constexpr const char* kMarkName = ".backup-job";
    static constexpr uint32_t kFolderMode = 0700;

    // Claims the folder for a backup job that runs from now on: a missing folder is made (private to the agent)
    // with its mark. Several jobs of one name (the appliance started it again before the first ended) share the
    // folder, which goes when the last of them ends. A name that is not one plain name claims nothing.
    explicit BackupJobFolder(const std::string& jobName);
    // Ends the claim (release()).
    ~BackupJobFolder();
    BackupJobFolder(const BackupJobFolder&) = delete;
    BackupJobFolder& operator=(const BackupJobFolder&) = delete;

    // Ends the claim once; the last claim of a marked folder removes it with everything in it.
    void release();
    // Whether the folder is a marked backup job folder, which the job's end removes.
    bool isMarked() const { return marked_; }
    const std::string& path() const { return path_; }

    // At start-up, before any job can run: removes every marked folder of tmpdata that no running job claims,
    // with an INFO line each. Files and unmarked folders of tmpdata stay as they are.
    static void removeLeftovers();

private:
    std::string jobName_;
    std::string path_;
    bool claimed_ = false;
    bool marked_ = false;
};
