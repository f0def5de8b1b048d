#pragma once
// Makes the job dispatcher run a restore controller for every "restore-init" request, after removing the saved
// restore-init requests that no later request of their image followed, and installs the restore side's start-up
// tasks. Called once at start-up, before the listeners open and the tasks start.
void registerRestoreJob();
