#include "hostagents/zurozira/jobs/restore/cleanup_post_restore.h"

#include "hostagents/zurozira/jobs/restore/restore_controller.h"

CleanupPostRestore::CleanupPostRestore(RestoreController& controller) : RestoreState(controller, "CleanupPostRestore")
{}

ExecutionResult CleanupPostRestore::newResult() { return restoreController().isFileJob() ? passes() : runs(); }
