#include "hostagents/zurozira/constants/exchange_version_table.h"

std::string exchangeProductName(const std::string& version)
{
    return productNameFromVersion(ExchangeVersionTable::kVersions, version);
}
