#pragma once
// What the proxy reads in RMAN's output: the retention policy that "show retention policy" prints and the datafile
// copies of the table that "report obsolete" writes into its log.
#include <cstdint>
#include <string>
#include <vector>

// From the first policy line ("... RECOVERY WINDOW OF", else "... REDUNDANCY"): the type "window" or "redundancy"
// and the first token after it that is decimal digits only (";" and blanks separate, line breaks do not). False,
// both untouched, when there is no such line or number or the number exceeds 32 bits.
bool readRetentionPolicy(const std::string& output, std::string& type, int32_t& value);

// The file names (fifth blank- or tab-separated token) of the lines whose first two tokens are "Datafile" and
// "Copy" in any letter case, in order; a line that begins with a blank or a tab is none.
std::vector<std::string> reportedDatafileCopies(const std::string& report);
