#pragma once
// The shadow copy a dd run may read its input from: taken of the volume that holds the input, and given up when the
// object goes (at the end of the run, whichever way it ends).
#include "hostagents/platform/vss_service.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class DdSnapshot {
public:
    DdSnapshot() = default;
    ~DdSnapshot();
    DdSnapshot(const DdSnapshot&) = delete;
    DdSnapshot& operator=(const DdSnapshot&) = delete;

    // Takes the snapshot of the volume holding inputPath. 0 and the input's path inside the snapshot in
    // snapshotPath, or the failed call's result, its line having been printed on err.
    int32_t create(const std::wstring& inputPath, std::wstring& snapshotPath, FILE* err);

private:
    bool comInitialized_ = false;
    // Held to the end of the run: the snapshot is not persistent and goes with it.
    std::shared_ptr<platform::VssBackupComponents> components_;
};
