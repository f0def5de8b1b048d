#include "hostagents/zurozira/jobs/restore/prepare_apps_for_restore.h"

PrepareAppsForRestore::PrepareAppsForRestore(RestoreController& controller)
    : RestoreState(controller, "PrepareAppsForRestore")
{}
