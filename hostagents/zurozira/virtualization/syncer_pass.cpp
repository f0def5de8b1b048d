/*
 * Condenses one poll of several volume copies into a single figure for the step, and ends the poll
 * at the first failure so that the caller can answer with that copy's code.
 */
#include "hostagents/zurozira/virtualization/syncer_pass.h"

#include "hostagents/zurozira/syncers/volume_syncer.h"

SyncerPass readSyncerPass(const std::vector<VolumeSyncer*>& syncers, ExecutionResult& result)
{
    SyncerPass pass;
    int32_t progress = 0;
    uint64_t bytes = 0;
    double duration = 0;
    for (VolumeSyncer* syncer : syncers) {
        const ExecutionResult polled = syncer->getExecutionResult();
        if (polled.getStatus() == ExecutionResult::kStatusFailed) {
            // A failure that names no code still fails the copy.
            pass.code = polled.getErrorCode() != 0 ? polled.getErrorCode() : -1;
            pass.failed = polled;
            break;
        }
        if (polled.getStatus() == ExecutionResult::kStatusUnset) {
            progress += polled.getProgress();
            pass.running = true;
        } else {
            progress += 100;
        }
        bytes += polled.getBytesCopied();
        duration += polled.getDuration();
    }
    // No syncers means nothing to average and no division by zero. With one syncer finished and
    // one at 40, progress is (100 + 40) / 2 = 70.
    if (!syncers.empty()) {
        const size_t count = syncers.size();
        progress /= static_cast<int32_t>(count);
        bytes /= count;
        duration /= static_cast<double>(count);
    }
    result.setProgress(progress);
    if (bytes != 0)
        result.setDataCopied(bytes, duration);
    return pass;
}
