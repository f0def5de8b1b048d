/*
 * Runs version texts through the product lookups for SQL Server and Exchange and through
 * productNameFromVersion with a small table of its own, which shows the matching rules apart from
 * the real rows. The last test pins the texts that SQL Server support sends or looks for.
 */
#include "hostagents/zurozira/constants/exchange_version_table.h"
#include "hostagents/zurozira/constants/sql_server_texts.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
    const char* version;
    const char* product;
};

TEST(SqlServerProductNameTest, Table)
{
    // The dot that ends each prefix is part of the match: "120.0.1" departs from "12.0." at its
    // third character, and "12.0" lacks the final dot.
    const VersionCase cases[] = {
        {"12.0.2000.8", "SQL Server 2014"},
        {"11.0.3000.0", "SQL Server 2012"},
        {"10.50.6000.34", "SQL Server 2008 R2"},
        {"10.00.1600.22", "SQL Server 2008"},
        {"10.0.1600.22", "Unknown"}, // the table has "10.00." only
        {"9.00.5000.00", "SQL Server 2005"},
        {"8.00.2039", "SQL Server 2000"},
        {"13.0.5026.0", "SQL Server 2016"},
        {"14.0.1000.169", "SQL Server 2017"},
        {"15.0.2000.5", "SQL Server 2019"},
        {"16.0.1000.6", "Unknown"},
        {"12.0", "Unknown"}, // shorter than the prefix
        {"", "Unknown"},
        {"120.0.1", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(sqlServerProductName(c.version), c.product);
    }
}

TEST(ExchangeProductNameTest, Table)
{
    // Prefixes are compared as text, not as numbers, so a leading zero matters: "8.01." is known
    // and "8.1." is not, "14.2." is known and "14.02." is not, while SP3 of 2010 is found under
    // both "14.03." and "14.3.".
    const VersionCase cases[] = {
        {"8.0.685.24", "Exchange Server 2007"},
        {"8.01.240.6", "Exchange Server 2007 SP1"},
        {"8.1.240.6", "Unknown"},
        {"8.02.176.2", "Exchange Server 2007 SP2"},
        {"8.03.83.6", "Exchange Server 2007 SP3"},
        {"14.00.639.21", "Exchange Server 2010"},
        {"14.01.218.15", "Exchange Server 2010 SP1"},
        {"14.2.247.5", "Exchange Server 2010 SP2"},
        {"14.02.247.5", "Unknown"},
        {"14.03.123.4", "Exchange Server 2010 SP3"},
        {"14.3.123.4", "Exchange Server 2010 SP3"},
        {"15.0.516.32", "Exchange Server 2013"},
        {"15.1.225.42", "Exchange Server 2016"},
        {"15.2.196.0", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(exchangeProductName(c.version), c.product);
    }
}

TEST(ProductNameFromVersionTest, PrefixComparisonIgnoresLetterCaseAndFirstRowWins)
{
    // "V1.2.3" fits the first two rows, and the earlier one wins although the second prefix is
    // longer; row order therefore decides between overlapping prefixes. "bet" is shorter than
    // "beta" and matches nothing.
    const VersionTableRow rows[] = {{"v1.", "first"}, {"V1.2", "second"}, {"beta", "third"}};
    EXPECT_EQ(productNameFromVersion(rows, "V1.2.3"), "first");
    EXPECT_EQ(productNameFromVersion(rows, "BETA-7"), "third");
    EXPECT_EQ(productNameFromVersion(rows, "bet"), "Unknown");
}

TEST(SqlServerTextsTest, ResultTexts)
{
    EXPECT_STREQ(SqlServerTexts::kServiceQuery, "Select * from SqlService where SQLServiceType=1");
    EXPECT_STREQ(SqlServerTexts::kBackupLogNoDatabaseBackup,
                 "BACKUP LOG cannot be performed because there is no current database backup");
    // Adjacent literals are joined without a separator, so the space before each break belongs to
    // the text. The break falls elsewhere than in the header, which does not affect the
    // comparison.
    EXPECT_STREQ(SqlServerTexts::kStopAtTooEarly, "The specified STOPAT time is too early. All or part of the "
                                                  "database is already rolled forward beyond that point");
    EXPECT_STREQ(SqlServerTexts::kRestoreDatabaseSucceeded, "RESTORE DATABASE successfully processed");
}

} // namespace
