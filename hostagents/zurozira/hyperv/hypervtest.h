#pragma once
// The Hyper-V test tool; argv[0] is "hypervtest". Its exit code.
int hypervtestMain(int argc, char** argv);
