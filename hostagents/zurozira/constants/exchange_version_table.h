#pragma once
// The Exchange Server version table.
#include "hostagents/zurozira/constants/version_table.h"

#include <string>

namespace ExchangeVersionTable {

// Tried in this order. Both "14.03." and "14.3." name SP3, while SP2 has only "14.2.", so "14.02.x" is unknown.
inline constexpr VersionTableRow kVersions[] = {
    {"8.0.", "Exchange Server 2007"},      {"8.01.", "Exchange Server 2007 SP1"},
    {"8.02.", "Exchange Server 2007 SP2"}, {"8.03.", "Exchange Server 2007 SP3"},
    {"14.00.", "Exchange Server 2010"},    {"14.01.", "Exchange Server 2010 SP1"},
    {"14.2.", "Exchange Server 2010 SP2"}, {"14.03.", "Exchange Server 2010 SP3"},
    {"14.3.", "Exchange Server 2010 SP3"}, {"15.0.", "Exchange Server 2013"},
    {"15.1.", "Exchange Server 2016"},
};

} // namespace ExchangeVersionTable

// The Exchange Server product of a version text, or "Unknown".
std::string exchangeProductName(const std::string& version);
