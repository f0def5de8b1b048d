#pragma once
// Copies an auxiliary system volume of the boot disk, one that has no drive letter, for a system-state backup: the
// system-reserved volume of an MBR disk (this class) or the EFI system partition of a GPT disk (its subclass). The
// task runs five steps on its own thread: prepare the source, prepare the target, copy, release the target,
// release the source; a failed step still releases what was prepared before it. The result changes only when the
// task ends.
//
// This class's own steps (the MBR way) mount the live volume and the staging volume at mount-point folders and
// run the copy engine child between them, reading the live volume through its VSS snapshot when it has one.
#include "hostagents/zurozira/session/execution_result.h"

#include <ace/Synch_Traits.h>
#include <ace/Task.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class SessionContext;
class VssRequestor;

class AuxVolumeSyncer : public ACE_Task<ACE_MT_SYNCH> {
public:
    // sourceVolume: the live auxiliary volume; targetVolume: the staging volume's uuid (MBR) or the staging disk's
    // number (GPT). The requestor and the session are the job's (not owned; the session may be null).
    AuxVolumeSyncer(const std::string& sourceVolume, const std::string& targetVolume, VssRequestor* requestor,
                    SessionContext* session, const std::string& requestedMountPoint);
    // The task's thread must have ended (wait) before the syncer goes.
    ~AuxVolumeSyncer() override;
    AuxVolumeSyncer(const AuxVolumeSyncer&) = delete;
    AuxVolumeSyncer& operator=(const AuxVolumeSyncer&) = delete;

    // Starts the one thread that runs svc; non-zero when it could not be started.
    int open(void* unused = nullptr) override;
    // The five steps; the final code (0 or the first failure's) is also left in the result.
    int svc() override;

    virtual ExecutionResult getExecutionResult();
    // Kept for the owner; the steps do not consult it.
    virtual void requestStop() { stopRequested_.store(true); }
    virtual bool isStopRequested() const { return stopRequested_.load(); }
    virtual int64_t getBytesCopied() const { return bytesCopied_.load(); }
    virtual void setBytesCopied(int64_t value) { bytesCopied_.store(value); }
    virtual int64_t getApplicationSize() const { return applicationSize_.load(); }
    virtual void setApplicationSize(int64_t value) { applicationSize_.store(value); }
    virtual int64_t getApplicationReservedSize() const { return applicationReservedSize_.load(); }
    virtual void setApplicationReservedSize(int64_t value) { applicationReservedSize_.store(value); }
    virtual bool getOwnerFlag() const { return ownerFlag_; }
    virtual void setOwnerFlag(bool value) { ownerFlag_ = value; }
    virtual std::vector<std::string> getFileList() const { return fileList_; }
    virtual void setFileList(const std::vector<std::string>& files) { fileList_ = files; }

    // The steps; each answers 0 or a failure code (-1 for one without a code of its own).
    // The source's snapshot device, then the live volume mounted at a folder.
    virtual uint32_t prepareSourceVolume();
    // Unmounts the source; always 0 (a failure is logged).
    virtual uint32_t releaseSourceVolume();
    // The staging volume mounted at a folder.
    virtual uint32_t prepareTargetVolume();
    // Unmounts the target; always 0 (a failure is logged).
    virtual uint32_t releaseTargetVolume();
    // The copy engine child from the source (through its snapshot) to the target: 0, 5000 without the mount
    // points, 5018, 5019, or the engine's exit code as an agent code.
    virtual uint32_t syncFilesets();

    virtual std::string getSourceVolume() const { return sourceVolume_; }
    virtual std::string getSnapshotDevice() const { return snapshotDevice_; }
    virtual std::string getTargetVolume() const { return targetVolume_; }
    virtual std::string getSourceMountPoint() const { return sourceMountPoint_; }
    virtual std::string getTargetMountPoint() const { return targetMountPoint_; }
    // Asks the requestor again for the source's snapshot (refreshing the device): whether it has one.
    virtual bool hasSnapshot();

protected:
    // Mounts the volume at the job's staging mount point, else a free mount-point folder: 0, 5054 when none can
    // be had, or the disk manager's code.
    uint32_t prepareVolume(const std::string& volume, std::string& mountPoint);
    uint32_t releaseVolume(const std::string& mountPoint);

    std::string sourceVolume_;
    std::string targetVolume_;
    std::string snapshotDevice_;
    std::string sourceMountPoint_;
    std::string targetMountPoint_;
    std::string requestedMountPoint_;
    std::vector<std::string> fileList_;
    VssRequestor* requestor_;
    SessionContext* session_;

private:
    uint32_t runSteps();
    // Runs one step; an exception fails it with 5000 and a log line instead of ending the agent.
    uint32_t runStep(const char* name, uint32_t (AuxVolumeSyncer::*step)());

    bool ownerFlag_ = false;
    std::atomic<bool> stopRequested_{false};
    std::mutex resultLock_;
    ExecutionResult result_;
    std::atomic<int64_t> bytesCopied_{0};
    std::atomic<int64_t> applicationSize_{0};
    std::atomic<int64_t> applicationReservedSize_{0};
};

// The MBR system-reserved volume's syncer: the behaviour of AuxVolumeSyncer itself.
class SystemVolumeMBRAuxVolumeSyncer : public AuxVolumeSyncer {
public:
    using AuxVolumeSyncer::AuxVolumeSyncer;
    ~SystemVolumeMBRAuxVolumeSyncer() override;
};
