#pragma once
// The ZIP readers of the appliance's users, which every archive the agent writes must satisfy: Info-ZIP's unzip,
// 7-Zip, libarchive's bsdtar and Python's zipfile, each checking every member's headers and data
// (scripts/install-deps.sh installs them; a reader that is missing is a complaint of its own, never a pass).
#include <set>
#include <string>
#include <vector>

namespace flr_testing {

// "unzip", "7z", "bsdtar", "python".
const std::vector<std::string>& zipReaderNames();

// What the readers say against the archive file at path, one text per reader that rejects it (its name, its exit
// status and its output); empty when every reader accepts it. Readers named in skipped are not run.
std::vector<std::string> zipReaderComplaints(const std::string& path, const std::set<std::string>& skipped = {});

} // namespace flr_testing
