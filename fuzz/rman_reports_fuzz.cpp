// RMAN's retention and obsolete-report output as the RMAN proxy reads it: any text reads without failing, a policy
// read is a type of the two with a value that stands as digits after its line, and every reported copy is one
// separator-free word of a "Datafile Copy" line of the text.
// Input: the text, read both ways.
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_agent_log.h"
#include "hostagents/zurozira/oracle/rman_reports.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietAgentLog();
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string type = "unread";
    int32_t value = -5;
    if (readRetentionPolicy(input, type, value)) {
        fuzz::require(type == "window" || type == "redundancy", "a policy has one of the two types");
        fuzz::require(value >= 0, "a policy value is digits");
        const std::string line = type == "window" ? "CONFIGURE RETENTION POLICY TO RECOVERY WINDOW OF"
                                                  : "CONFIGURE RETENTION POLICY TO REDUNDANCY";
        const size_t at = input.find(line);
        fuzz::require(at != std::string::npos, "the policy line is in the text");
        fuzz::require(input.find(std::to_string(value), at) != std::string::npos,
                      "the value stands after the policy line");
    } else {
        fuzz::require(type == "unread" && value == -5, "an unread policy leaves both untouched");
    }

    for (const std::string& file : reportedDatafileCopies(input)) {
        fuzz::require(!file.empty(), "a reported copy has a name");
        fuzz::require(file.find_first_of(" \t\n") == std::string::npos, "a reported copy is one word");
        fuzz::require(input.find(file) != std::string::npos, "a reported copy is a word of the text");
    }
    return 0;
}
