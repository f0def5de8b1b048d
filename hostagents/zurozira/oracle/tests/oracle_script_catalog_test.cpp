#include "hostagents/zurozira/oracle/oracle_script_catalog.h"

#include "hostagents/platform/testing/test_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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

// The catalog keys the agent's code runs: each key literal on a line that hands a key to a runner of the catalog's
// scripts or picks one (`const char* key = ... ? "a" : "b"`), in every source file outside the tests.
std::set<std::string> keysTheCodeRuns(const std::filesystem::path& sources)
{
    size_t count = 0;
    const OracleScriptEntry* entries = oracleScriptCatalog(count);
    std::set<std::string> catalogKeys;
    for (size_t i = 0; i < count; ++i)
        catalogKeys.insert(entries[i].key);
    static const std::regex runner(
        R"(\b(runKey|runQuery|runStoredScript|runScriptOfKey|getOracleScriptFile|listGroupDisks)\(|\bkey = )");
    static const std::regex literal(R"re("(\w+)")re");
    std::set<std::string> keys;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        const std::string path = entry.path().generic_string();
        if (entry.path().extension() != ".cpp" || path.find("/tests/") != std::string::npos ||
            path.find("/testing/") != std::string::npos)
            continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (!std::regex_search(line, runner))
                continue;
            for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it)
                if (catalogKeys.count((*it)[1]) != 0)
                    keys.insert((*it)[1]);
        }
    }
    return keys;
}

TEST(OracleScriptCatalog, EveryKeyTheCodeRunsHasItsScriptInTheInstalledFolder)
{
    const std::filesystem::path agent = std::filesystem::canonical(std::filesystem::path(testDataDir()) / "../../..");
    const std::set<std::string> keys = keysTheCodeRuns(agent);
    // The scan finds what it must: keys of each kind of runner.
    for (const char* known : {"blockCorruption", "checkHotBackupMode", "asmSoftwareVersion18c", "datafileDeviceASM",
                              "lastArchivelogBackupInputbytes", "asmDiskgroupDisks"})
        EXPECT_EQ(keys.count(known), 1u) << known;
    std::ostringstream missing;
    for (const std::string& key : keys) {
        std::string file;
        ASSERT_EQ(getOracleScriptFile(key, file), 0) << key;
        if (!std::filesystem::is_regular_file(agent / "tal_scripts" / file))
            missing << key << " (" << file << ") ";
    }
    EXPECT_EQ(missing.str(), "");
}

} // namespace
