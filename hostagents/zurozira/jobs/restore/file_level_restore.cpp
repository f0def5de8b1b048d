#include "hostagents/zurozira/jobs/restore/file_level_restore.h"

#include "hostagents/zurozira/jobs/restore/restore_controller.h"

FileLevelRestore::FileLevelRestore(RestoreController& controller) : RestoreState(controller, "FileLevelRestore") {}

ExecutionResult FileLevelRestore::newResult() { return restoreController().isFileJob() ? runs() : passes(); }
