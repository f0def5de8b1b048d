#pragma once
// How an I/O worker runs one work item and what each kind of failure does to the run: skip the item, ignore the
// failure (through the ignored-error log or, during a restore, for a few kinds of failure), or end the worker with
// an exit code. Only the first failing worker reports; later ones stay silent.
#include <atomic>
#include <cstdint>

class WorkItem;

enum class WorkItemOutcome {
    Done,
    // An earlier item of the same file failed.
    Skipped,
    // The failure was logged and the run goes on.
    Ignored,
    // The worker ends with the code.
    Fatal,
};

struct WorkItemResult {
    WorkItemOutcome outcome;
    int32_t code;
};

// workerFailure: the runner's first failing worker's code; a failure while it is 0 is the first and is reported.
WorkItemResult runWorkItem(WorkItem& item, const std::atomic<int32_t>& workerFailure);

// The failure report: the file record (when the item has one), then the item's id and kind, or at DEBUG its
// dependencies in ascending order over lines of about 80 characters.
void logFailedWorkItem(const WorkItem& item);
