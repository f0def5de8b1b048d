#pragma once
// Whether an Oracle listener runs on this host: a running service of the service control manager whose program is
// TNSLSNR.EXE (the file name compared without case, wherever the program lies).
bool isListenerServiceRunning();
