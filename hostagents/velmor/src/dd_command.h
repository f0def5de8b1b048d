#pragma once
// The dd tool; argv[0] is "dd". Its exit code.
int runDdCommand(int argc, char** argv);
