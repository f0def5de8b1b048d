#pragma once
// Phase 4: readies the image's volume sets for what the job does (the LUNs the appliance mapped, the mount points
// or restore options of each set that takes part), lets every restore service choose its restore targets and drops
// the services that chose none, has the services rescan the mapped LUNs, and answers restore-prepare. Then it waits
// for the appliance's next request, which fixes the job's operation for every later phase:
//
//    restore-mount       Mount; an in-place Restore when preservemountpoints is "true" and no restore location
//    restore-unmount     Unmount; the same in-place Restore
//    restore-file-start  RestoreFile
//    recoverfiles        RecoverFiles; the request is kept for the file-level restore
//
// A recover-files job (opname "recoverfiles") has nothing to prepare: its reply goes out at once.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

#include <cstdint>
#include <string>

class RestoreVolumeSet;

class PrepareVolumeSets : public RestoreState {
public:
    // The next request is empty.
    static constexpr int32_t kErrorEmptyRequest = 5001;
    // The next request is none of the four (or not XML): "Unsupported restore command".
    static constexpr int32_t kErrorUnsupportedCommand = 5031;

    explicit PrepareVolumeSets(RestoreController& controller);

    // The preparation and the reply; waiting for the next request, or failed: with kErrorConnectionLost when the
    // reply did not go, else with 1 when it was a failure (the appliance has the real code in the reply).
    ExecutionResult execute() override;
    // The appliance's next request.
    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;

protected:
    // Applies the LUN maps to every set, drops the sets that take no part in the restore, and updates the others
    // for the job; 0 or the first set's failure.
    virtual int discoverAffectedVolumeSets();
    // Every service chooses its restore targets; the services left without a volume set are stopped and dropped.
    // 0 or the services' failure.
    virtual int initRestorableApps();
    // Every service rescans the mapped LUNs, unless the job needs no scan; 0 or the services' failure.
    virtual int scanMappedVolumes();
    // Sends restore-prepare with the code; 0 when the code is 0 and the reply went, kErrorConnectionLost when it did
    // not go, else 1.
    virtual int sendRestorePrepareResponse(int code);

private:
    // The update of a set that takes part, by the first rule that holds: reprovision, reboot remount, unmount,
    // restore options. 0 or the set's failure.
    int updateAffectedSet(RestoreVolumeSet& set);
    // Whether the job's operation reads the image's LUNs afresh.
    bool needsScan();
};
