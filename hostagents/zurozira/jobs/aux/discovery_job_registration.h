#pragma once
// Makes the job dispatcher run a discovery controller for every "discover" request. Called once at start-up,
// before the listeners open.
void registerDiscoveryJob();
