#pragma once
// Makes the job dispatcher run a log transfer controller for every "logtransfer-start" request. Called once at
// start-up, before the listeners open.
void registerLogTransferJob();
