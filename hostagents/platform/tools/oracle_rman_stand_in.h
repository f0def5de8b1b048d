#pragma once
// The RMAN stand-in's image-copy commands over the repository of the database's file (oracle_databases.h): the
// incremental merge of a tag's datafile copies, the catalog of copies, crosscheck and deletion, the retention policy
// and its obsolete report, and a restore validation. Copies are real files, byte for byte the datafiles' as of the
// run that made or last merged them; a level-1 set holds the blocks that differ from the copy. RMAN creates no
// format folder and neither does this: a missing one fails the run.
#include <string>
#include <utility>
#include <vector>

namespace rman_stand_in {

// The channels of the run block being run: name and format.
struct RunBlock {
    std::vector<std::pair<std::string, std::string>> channels;
};

enum class Outcome { NotMine, Done, Failed };

// One command (without its ";") for the target database of the SID. Done: `printed` is RMAN's output; Failed: it
// is the error stack's lines.
Outcome runCommand(const std::string& sid, const std::string& command, RunBlock& block, std::string& printed);

} // namespace rman_stand_in
