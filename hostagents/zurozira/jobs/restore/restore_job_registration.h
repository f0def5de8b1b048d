#pragma once
// Makes the job dispatcher run a restore controller for every "restore-init" request. Called once at start-up,
// before the listeners open.
void registerRestoreJob();
