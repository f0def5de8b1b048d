#pragma once
// One PowerShell command line run as a child process under the time limit of the DAGInfoTimeout key, its output
// handed back as one line of text.
#include <string>
#include <vector>

// Runs `command` (a whole command line, its program first) and stores its combined standard output and error with
// every CR removed, every LF turned into two blanks and white space trimmed from both ends. Returns 0 only when the
// command exited with code 0. A failed log-on or a command still running at the time limit (it is then ended)
// gives -1 and leaves `output` as it was; a command that could not start, was cancelled or exited with another
// code gives -1 with its output stored.
int runPowershellCommand(const std::wstring& command, std::string& output);

// Whether the text can stand as one value between double quotes on a command line: no double quote, no control
// character, and no trailing backslash (which would turn the closing quote into a character of the value).
bool fitsQuotedArgument(const std::string& value);
// Whether the text stands as one word on a command line without quotes: not empty, and no blank, double quote or
// control character that would split it or end a quoted word elsewhere.
bool fitsBareArgument(const std::string& value);

// Adds a named value for a script run by "powershell.exe -File" as the one argument "-<name>:<value>": PowerShell
// binds that to the parameter whatever the value begins with, where the two arguments "-<name>" "-Injected" would
// make the value a switch of its own. An empty value, which cannot begin with "-", goes as the two arguments
// "-<name>" "" (the colon form would take the next argument as the value). `name` is given without its "-".
void addPowershellParameter(std::vector<std::string>& argv, const std::string& name, const std::string& value);
