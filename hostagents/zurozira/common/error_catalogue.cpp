/*
 * Finds the text for an error number by binary search, first in the agent's table and then in the
 * appliance's; a number in neither gets a generated sentence.
 */
#include "hostagents/zurozira/common/error_catalogue.h"

#include "hostagents/zurozira/common/appliance_error_codes.h"

#include <algorithm>

namespace {

const char* findIn(std::span<const ErrorCatalogueEntry> entries, int32_t code)
{
    // Both tables must be sorted by ascending code. The search stops at the first code not below
    // the wanted one, hence the equality test.
    auto it = std::lower_bound(entries.begin(), entries.end(), code,
                               [](const ErrorCatalogueEntry& e, int32_t c) { return e.code < c; });
    return (it != entries.end() && it->code == code) ? it->text : nullptr;
}

} // namespace

const char* findErrorText(int32_t code)
{
    if (const char* text = findIn(agentErrorEntries(), code))
        return text;
    return findIn(applianceErrorEntries(), code);
}

std::string getErrorMessage(int32_t code)
{
    if (const char* text = findErrorText(code))
        return text;
    return "No descriptive error message found for errorcode = " + std::to_string(code);
}
