#pragma once
// The program's entry: chooses between the agent (service, its installer and controller, or the foreground agent)
// and the one-shot tools that the first word of the command line (or the program's own file name) selects.
// The agent starts copies of its own executable with these words, so the table is a contract with those callers.
#include <string>

// What the entry can become; tests replace entries to see which one is chosen and with which arguments.
struct EntryPoints {
    int (*runAgent)(int argc, char** argv);
    int (*runVelmor)(int argc, char** argv);
    int (*runVhdx)(char** argv);
    int (*runDiff)(char** argv);
    int (*runScanfs)(int argc, char** argv);
    int (*runVssRestore)(int argc, char** argv);
    int (*runHypervTest)(int argc, char** argv);
    int (*runUpgrade)(int argc, char** argv); // argv unshifted: element 1 is "upgrade"
    int (*fetchLunId)(const std::string& deviceName);
    int (*runDd)(int argc, char** argv);
};

// The real sub-commands.
const EntryPoints& defaultEntryPoints();

// The program's entry; its result is the process exit code. The reactor framework must be initialised around it.
int agentMain(int argc, char** argv);
int agentMain(const EntryPoints& entries, int argc, char** argv);

// The file stem of a program path: the last element after collapsing "\" and "/" runs, without its extension.
std::string programStem(const char* programPath);
