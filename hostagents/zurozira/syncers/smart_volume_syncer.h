#pragma once
// The volume syncer whose copy runs the copy engine: the agent program itself started again as a child in
// "velmor" mode, given its command line and its lists on standard input, its output read back into the syncer's
// statistics, result and events, and its exit code turned into the step's code. Still abstract: the job-specific
// syncers supply the source, snapshot and target, prepare, finish and the lists.
#include "hostagents/zurozira/syncers/syncer_event.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ChildProcessRunner;

// The copy step's code for how the copy engine child ended: 5018 when it was not started, 5019 when it could not
// be forked or executed, the engine's exit code as an agent code when it exited, and 5000 for any other end (a
// stop request, a time-out, a failed log-on).
int32_t velmorRunToErrorCode(int32_t runnerStatus, int32_t exitCode);

// The lists that go on the child's standard input.
struct VelmorInputLists {
    std::vector<std::string> files;
    std::vector<std::string> openFiles;
    std::vector<std::string> includePatterns;
    std::vector<std::string> excludePatterns;
    std::vector<std::string> prunePaths;
    std::vector<std::string> startPaths;
};

class SmartVolumeSyncer : public VolumeSyncer {
public:
    // "The target volume is not readable" (the engine's exit code 38): the staging volume is not mounted where the
    // copy would write.
    static constexpr int32_t kErrorTargetNotStaging = 5136;

    SmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                      const std::string& userName, const std::string& password, const std::string& jobOptions,
                      SessionContext* session, bool noUnmount, const std::string& requestedMountPoint,
                      const std::vector<std::string>& applicationOptions, bool threadCountOverride);
    ~SmartVolumeSyncer() override;

    // Runs one copy engine child from start to end: 0, or 5000 (no source or target, an unsafe list value, or
    // the child did not end by itself), 5018, 5019 or the engine's exit code as an agent code.
    int32_t sync() override;

    virtual bool skipNtfsDedup() { return false; }
    virtual std::vector<std::string> getFileList() { return {}; }
    virtual std::string getSource() = 0;
    virtual std::string getSnapshot() = 0;
    virtual std::string getTarget() = 0;
    virtual std::string getJobOptionText() const { return jobOptions_; }
    virtual bool isSnapshotSource() { return false; }
    virtual std::string getSourcePath() { return getSource(); }
    virtual std::string getRootPath() const { return getJobOption("root"); }
    virtual std::vector<std::string> getStartPaths() const { return getOptionList("startpaths"); }
    virtual std::vector<std::string> getPrunePaths() const { return getOptionList("prunepaths"); }
    virtual std::vector<std::string> getExcludePatterns() const { return getOptionList("excludepatterns"); }
    virtual std::vector<std::string> getIncludePatterns() const { return getOptionList("includepatterns"); }
    virtual bool isForce() { return false; }
    virtual bool hasOpenFiles() { return false; }
    virtual std::vector<std::string> getOpenFileList() { return {}; }
    // Whether the copy writes a catalog index file, with its maximum size (-1 when none is given). A size that is
    // not a number throws std::invalid_argument (the step then fails with 5000).
    virtual bool wantsIndexFile(int64_t& maximumSize) const;
    virtual bool forceFullIndex() const;
    // "index<n>.txt.gz" in the job's tmpdata folder, n the position of the volume set's staging record; empty for
    // a set that is not a backup's. Throws std::runtime_error when the folder cannot be made.
    virtual std::string getIndexFilePath();
    // Writes "volmap.txt" in the job's tmpdata folder from getVolumeMappings; false (logged) when there are no
    // maps or the file cannot be written.
    virtual bool writeVolumeMapping(std::string& path);
    virtual std::string getAugmentBitmapFile() const { return augmentBitmapFile_; }
    virtual void setAugmentBitmapFile(const std::string& value) { augmentBitmapFile_ = value; }
    virtual void setExtraPrunePaths(const std::vector<std::string>& paths) { extraPrunePaths_ = paths; }
    virtual std::vector<std::string>& getExtraPrunePaths() { return extraPrunePaths_; }
    // Read once the syncer's thread has ended.
    virtual std::vector<SyncerEvent>& getEvents() { return events_; }
    virtual void setZeroCopyTarget(bool value) { zeroCopyTarget_ = value; }
    virtual bool getZeroCopyTarget() const { return zeroCopyTarget_; }

    // Appends the command line after the program and "velmor" (everything but "--read-stdin"), fills the lists
    // and gives the protected password for standard input. 5000 (logged) when the source or target is missing,
    // kErrorTargetNotStaging when the target is the staging volume's mount point and no volume is mounted there.
    int32_t buildCommandLine(std::vector<std::string>& arguments, VelmorInputLists& lists,
                             std::string& protectedPassword);

protected:
    // Ends the running child at once, whether or not it prints anything.
    void onStopRequested() override;

private:
    class ActiveRunner;

    bool threadCountOverride_;
    std::string augmentBitmapFile_;
    std::vector<std::string> extraPrunePaths_;
    std::vector<SyncerEvent> events_;
    bool zeroCopyTarget_ = false;

    std::mutex runnerLock_;
    ChildProcessRunner* activeRunner_ = nullptr;
};
