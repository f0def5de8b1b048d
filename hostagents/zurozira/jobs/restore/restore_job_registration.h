#pragma once
// Makes the job dispatcher run a restore controller for every "restore-init" request, and installs the restore
// side's start-up tasks. Called once at start-up, before the listeners open and the tasks start.
void registerRestoreJob();
