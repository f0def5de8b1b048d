#pragma once
// The developer's Hyper-V test command: after a pause of 40 seconds (time to attach a debugger or to start
// watching the log), one operation of the Hyper-V management service runs with fixed test values and is seen in
// the log. argv[0] is "hypervtest", then "--testname", the test's name and, for getVirtualMachine, the machine's
// name (all compared without case). 0 when the operation succeeded or no test ran (an unknown name, a missing
// argument), 1 when the operation failed (false, nothing found or a non-zero code).
int hypervtestMain(int argc, char** argv);
