#include "hostagents/zurozira/constants/vss_writer_names.h"

#include <gtest/gtest.h>

namespace {

struct WriterCase {
    const char* name;
    const char* otherName;
    const char* expected;
};

TEST(WriterApplicationTypeTest, Table)
{
    const WriterCase cases[] = {
        {"SqlServerWriter", "", "SQLServer"},
        {"Microsoft Exchange Writer", "x", "Exchange"},
        {"Microsoft Exchange Replica Writer", "", "Exchange"},
        {"SharePoint Services Writer", "", "Sharepoint"}, // lower-case p in the type
        {"Microsoft Hyper-V VSS Writer", "", "Microsoft Hyper-V VSS Writer"},
        // The second name matches when the first does not.
        {"SqlServerWriter instance 1", "SqlServerWriter", "SQLServer"},
        {"", "Microsoft Exchange Writer", "Exchange"},
        // No row: the first name comes back, unless either name is empty.
        {"Registry Writer", "Registry Writer Instance", "Registry Writer"},
        {"Registry Writer", "", ""},
        {"", "Registry Writer", ""},
        {"", "", ""},
        // Exact comparison.
        {"sqlserverwriter", "SQLSERVERWRITER", "sqlserverwriter"},
        {"SqlServerWriter ", "x", "SqlServerWriter "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "' / '" + c.otherName + "'");
        EXPECT_EQ(writerApplicationType(c.name, c.otherName), c.expected);
    }
}

TEST(WriterApplicationTypeTest, FirstMatchingRowWins)
{
    // Both names match rows; the earlier row in the table decides.
    EXPECT_EQ(writerApplicationType("Microsoft Hyper-V VSS Writer", "SqlServerWriter"), "SQLServer");
}

TEST(VssWriterNamesTest, HyperVPrefixesInTryOrder)
{
    const char* expected[] = {"Backup Using Child Partition Snapshot\\", "Backup Using Saved State\\", "Offline\\",
                              "Online\\"};
    ASSERT_EQ(std::size(VssWriterNames::kHyperVComponentPathPrefixes), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_STREQ(VssWriterNames::kHyperVComponentPathPrefixes[i], expected[i]);
    EXPECT_STREQ(VssWriterNames::kHostComponent, "Host Component");
}

} // namespace
