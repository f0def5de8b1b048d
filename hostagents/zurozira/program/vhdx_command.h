#pragma once
// The "vhd"/"vhdx" diagnostic: translates an offset inside a VHDX file.
//   vhdx <v2p|p2v> <file> <offset>
#include <cstdint>
#include <string>

// argv starts at the word "vhd" or "vhdx" and ends with a null entry. 1 only for a wrong command line.
int runVhdxCommand(char** argv);
