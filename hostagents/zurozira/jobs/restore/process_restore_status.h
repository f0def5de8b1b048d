#pragma once
// Phase 13: the job's final reply. A mount (and an in-band restore) answers restore-mount with where the volumes
// and applications ended up; every other job answers restore-unmount. Both list the configuration files that the
// restore services hand over, whose contents follow the reply, one binary message per file. A mount that may be
// replayed after a reboot also keeps the reply in tmpdata, and the job's folder with the files it received. A
// mount whose reply does not go out is one the appliance never heard of: the job takes it back
// (RestoreController::setMountReplyLost).
#include "hostagents/platform/handle.h"
#include "hostagents/zurozira/jobs/restore/restore_state.h"
#include "hostagents/zurozira/services/restore_service.h"

#include <cstdint>
#include <vector>

class XmlCommand;

class ProcessRestoreStatus : public RestoreState {
public:
    // "Talvoro Connector failed to mount mapped volumes": a mount that has no volume mounted, or whose mounted
    // volumes cannot be read, gets no reply.
    static constexpr int32_t kErrorNoMountedVolumes = 5068;
    // The appliance takes each file's message, and the reply, before the next thing arrives.
    static constexpr int kPauseAfterFileMs = 5000;
    static constexpr int kPauseAfterReplyMs = 10000;

    explicit ProcessRestoreStatus(RestoreController& controller);

    // Runs for every job but a file restore and a recover-files job.
    ExecutionResult newResult() override;
    // The phase is done once the reply and the files went out; otherwise the job fails with the code.
    ExecutionResult execute() override;

    // Builds, sends and follows up the final reply; 0 or the code that fails the job (nothing is sent when the
    // reply could not be built; kErrorConnectionLost when the reply or a file did not go).
    virtual int sendXmlResponse();
    // The size of an open file; -1 for an invalid handle or a file that cannot be measured.
    virtual int getFileSize(platform::HANDLE handle, uint64_t& size);
    // The checksum of an open file's whole content; -1 when it cannot be read whole.
    virtual int getFileCheckSum(platform::HANDLE handle, uint32_t& checksum);

    // The configuration files the services handed over, by name; open until the state goes.
    const RestoreService::OpenFiles& configFiles() const { return configFiles_; }

private:
    // Every service adds its files to a map of its own on its own thread; the maps are merged here once all have
    // finished, so no two threads ever write one map. 0 or the code of the first failure.
    int collectConfigFiles();
    // The mount form's map, discovery and logReplayed; 0 or kErrorNoMountedVolumes.
    int addMountedVolumes(XmlCommand& reply);
    // The "configFiles" child with one "sending" per file that can be measured and read; those files are the
    // ones to transmit.
    void addConfigFiles(XmlCommand& reply);
    // The listed files' contents, in name order, with a pause after each; 0, -1 for a file that cannot be
    // measured or kErrorConnectionLost for one that did not go.
    int transmitFiles();

    RestoreService::OpenFiles configFiles_;
    std::vector<platform::HANDLE> filesToSend_;
};
