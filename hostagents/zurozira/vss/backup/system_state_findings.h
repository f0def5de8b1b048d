#pragma once
// What the system-state collection script found, read from its results file ("source.xml"): per group key the
// texts of its blockers, warnings and infos. The key "all" decides whether a capture may go on.
#include <map>
#include <string>

struct SystemStateFindings {
    // Each finding as "code-message(detail, detail). ", concatenated in document order.
    std::string blockers;
    std::string warnings;
    std::string infos;
};

using SystemStateFindingsByKey = std::map<std::string, SystemStateFindings>;

// Reads the results document. False when the text does not parse or its root is not "source"; `findings` then
// holds nothing.
bool readSystemStateFindings(const std::string& document, SystemStateFindingsByKey& findings);
