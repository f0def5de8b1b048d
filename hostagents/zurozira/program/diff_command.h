#pragma once
// The "diff" diagnostic: compares two files or devices block by block and lists the differing ranges (or, with a
// length, the differing bytes).
//   diff <file1> <file2> [offset [length]]

// argv starts at the word "diff" and ends with a null entry. 0, or 1 for a bad command line or an I/O failure.
int runDiffCommand(char** argv);
