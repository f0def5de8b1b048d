#pragma once
// Makes the job dispatcher run a backup controller for every "backup-start" request. Called once at start-up,
// before the listeners open.
void registerBackupJob();
