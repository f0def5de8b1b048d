#pragma once
// COM for the scanner's process: initialised once, for the multithreaded apartment, by the first of the snapshot
// requestor and the disk inventory that needs it, and never uninitialised.

// Initialises COM on the first call that it succeeds for (S_OK or S_FALSE); later calls do nothing.
void initializeProcessCom();
