#pragma once
// One PowerShell command line run as a child process under the time limit of the DAGInfoTimeout key, its output
// handed back as one line of text.
#include <string>

// Runs `command` (a whole command line, its program first) and stores its combined standard output and error with
// every CR removed, every LF turned into two blanks and white space trimmed from both ends. Returns 0 only when the
// command exited with code 0. A failed log-on or a command still running at the time limit (it is then ended)
// gives -1 and leaves `output` as it was; a command that could not start, was cancelled or exited with another
// code gives -1 with its output stored.
int runPowershellCommand(const std::wstring& command, std::string& output);
