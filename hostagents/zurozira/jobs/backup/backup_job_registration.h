#pragma once
// Makes the job dispatcher run a backup controller for every "backup-start" request, after removing the tmpdata
// folders of backup jobs that no longer run. Called once at start-up, before the listeners open.
void registerBackupJob();
