/*
 * Names a SQL Server release by looking up its version prefix.
 */
#include "hostagents/zurozira/constants/sql_server_texts.h"

std::string sqlServerProductName(const std::string& version)
{
    return productNameFromVersion(SqlServerTexts::kVersions, version);
}
