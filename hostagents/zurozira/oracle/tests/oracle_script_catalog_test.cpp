#include "hostagents/zurozira/oracle/oracle_script_catalog.h"

#include "hostagents/platform/testing/test_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace {

// The catalog as the installation's scripts are named: one "<key> <file>" pair a line, kept apart from the code so
// that a slip in one is not copied into the other.
std::map<std::string, std::string> expectedCatalog()
{
    std::ifstream in(testDataDir() + "/query_catalog.txt");
    std::map<std::string, std::string> pairs;
    for (std::string key, file; in >> key >> file;)
        pairs[key] = file;
    return pairs;
}

TEST(OracleScriptCatalog, EveryKeyGivesItsScriptAndNothingElseIsInTheCatalog)
{
    const std::map<std::string, std::string> expected = expectedCatalog();
    ASSERT_EQ(expected.size(), 98u);
    for (const auto& [key, file] : expected) {
        std::string found = "untouched";
        EXPECT_EQ(getOracleScriptFile(key, found), 0) << key;
        EXPECT_EQ(found, file) << key;
    }
    size_t count = 0;
    const OracleScriptEntry* entries = oracleScriptCatalog(count);
    ASSERT_EQ(count, 98u);
    for (size_t i = 0; i < count; ++i) {
        auto match = expected.find(entries[i].key);
        ASSERT_NE(match, expected.end()) << entries[i].key;
        EXPECT_EQ(match->second, entries[i].file);
    }
}

TEST(OracleScriptCatalog, KeysAreComparedExactlyAndAMissLeavesTheOutputAsItWas)
{
    std::string file;
    ASSERT_EQ(getOracleScriptFile("monitorrman", file), 0);
    EXPECT_EQ(file, "monitingRmanJob.sql");
    for (const char* key : {"LOGMODE", "logmode ", " logmode", "Logmode", "", "checkLogMode.sql", "logmode\n"}) {
        SCOPED_TRACE(key);
        std::string output = "before";
        EXPECT_EQ(getOracleScriptFile(key, output), -1);
        EXPECT_EQ(output, "before");
    }
}

} // namespace
