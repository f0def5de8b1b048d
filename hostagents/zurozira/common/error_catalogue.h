#pragma once
// The error numbering that the agent shares with the appliance: a reply's `errorcode` carries the number and its
// `message` the catalogue's text. The numbers are part of the protocol and never change.
#include <cstdint>
#include <span>
#include <string>

struct ErrorCatalogueEntry {
    int32_t code;
    const char* text;
};

// The agent's own entries (5000-5803, 5900-5999, 6301, 8500-9250), sorted by code. Generated from
// common/data/agent_error_codes.tsv by scripts/gen_error_tables.py.
std::span<const ErrorCatalogueEntry> agentErrorEntries();

// The catalogue's constant text for a code (agent or appliance), or nullptr when the code has no entry.
const char* findErrorText(int32_t code);

// The text for any code: the catalogue's, or "No descriptive error message found for errorcode = <code>".
// Returned by value so that concurrent lookups of unlisted codes never overwrite each other's text.
std::string getErrorMessage(int32_t code);
